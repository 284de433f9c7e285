/*
 * Keeps HTTP request and response heads as a start line plus an ordered field list, and codes
 * request texts in percent, Base64 and hex form. Setters check or default their input and store
 * it; GetHeadData later writes the stored parts through Put, which carries a running count, so one
 * part that does not fit ends the call with -1. Field names match without regard to letter case,
 * and fields are written in the order they were added. The coding helpers use no state of the
 * heads.
 */
#include "HTTPProtocol.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Compared with strcmp, so "get" is refused while "GET" passes; field names, by contrast, ignore
// case.
const char* const kMethods[] = {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE", "OPTIONS", "TRACE", "PROPFIND"};

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Runs through the whole list without stopping, so with "A: 1" followed by "a: 2" a search for "A"
// yields "2". The pointer belongs to the stored string and holds until that field is changed or
// removed.
const char* LastField(const std::list<_Http_Message_Field_st_>& fields, const char* name)
{
    const char* found = nullptr;
    if (name == nullptr) return nullptr;
    for (const auto& f : fields) {
        if (SameName(f.sFieldName, name)) found = f.sFieldVaule.c_str();
    }
    return found;
}

// Appends text when it fits; false (nothing written) otherwise.
bool Put(char* buffer, int size, int& used, const std::string& text)
{
    // An exact fit is accepted because no NUL is added: with size 10 and used 6, four more bytes
    // go in and a fifth is refused.
    if (used + static_cast<int>(text.size()) > size) return false;
    memcpy(buffer + used, text.data(), text.size());
    used += static_cast<int>(text.size());
    return true;
}

// When a field does not fit, the ones before it are already in the buffer and counted in used; the
// callers drop them by returning -1.
int FieldsData(const std::list<_Http_Message_Field_st_>& fields, char* buffer, int size, int& used)
{
    for (const auto& f : fields) {
        if (!Put(buffer, size, used, f.sFieldName + ": " + f.sFieldVaule + "\r\n")) return -1;
    }
    return 0;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool IsValidHttpMethod(const char* method)
{
    if (method == nullptr) return false;
    for (const char* m : kMethods) {
        if (strcmp(m, method) == 0) return true;
    }
    return false;
}

bool IsValidHttpVersion(const char* version)
{
    return version != nullptr && (strcmp(version, "HTTP/1.0") == 0 || strcmp(version, "HTTP/1.1") == 0);
}

// A refused method leaves the earlier one in place, so the result has to be checked before the
// head is sent.
int CHttpRequestHead::SetMethod(const char* method)
{
    if (!IsValidHttpMethod(method)) return -1;
    m_sRequestHeadInfo.sMethod = method;
    return 0;
}

int CHttpRequestHead::SetURI(const char* uri)
{
    // A null URI is stored as empty and still succeeds; the request line then has two spaces in a
    // row.
    m_sRequestHeadInfo.sURI = uri ? uri : "";
    return 0;
}

int CHttpRequestHead::SetVersion(const char* version)
{
    if (!IsValidHttpVersion(version)) return -1;
    m_sRequestHeadInfo.sVersion = version;
    return 0;
}

int CHttpRequestHead::SetHeadField(const char* name, const char* value)
{
    if (name == nullptr) return -1;
    // A name already present is overwritten here and not appended, so duplicates in the list come
    // from GetHead or SetHeadData.
    for (auto& f : m_sRequestHeadInfo.lstFields) {
        if (SameName(f.sFieldName, name)) {
            f.sFieldVaule = value ? value : "";
            return 0;
        }
    }
    m_sRequestHeadInfo.lstFields.push_back({name, value ? value : ""});
    return 0;
}

const char* CHttpRequestHead::GetHeadField(const char* name) const
{
    return LastField(m_sRequestHeadInfo.lstFields, name);
}

void CHttpRequestHead::GetHeadFieldList(std::list<_Http_Message_Field_st_>& out) const
{
    // Appends to out without clearing it, so the caller passes an empty list to get just these
    // fields.
    out.insert(out.end(), m_sRequestHeadInfo.lstFields.begin(), m_sRequestHeadInfo.lstFields.end());
}

int CHttpRequestHead::GetHeadData(char* buffer, int size) const
{
    if (buffer == nullptr) return -1;
    int used = 0;
    const auto& h = m_sRequestHeadInfo;
    // The size is checked part by part as the text is written; after -1 the buffer may hold the
    // beginning of a head and must not be used.
    if (!Put(buffer, size, used, h.sMethod + " " + h.sURI + " " + h.sVersion + "\r\n")) return -1;
    if (FieldsData(h.lstFields, buffer, size, used) != 0) return -1;
    // The line before already ended in CRLF, so one more closes the head. A GET head gets two, and
    // the returned length counts both.
    if (!Put(buffer, size, used, h.sMethod == "GET" ? "\r\n\r\n" : "\r\n")) return -1;
    return used;
}

int CHttpResponseHead::SetVersion(const char* version)
{
    if (!IsValidHttpVersion(version)) return -1;
    m_sResponseHeadInfo.sVersion = version;
    return 0;
}

int CHttpResponseHead::SetStatusCode(const char* status)
{
    if (status == nullptr) return -1;
    m_sResponseHeadInfo.sStatusCode = status;
    return 0;
}

int CHttpResponseHead::SetReadon(const char* reason)
{
    if (reason == nullptr) return -1;
    m_sResponseHeadInfo.sReason = reason;
    return 0;
}

int CHttpResponseHead::SetHeadField(const char* name, const char* value)
{
    if (name == nullptr) return -1;
    bool found = false;
    // Goes on after a match so that duplicates all take the new value; found then decides whether
    // a field has to be appended.
    for (auto& f : m_sResponseHeadInfo.lstFields) {
        if (SameName(f.sFieldName, name)) {
            f.sFieldVaule = value ? value : "";
            found = true;
        }
    }
    if (!found) m_sResponseHeadInfo.lstFields.push_back({name, value ? value : ""});
    return 0;
}

const char* CHttpResponseHead::GetHeadField(const char* name) const
{
    return LastField(m_sResponseHeadInfo.lstFields, name);
}

int CHttpResponseHead::GetHeadData(char* buffer, int size) const
{
    if (buffer == nullptr) return -1;
    int used = 0;
    const auto& h = m_sResponseHeadInfo;
    if (!Put(buffer, size, used, h.sVersion + " " + h.sStatusCode + " " + h.sReason + "\r\n")) return -1;
    if (FieldsData(h.lstFields, buffer, size, used) != 0) return -1;
    if (!Put(buffer, size, used, "\r\n")) return -1;
    return used;
}

// Turns "a b%" into "a%20b%%". A space becomes %20 and not "+", and bytes above 127 are escaped
// one by one, so UTF-8 text passes through unharmed.
int HttpEncode(const char* in, int inLength, char* out, int outSize)
{
    if (inLength < 0 || out == nullptr || outSize < 1 || (inLength > 0 && in == nullptr)) return -1;
    static const char hex[] = "0123456789ABCDEF";
    int n = 0;
    for (int i = 0; i < inLength; ++i) {
        // Asks for room for a three-byte escape and the NUL before every input byte, even one that
        // stays a single character. One letter therefore needs outSize 4: with 3 the test is 0 >=
        // 0 and fails.
        if (n >= outSize - 3) return -1;
        unsigned char c = static_cast<unsigned char>(in[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out[n++] = static_cast<char>(c);
        } else if (c == '%') {
            out[n++] = '%';
            out[n++] = '%';
        } else {
            out[n++] = '%';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 15];
        }
    }
    out[n] = '\0';
    return n;
}

std::string HttpEncodeText(const std::string& in)
{
    // Three bytes per input byte plus slack always passes the room test in HttpEncode. Two bytes
    // give size 10 and a limit of 7, while at most 3 are used before the second byte.
    std::string out(in.size() * 3 + 4, '\0');
    int n = HttpEncode(in.data(), static_cast<int>(in.size()), &out[0], static_cast<int>(out.size()));
    // Cuts off the NUL and the unused tail; an error gives an empty text, the same as an empty
    // input.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Reverses HttpEncode. The output is no longer than the input, so an outSize of inLength + 1 is
// enough.
int HttpDecode(const char* in, int inLength, char* out, int outSize)
{
    if (inLength < 0 || out == nullptr) return -1;
    if (inLength == 0) {
        if (outSize < 1) return -1;
        out[0] = '\0';
        return 0;
    }
    if (in == nullptr || outSize < 2) return -1;
    int n = 0;
    for (int i = 0; i < inLength; ++i) {
        if (n >= outSize - 1) return -1;
        char c = in[i];
        if (c == '%') {
            // The doubled percent is consumed as a pair before hex digits are looked at, so "%%41"
            // decodes to "%41" and not to "%A".
            if (i + 1 < inLength && in[i + 1] == '%') {
                out[n++] = '%';
                i += 1;
                continue;
            }
            // An escape cut short by the end of the input fails the whole call, as in "100%". A
            // complete one with wrong digits does not: "%zz" comes out unchanged, since i stays on
            // the percent sign and the two letters follow as ordinary characters.
            if (i + 2 >= inLength) return -1;
            int hi = HexValue(in[i + 1]);
            int lo = HexValue(in[i + 2]);
            // Not hexadecimal: the escape is kept as it stands.
            out[n++] = (hi < 0 || lo < 0) ? '%' : static_cast<char>(hi * 16 + lo);
            if (hi >= 0 && lo >= 0) i += 2;
        } else {
            // A bare "+" reads as a space, as in form data. A real plus sign survives because
            // HttpEncode sends it as %2B.
            out[n++] = c == '+' ? ' ' : c;
        }
    }
    out[n] = '\0';
    return n;
}

int Base64Encode(const char* data, int length, bool lineBreaks, char** out)
{
    // The old text is freed before the other arguments are checked, so *out must be null or a
    // malloc'ed block on entry, and it is null after a failure.
    if (out != nullptr && *out != nullptr) {
        free(*out);
        *out = nullptr;
    }
    if (length <= 0 || data == nullptr || out == nullptr) return -1;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (b64 == nullptr || mem == nullptr) {
        BIO_free(b64);
        BIO_free(mem);
        return -2;
    }
    // Without this flag the filter breaks the text into lines and ends it with a newline.
    if (!lineBreaks) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    // The filter holds back an incomplete last group of three bytes until the flush, so the memory
    // BIO may be read only after it.
    int written = BIO_write(chain, data, length);
    (void)BIO_flush(chain);
    char* text = nullptr;
    // This pointer leads into the memory BIO's own buffer, so the text must be copied before
    // BIO_free_all releases the chain.
    long len = BIO_get_mem_data(mem, &text);
    int result = -2;
    if (written == length && len > 0) {
        *out = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
        if (*out == nullptr) {
            result = -3;
        } else {
            memcpy(*out, text, static_cast<size_t>(len));
            (*out)[len] = '\0';
            result = static_cast<int>(len);
        }
    }
    BIO_free_all(chain);
    return result;
}

// One block call: a login encodes a fresh salt each time, and a BIO chain
// per call costs more than the rest of the encoding.
std::string Base64Text(const void* data, int length)
{
    if (length <= 0 || data == nullptr) return std::string();
    // Each started group of three bytes gives four characters, and EVP_EncodeBlock also writes a
    // NUL. For 16 bytes that is 18 / 3 * 4 = 24, plus 1.
    std::string text(static_cast<size_t>((length + 2) / 3 * 4) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), static_cast<const unsigned char*>(data), length);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

int BinToHexString(const void* data, int length, char* out, int outSize)
{
    if (length <= 0 || data == nullptr || out == nullptr) return -1;
    // Two digits per byte and the NUL: 32 bytes need an outSize of at least 65.
    if (outSize < 2 * length + 1) return -2;
    static const char hex[] = "0123456789abcdef";
    // Read as unsigned so that a byte such as 0xAF indexes the digit table with 10 and 15, not
    // with a negative number.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < length; ++i) {
        out[2 * i] = hex[p[i] >> 4];
        out[2 * i + 1] = hex[p[i] & 15];
    }
    out[2 * length] = '\0';
    return 2 * length;
}

// Removes the characters everywhere, not just at the ends. Neither pointer may be null and out
// needs strlen(in) + 1 bytes; it may be in itself, because the write position never passes the
// read position.
char* TrimStr(const char* in, char* out)
{
    char* o = out;
    for (; *in; ++in) {
        if (*in != '\r' && *in != '\n') *o++ = *in;
    }
    *o = '\0';
    return out;
}

std::string TrimCrLf(const std::string& in)
{
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        if (c != '\r' && c != '\n') out += c;
    }
    return out;
}
