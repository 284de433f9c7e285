/*
 * Builds the text that answers an HTTP proxy's challenge: base64 for Basic, MD5 hashes and a
 * complete header line for Digest. DigestHeaderLine pulls the quoted parameters out of the
 * challenge with findstr, hashes them together with the credentials and writes the same values
 * into the header. The functions share no state, and those that fill a caller's buffer rely on its
 * size being sufficient, except findstr, which takes a limit.
 */
#include "HttpAuthUtil.h"

#include <openssl/evp.h>

#include <cstring>

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// out needs 4 characters per started group of 3, plus the zero. "Ma" packs to 0x4D6100, whose
// 6-bit parts 19, 22 and 4 give "TWE=".
int base64_encode(const char* in, int len, char* out)
{
    int o = 0;
    const unsigned char* p = (const unsigned char*)in;
    for (int i = 0; i < len; i += 3) {
        unsigned v = p[i] << 16;
        if (i + 1 < len) v |= p[i + 1] << 8;
        if (i + 2 < len) v |= p[i + 2];
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = i + 1 < len ? kB64[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? kB64[v & 63] : '=';
    }
    out[o] = '\0';
    return o;
}

// Writes no terminator, and groups before an error have already been stored when -1 is returned.
int base64_decode(const char* in, char* out)
{
    unsigned v = 0;
    int n = 0, pad = 0, o = 0;
    for (; *in; ++in) {
        const char* at = strchr(kB64, *in);
        if (*in == '=') {
            pad++;
            // Padding shifts in zero bits, so a full group always holds 24 bits and the byte
            // shifts below fit: "TWE=" yields two bytes.
            v <<= 6;
            n++;
        } else if (at != nullptr && *in != '\0') {
            if (pad) return -1;
            v = (v << 6) | (unsigned)(at - kB64);
            n++;
        } else {
            continue;
        }
        if (n == 4) {
            if (pad > 2) return -1;
            out[o++] = (char)(v >> 16);
            if (pad < 2) out[o++] = (char)(v >> 8);
            if (pad < 1) out[o++] = (char)v;
            n = 0;
            v = 0;
            if (pad) {
                // Nothing but blanks may follow the padded group.
                for (++in; *in; ++in) {
                    if (strchr(kB64, *in) != nullptr || *in == '=') return -1;
                }
                return o;
            }
        }
    }
    // Leftover characters mean a cut group: "TWE" without its '=' fails, while empty input gives
    // 0.
    return n == 0 ? o : -1;
}

void CvtHex(const char* bin, char* hex)
{
    static const char d[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        // The cast matters where char is signed: 0xA7 would otherwise be negative and index before
        // the table. It gives "a7".
        hex[2 * i] = d[((unsigned char)bin[i]) >> 4];
        hex[2 * i + 1] = d[((unsigned char)bin[i]) & 15];
    }
    hex[32] = '\0';
}

int findstr(const char* text, const char* key, char* out, int outSize, int* len)
{
    const char* at = strstr(text, key);
    if (at == nullptr || outSize <= 0) return -1;
    at += strlen(key);
    if (*at == '\0') return -1;
    at++;  // the opening quote
    const char* end = strchr(at, '"');
    if (end == nullptr) return -1;
    int n = (int)(end - at);
    // A longer value is cut to fit, and len reports the cut length.
    if (n >= outSize) n = outSize - 1;
    memcpy(out, at, n);
    out[n] = '\0';
    if (len) *len = n;
    return 0;
}

std::string Md5Hex(const std::string& text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(text.data(), text.size(), md, &mdLen, EVP_md5(), nullptr);
    char hex[33];
    // MD5 yields 16 bytes, exactly what CvtHex reads.
    CvtHex((const char*)md, hex);
    return hex;
}

namespace {

// A missing value and an empty one both come back as an empty string.
std::string Quoted(const std::string& challenge, const char* key)
{
    char buf[256] = {0};
    int n = 0;
    return findstr(challenge.c_str(), key, buf, sizeof(buf), &n) == 0 ? std::string(buf, n) : std::string();
}

}  // namespace

std::string DigestHeaderLine(const std::string& challenge, const SDigestInput& in)
{
    // Only the Digest challenge's own parameters count.
    size_t at = challenge.find("Proxy-Authenticate: Digest");
    std::string ch = at == std::string::npos ? challenge : challenge.substr(at);
    // Cut at the line end, so parameters of a later header cannot be picked up.
    size_t eol = ch.find("\r\n");
    std::string line = eol == std::string::npos ? ch : ch.substr(0, eol);
    std::string realm = Quoted(line, "realm=");
    std::string nonce = Quoted(line, "nonce=");
    if (realm.empty() || nonce.empty()) {
        return std::string();
    }
    std::string qop;
    if (line.find("auth-int") != std::string::npos) {
        qop = "auth-int";
    }
    // Tested second so that plain auth wins when both are offered: "auth,auth-int" gives auth,
    // while "auth-int" alone matches neither pattern and stays.
    if (line.find("auth,") != std::string::npos || line.find("auth\"") != std::string::npos) {
        qop = "auth";
    }
    bool sess = line.find("MD5-sess") != std::string::npos;
    std::string opaque = Quoted(line, "opaque=");
    // Counts the uses of this nonce, and Connect answers a challenge just once. The hash and the
    // header must carry the same text.
    const std::string nc = "00000001";

    std::string ha1 = Md5Hex(in.user + ":" + realm + ":" + in.password);
    // The session variant hashes the hexadecimal text of the first hash again with both nonces.
    if (sess) {
        ha1 = Md5Hex(ha1 + ":" + nonce + ":" + in.cnonce);
    }
    std::string a2 = "CONNECT:" + in.uri;
    if (qop == "auth-int") {
        // A CONNECT request has no body: the entity hash is that of the empty text.
        a2 += ":" + Md5Hex(std::string());
    }
    std::string ha2 = Md5Hex(a2);
    // Without a qop the hash leaves out nc, cnonce and qop, and the header below omits those
    // fields to match.
    std::string response = qop.empty() ? Md5Hex(ha1 + ":" + nonce + ":" + ha2)
                                       : Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + in.cnonce + ":" + qop + ":" + ha2);
    std::string h = "Proxy-Authorization: Digest username=\"" + in.user + "\", realm=\"" + realm + "\"";
    if (!qop.empty()) {
        h += ", qop=" + qop;
    }
    h += std::string(", algorithm=\"") + (sess ? "MD5-sess" : "MD5") + "\", uri=\"" + in.uri + "\", nonce=\"" + nonce + "\"";
    if (!qop.empty()) {
        h += ", nc=" + nc + ", cnonce=\"" + in.cnonce + "\"";
    }
    h += ", response=\"" + response + "\"";
    if (!opaque.empty()) {
        h += ", opaque=\"" + opaque + "\"";
    }
    return h;
}
