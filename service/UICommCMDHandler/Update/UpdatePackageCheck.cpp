/*
 * Decides whether a staged update package may be installed. CheckStagedPackage reads the note
 * beside the copy, hashes the copy itself, compares the two digests, and verifies the signature
 * with an RSA key built from the settings file. Only after that does it run the packaging tool for
 * the version, which must be newer than the client's. Helpers report failure as false, null or an
 * empty result, and the check turns each of these into a logged refusal. The settings are read
 * afresh at each use, so an edit takes effect at the next check.
 */
#include "UpdatePackageCheck.h"

#include "ClientVersion.h"
#include "UpdateInstall.h"
#include "v4_util.h"

#include <CJsonObject.hpp>
#include <QGConfig.h>
#include <TvnLog.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

extern char** environ;

namespace update {

namespace {

const size_t kMaxNoteBytes = 4096;
const size_t kMaxSettingsBytes = 65536;
const size_t kMaxVersionBytes = 256;
const int kVersionToolLimitMs = 10000;
const size_t kSha256Length = 32;
const size_t kMd5Length = 16;
// Packages signed over MD5 (whose collisions are practical) are taken only
// when the administrator says so.
const char kAcceptMd5Setting[] = "update_accept_md5";

// The whole of a small regular file, never through a link; root-owned and
// closed to other writers when rootOnly.
bool ReadSmallFile(const std::string& path, size_t cap, bool rootOnly, std::string* out)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then rejects. The type, size
    // and owner are taken from the open descriptor, so they describe the very file that is read.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= cap &&
              (!rootOnly || (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0));
    if (ok) {
        out->assign(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        while (ok && done < out->size()) {
            ssize_t n = read(fd, &(*out)[done], out->size() - done);
            if (n < 0 && errno == EINTR) continue;
            // End of file before the size fstat gave means the file shrank, which counts as
            // failure. The caller must then ignore out, which may be partly filled.
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
    }
    if (fd >= 0) close(fd);
    return ok;
}

bool HexDecode(const std::string& hex, std::vector<unsigned char>* out)
{
    out->assign(hex.size() / 2, 0);
    size_t len = 0;
    // "0a1f" gives the two bytes 0x0a and 0x1f. An odd number of digits fails, and the '\0'
    // separator means none is accepted between bytes.
    return hex.size() % 2 == 0 && OPENSSL_hexstr2buf_ex(out->data(), out->size(), &len, hex.c_str(), '\0') == 1 &&
           len == out->size();
}

// The digest of the whole file by md, as bytes; empty when it cannot be read.
std::vector<unsigned char> FileDigest(const std::string& path, const EVP_MD* md)
{
    std::vector<unsigned char> digest;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return digest;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    // Reading in 64 KiB pieces keeps memory use the same for a package of any size.
    std::vector<char> buf(65536);
    while (ok) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero is the end of the file, while a negative count is a read error. Keeping them
            // apart means a digest over part of the file is never returned.
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n)) == 1;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1;
    EVP_MD_CTX_free(ctx);
    close(fd);
    if (ok) digest.assign(out, out + len);
    return digest;
}

// "name=value" lines of the key settings.
std::map<std::string, std::string> ReadSettings()
{
    std::map<std::string, std::string> values;
    std::string text;
    // An unreadable or refused file gives an empty map, so each setting looks absent.
    if (!ReadSmallFile(KeySettingsPath(), kMaxSettingsBytes, true, &text)) return values;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t eq = line.find('=');
        // Split at the first '=', so "a=b=c" stores "b=c" under "a". Nothing is trimmed, lines
        // without '=' are skipped, and a repeated name keeps its last value.
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return values;
}

// Builds the RSA public key from the hex modulus and exponent in the settings. Returns nullptr
// when either is absent or not hex; otherwise the caller owns the key and must free it.
EVP_PKEY* UpdateKey()
{
    std::map<std::string, std::string> settings = ReadSettings();
    std::vector<unsigned char> n, e;
    if (!HexDecode(settings["sign_modulus"], &n) || !HexDecode(settings["sign_exponent"], &e) || n.empty() || e.empty())
        return nullptr;
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // If a step before the last fails, key still holds its initial nullptr, so the body only has
    // to cover a failure of EVP_PKEY_fromdata itself.
    if (bn != nullptr && be != nullptr && bld != nullptr && ctx != nullptr &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
        EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        key = nullptr;
    }
    // These free functions accept null, so success and every failure above share this one exit.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return key;
}

// A SHA-256 signature is PKCS#1 v1.5 over the digest's DigestInfo, which
// OpenSSL compares whole. The older MD5 form opens to the 16 raw bytes.
bool SignatureMatches(const std::vector<unsigned char>& digest, const std::string& signatureHex)
{
    std::vector<unsigned char> sig;
    if (!HexDecode(signatureHex, &sig)) return false;
    EVP_PKEY* key = UpdateKey();
    if (key == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "update key missing from %s", KeySettingsPath().c_str());
        return false;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // An RSA signature is as long as the modulus: a 2048-bit key needs 256 bytes, or 512 hex
    // digits in the note.
    bool ok = ctx != nullptr && sig.size() == static_cast<size_t>(EVP_PKEY_get_size(key));
    // The digest's length picks the form: 32 bytes are verified as SHA-256, 16 as MD5, and any
    // other length is refused.
    if (ok && digest.size() == kSha256Length) {
        ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
             EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    } else if (ok && digest.size() == kMd5Length) {
        std::vector<unsigned char> opened(sig.size());
        size_t len = opened.size();
        // No digest type is set here, so the recovered data is what the padding held, with no
        // DigestInfo parsed. It must be exactly 16 bytes long before it is compared.
        ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_verify_recover(ctx, opened.data(), &len, sig.data(), sig.size()) == 1 && len == kMd5Length &&
             CRYPTO_memcmp(opened.data(), digest.data(), kMd5Length) == 0;
    } else {
        ok = false;
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Standard output of a tool run by argument vector, bounded in size and time.
std::string ToolOutput(const std::vector<std::string>& args)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the tool, apart from the copy that dup2 makes its
    // standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read below would never see end of file after the
    // tool exits.
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        // One deadline covers the whole run. The time left shrinks with each turn, so a tool that
        // trickles output cannot extend it.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVersionToolLimitMs);
        char buf[256];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            struct pollfd p = {fds[0], POLLIN, 0};
            // A timeout and a failed poll are treated alike: the tool is killed and what it wrote
            // so far is dropped.
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                kill(pid, SIGKILL);
                out.clear();
                break;
            }
            ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            // Exactly 256 bytes are still accepted; one more kills the tool. A cut-off version is
            // never returned.
            if (out.size() > kMaxVersionBytes) {
                kill(pid, SIGKILL);
                out.clear();
                break;
            }
        }
        int status = 0;
        // Each path after a successful spawn comes here, including those that killed the tool, so
        // no zombie process is left behind.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Output counts only from a tool that exited by itself with status 0.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
    }
    close(fds[0]);
    return out;
}

// "1:2.1.0.8-3" reads as 2.1.0.8: the epoch and the packaging revision are
// not the product's version.
std::string UpstreamVersion(std::string v)
{
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
    // The epoch goes first, then everything from the first dash on, so "2.1-rc1-3" becomes "2.1".
    size_t colon = v.find(':');
    if (colon != std::string::npos) v = v.substr(colon + 1);
    size_t dash = v.find('-');
    if (dash != std::string::npos) v = v.substr(0, dash);
    return v;
}

}  // namespace

std::string KeySettingsPath() { return std::string(GetCfgDirPath()) + "QuillGateClient.conf"; }

std::string KeySetting(const std::string& name) { return ReadSettings()[name]; }

int CompareVersions(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    // Compares one component per turn. For "1.10" and "1.9" the first turn ties at 1 and the
    // second finds 10 > 9, giving 1. A string that has run out leaves its number at 0, so "2.1"
    // equals "2.1.0".
    while (i < a.size() || j < b.size()) {
        unsigned long long x = 0, y = 0;
        // Characters other than digits are skipped without ending the component, so "8a1" reads as
        // 81.
        for (; i < a.size() && a[i] != '.'; i++) x = a[i] >= '0' && a[i] <= '9' ? x * 10 + (a[i] - '0') : x;
        for (; j < b.size() && b[j] != '.'; j++) y = b[j] >= '0' && b[j] <= '9' ? y * 10 + (b[j] - '0') : y;
        if (x != y) return x < y ? -1 : 1;
        if (i < a.size()) i++;
        if (j < b.size()) j++;
    }
    return 0;
}

std::string PackageVersion(const std::string& copy)
{
    // The file's suffix picks the tool, and a name without ".rpm" goes to dpkg-deb. The path is
    // passed as one argument with no shell, so blanks or quotes in it need no escaping.
    if (EndsWith(copy, ".rpm")) return UpstreamVersion(ToolOutput({"rpm", "-qp", "--queryformat", "%{VERSION}", copy}));
    return UpstreamVersion(ToolOutput({"dpkg-deb", "-f", copy, "Version"}));
}

int CheckStagedPackage(const std::string& copy)
{
    std::string note;
    // The note need not be root-owned, because its contents count only once they match the copy's
    // own digest and the update key's signature.
    if (!ReadSmallFile(NotePath(copy), kMaxNoteBytes, false, &note)) {
        TvnWriteLog(V4LOG_ERROR, "update package %s refused: no checksum note", copy.c_str());
        return -1;
    }
    neb::CJsonObject json;
    std::string checkSum, signature;
    if (!json.Parse(note) || !json.Get("CheckSum", checkSum) || !json.Get("FileVerify", signature)) {
        TvnWriteLog(V4LOG_ERROR, "update package %s refused: checksum note unreadable", copy.c_str());
        return -1;
    }
    // The note's length names the digest: SHA-256, or MD5 where allowed.
    std::vector<unsigned char> noted;
    // 32 hex digits mean MD5 and 64 mean SHA-256. Once the decoding below succeeds, this flag
    // agrees with the byte count of the noted digest.
    const bool md5 = checkSum.size() == 2 * kMd5Length;
    if (!HexDecode(checkSum, &noted) || (noted.size() != kSha256Length && noted.size() != kMd5Length)) {
        TvnWriteLog(V4LOG_ERROR, "update package %s refused: checksum note unreadable", copy.c_str());
        return -1;
    }
    // Only the exact value "1" allows MD5; an absent setting or an unreadable settings file
    // refuses it.
    if (md5 && ReadSettings()[kAcceptMd5Setting] != "1") {
        TvnWriteLog(V4LOG_ERROR, "update package %s refused: signed over MD5, which %s does not accept (%s=1)",
                    copy.c_str(), KeySettingsPath().c_str(), kAcceptMd5Setting);
        return -1;
    }
    // The signature is checked over the package's own digest, never over
    // the note's text.
    const std::vector<unsigned char> own = FileDigest(copy, md5 ? EVP_md5() : EVP_sha256());
    if (own.empty() || own != noted) {
        TvnWriteLog(V4LOG_ERROR, "update package %s refused: checksum %s, note says %s", copy.c_str(),
                    own.empty() ? "" : util::qg_bintohex(own.data(), own.size()).c_str(),
                    checkSum.c_str());
        return -1;
    }
    // The length of this digest, fixed by the md5 flag above, also selects the signature form
    // inside SignatureMatches.
    if (!SignatureMatches(own, signature)) {
        TvnWriteLog(V4LOG_ERROR, "update package %s refused: signature invalid", copy.c_str());
        return -1;
    }
    const std::string version = PackageVersion(copy);
    // An equal version is refused too: a package "2.1.0" over a client "2.1" compares as 0. An
    // empty version means the tool failed or timed out.
    if (version.empty() || CompareVersions(version, QG_CLIENT_VERSION) <= 0) {
        TvnWriteLog(V4LOG_ERROR, "update package %s refused: version '%s' not newer than %s", copy.c_str(), version.c_str(),
                    QG_CLIENT_VERSION);
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "update package %s checked: version %s", copy.c_str(), version.c_str());
    return 0;
}

bool EndsWith(const std::string& s, const char* tail)
{
    size_t n = strlen(tail);
    // The size test must come first: for a string shorter than the tail, the unsigned subtraction
    // would wrap around and compare would throw.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace update
