/*
 * Carries out the engine's control commands: tvn_softengine_ctrl picks a handler by command number
 * and casts the pointer argument to that handler's record. The handlers defined here return 1 for
 * success and zero or a negative code otherwise. They share the remembered password, the two path
 * settings and the key-pair file. Login stores the password that certificate reading uses later,
 * then passes the PKCS#12 key and certificate to Cmd_SynKey, which brings the key-pair file into
 * line with them.
 */
#include "TvnSoftCtrlCmd.h"

#include "KeyRefEay.h"
#include "SoftEngineSettings.h"
#include "TvnSoftEngineErr.h"

#include <CryptoFun.h>
#include <EngineFiles.h>
#include <KeyWithIvCmds.h>

#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The PKCS#12 file's bytes; false when it cannot be opened or is too large.
int ReadP12(std::string* data)
{
    // Zero means the file was read. Callers tell -1 from other failures: Cmd_ChangePassword turns
    // -1 into -3 and any other nonzero result into -4.
    return ReadTrustedFile(g_szP12Location, SOFT_P12_MAX_SIZE, data);
}

// Owns the results of one parse, so a handler can return at any point after it. Pointers borrowed
// from it must not be used once it goes out of scope.
struct SParsedP12 {
    EVP_PKEY* key = nullptr;
    char* chain = nullptr;
    int chainLen = 0;
    char* cert = nullptr;
    int certLen = 0;
    ~SParsedP12()
    {
        EVP_PKEY_free(key);
        FreeCFData(chain, 0, chainLen);
        FreeCFData(cert, 0, certLen);
    }
    int Parse(const std::string& p12, const char* pw)
    {
        return P12_Parse(reinterpret_cast<const unsigned char*>(p12.data()), static_cast<int>(p12.size()), pw,
                         &chain, &chainLen, &cert, &certLen, &key);
    }
};

// Wipes the whole buffer first, so a shorter password leaves no tail of a longer one and is
// followed by a NUL. The caller must keep len below SOFT_SETTING_SIZE.
void SetPassword(const char* pw, size_t len)
{
    OPENSSL_cleanse(g_szPw, sizeof(g_szPw));
    memcpy(g_szPw, pw, len);
}

int Cmd_Login(login_st* rec)
{
    if (!rec || rec->nPwdLen < 0 || rec->nPwdLen >= static_cast<int>(sizeof(rec->pwd))) return -1;
    SetPassword(reinterpret_cast<const char*>(rec->pwd), static_cast<size_t>(rec->nPwdLen));
    std::string p12;
    if (ReadP12(&p12) != 0) return -1;
    SParsedP12 parsed;
    if (parsed.Parse(p12, g_szPw) != 0) return -2;
    // The last field, bForce, is 1: a stored pair that differs from this certificate is
    // overwritten instead of being refused with -6. The record only borrows the key and text,
    // which parsed still frees.
    synkey_st syn = {parsed.key, reinterpret_cast<unsigned char*>(parsed.cert), parsed.certLen, 1};
    Cmd_SynKey(&syn);
    return 1;
}

// The PKCS#12 content under a new password (key, certificate and chain),
// or empty when the old password does not open it.
std::string Reencipher(const std::string& file, const char* oldPw, const char* newPw)
{
    // d2i_PKCS12 moves the pointer it is given past what it decoded, so it gets a separate
    // variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    std::string out;
    if (p12 && PKCS12_parse(p12, oldPw, &key, &cert, &ca) == 1) {
        int aliasLen = 0;
        unsigned char* alias = cert ? X509_alias_get0(cert, &aliasLen) : nullptr;
        // The alias is the certificate's friendly name and comes with a length. Copying it into a
        // string adds the NUL that PKCS12_create needs and carries the name into the new file.
        std::string name = alias ? std::string(reinterpret_cast<char*>(alias), static_cast<size_t>(aliasLen)) : "";
        // The zeros select OpenSSL's default ciphers, iteration counts and key type.
        PKCS12* fresh = PKCS12_create(newPw, name.empty() ? nullptr : name.c_str(), key, cert, ca, 0, 0, 0, 0, 0);
        unsigned char* der = nullptr;
        // With der null, i2d_PKCS12 allocates the output itself. It can return a negative number,
        // so n is tested before each cast to size_t.
        int n = fresh ? i2d_PKCS12(fresh, &der) : 0;
        if (n > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_clear_free(der, n > 0 ? static_cast<size_t>(n) : 0);
        PKCS12_free(fresh);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
    return out;
}

// Re-enciphers the PKCS#12 file under a new password; the file is replaced
// whole, and only once everything else has been checked.
int Cmd_ChangePassword(change_password_st* rec)
{
    if (!rec || !rec->pOldPwd || !rec->pNewPwd || rec->nOldPwdLen < 1 || rec->nNewPwdLen < 1) return -1;
    // The new password must fit g_szPw with its NUL, so 1023 is the longest length accepted.
    if (rec->nNewPwdLen >= SOFT_SETTING_SIZE) return -6;
    std::string file;
    int rc = ReadP12(&file);
    if (rc == -1) return -3;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    // A trial decode without the password separates a file that is not PKCS#12 (-4) from an old
    // password that does not open it (0, from the empty result below).
    PKCS12* check = rc == 0 ? d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())) : nullptr;
    PKCS12_free(check);
    if (!check) return -4;
    // The given length may include a terminator: "abc" passed with length 4 becomes three
    // characters. Without the trim, the extra NUL would count in newPw.size().
    std::string oldPw(rec->pOldPwd, strnlen(rec->pOldPwd, static_cast<size_t>(rec->nOldPwdLen)));
    std::string newPw(rec->pNewPwd, strnlen(rec->pNewPwd, static_cast<size_t>(rec->nNewPwdLen)));
    std::string fresh = Reencipher(file, oldPw.c_str(), newPw.c_str());
    rc = fresh.empty() ? 0 : 1;
    // The password is remembered only after the file has been replaced; if the write fails, g_szPw
    // keeps its earlier value, matching the file still in place.
    if (rc == 1 && WriteFileAtomic(g_szP12Location, fresh) != 0) rc = -5;
    if (rc == 1) SetPassword(newPw.data(), newPw.size());
    CleanseString(&fresh);
    CleanseString(&oldPw);
    CleanseString(&newPw);
    return rc;
}

// The caller's buffer size comes in nCertLen: a text that does not fit
// (with its NUL) is refused rather than written past the buffer.
int CopyOut(get_cert_st* rec, const char* text, int len)
{
    // With nCertLen 100, a text of 99 bytes fits and one of 100 gives -6. On success nCertLen
    // changes meaning, from buffer size to text length without the NUL.
    if (len < 0 || len >= rec->nCertLen) return -6;
    memcpy(rec->cert, text, static_cast<size_t>(len));
    rec->cert[len] = '\0';
    rec->nCertLen = len;
    return 1;
}

int Cmd_GetCert(get_cert_st* rec)
{
    if (!rec || !rec->cert || rec->nCertLen <= 0) return -1;
    std::string p12;
    int rc = ReadP12(&p12);
    if (rc == -1) {
        TSEERROR(TSE_F_CMD_GET_CERT, 1800);
        return -1;
    }
    if (rc != 0 || p12.empty()) return -2;
    // An empty g_szPw means no password is remembered. The PKCS#12 file must open even when the
    // root certificate is asked for, since the type is looked at only afterwards.
    std::string pw = g_szPw[0] ? std::string(g_szPw) : FallbackPassword();
    SParsedP12 parsed;
    rc = parsed.Parse(p12, pw.c_str());
    CleanseString(&pw);
    if (rc != 0) {
        TSEERROR(TSE_F_CMD_GET_CERT, 1802);
        return -3;
    }
    if (rec->nType == UIS_CERT_USER_PUBLIC || rec->nType == UIS_CERT_USER_VERIFY)
        return parsed.cert ? CopyOut(rec, parsed.cert, parsed.certLen) : -3;
    if (rec->nType != UIS_CERT_ROOT_VERIFY) {
        TSEERROR(TSE_F_CMD_GET_CERT, 1805);
        return -3;
    }
    FILE* f = fopen(g_szRootLocation, "rb");
    if (!f) {
        TSEERROR(TSE_F_CMD_GET_CERT, 1803);
        return -4;
    }
    std::string root;
    char buf[4096];
    // The size test stops the loop soon after the limit is passed, so a huge file is never held
    // whole; root exceeds the limit by at most one buffer.
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && root.size() <= SOFT_P12_MAX_SIZE) root.append(buf, n);
    fclose(f);
    if (root.empty()) return -5;
    // A file over the limit is refused, not handed out cut at the limit.
    if (root.size() > SOFT_P12_MAX_SIZE) return -6;
    return CopyOut(rec, root.data(), static_cast<int>(root.size()));
}

int Cmd_GetBasicKey(basickey_st* rec)
{
    if (!rec) return -1;
    EVP_PKEY* key = EVP_PKEY_new();
    if (!key) {
        TSEERROR(TSE_F_CMD_GET_BASIC_KEY, 1900);
        return -2;
    }
    if (rec->nType != 1 && rec->nType != 2) {
        EVP_PKEY_free(key);
        TSEERROR(TSE_F_CMD_GET_BASIC_KEY, 1905);
        return -8;
    }
    RSArefPrivateKey1024_st pri;
    int rc = 1;
    if (ReadPriKey(&pri) != 1) {
        TSEERROR(TSE_F_CMD_GET_BASIC_KEY, 1903);
        rc = -6;
    } else if (PriKey_ref2eay(&pri, sizeof(pri), &key) != 1) {
        TSEERROR(TSE_F_CMD_GET_BASIC_KEY, 1904);
        rc = -7;
    }
    // The private record is wiped on success and failure alike, before either return.
    OPENSSL_cleanse(&pri, sizeof(pri));
    if (rc != 1) {
        EVP_PKEY_free(key);
        return rc;
    }
    // Ownership passes to the caller, who gives the key back through TSE_DESTROY_BASICKEY.
    rec->evpBasicKey = key;
    return 1;
}

// The certificate's public record: 1, or the failing step (-2 decode,
// -3 no key, -4 record).
int CertPubRecord(const unsigned char* cert, int len, RSArefPublicKey1024_st* pub, EVP_PKEY** keyOut)
{
    X509* x = CertToX509(cert, len);
    if (!x) return -2;
    EVP_PKEY* key = X509_get_pubkey(x);
    X509_free(x);
    if (!key) return -3;
    unsigned int n = 0;
    int rc = PubKey_eay2ref(key, pub, &n) == 1 ? 1 : -4;
    // The key is handed out only on success; otherwise it is freed here and the caller's pointer
    // stays as it was.
    if (keyOut && rc == 1)
        *keyOut = key;
    else
        EVP_PKEY_free(key);
    return rc;
}

int Cmd_CheckPubKey(check_pub_key_st* rec)
{
    if (!rec || !rec->pszCert || rec->nLen < 1) return -1;
    RSArefPublicKey1024_st fromCert, stored;
    int rc = CertPubRecord(rec->pszCert, rec->nLen, &fromCert, nullptr);
    // Codes are renumbered here: a certificate that cannot be decoded or has no key gives -2, and
    // a failed record conversion gives -3, leaving -4 and -5 for the stored file.
    if (rc == -2 || rc == -3) return -2;
    if (rc != 1) return -3;
    if (ReadPubKey(&stored) != 1) return -4;
    return memcmp(&fromCert, &stored, sizeof(stored)) == 0 ? 1 : -5;
}

int Cmd_GenKeyPair()
{
    struct stat st;
    // An existing regular file of exactly KEY_PAIR_SIZE bytes is kept and counts as success, so
    // repeated calls do not replace the key. Its content is not examined. lstat does not follow
    // links, so a symbolic link does not pass as a regular file.
    if (lstat(KeyPairPath().c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(KEY_PAIR_SIZE)) return 1;
    } else if (errno != ENOENT) {
        return -2;
    }
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    int rc = 1;
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) <= 0 ||
        EVP_PKEY_keygen(ctx, &key) <= 0)
        rc = -4;
    EVP_PKEY_CTX_free(ctx);
    RSArefPrivateKey1024_st pri;
    RSArefPublicKey1024_st pub;
    unsigned int n = 0;
    // Each step runs only while rc is still 1, so the first failure decides the code and the
    // cleanup below is reached on every path.
    if (rc == 1 && PubKey_eay2ref(key, &pub, &n) != 1) rc = -2;
    if (rc == 1 && PriKey_eay2ref(key, &pri, &n) != 1) rc = -3;
    if (rc == 1 && WriteKeyPair(&pri, &pub) != 1) rc = -5;
    OPENSSL_cleanse(&pri, sizeof(pri));
    EVP_PKEY_free(key);
    return rc;
}

// The longest accepted len is 1023, which leaves the final zero from memset as terminator. A len
// of 1024 returns tooLong, which is -1 for the PKCS#12 path and -2 for the root certificate path.
int SetPath(char* setting, const char* path, int len, int tooLong)
{
    if (!path || len <= 0) return -1;
    if (len >= SOFT_SETTING_SIZE) return tooLong;
    memset(setting, 0, SOFT_SETTING_SIZE);
    strncpy(setting, path, static_cast<size_t>(len));
    return 1;
}

}  // namespace

int Cmd_SetPassword()
{
    return 0;
}

// Aligns the key-pair file with the key and its certificate; the key must
// be the certificate's.
int Cmd_SynKey(synkey_st* rec)
{
    if (!rec || !rec->pkey) return -1;
    RSArefPrivateKey1024_st pri;
    RSArefPublicKey1024_st fromCert, stored;
    unsigned int n = 0;
    if (PriKey_eay2ref(rec->pkey, &pri, &n) != 1) return -3;
    EVP_PKEY* certKey = nullptr;
    int rc = CertPubRecord(rec->pszCert, rec->nCertLen, &fromCert, &certKey);
    // The file receives the private half from pkey and the public half from the certificate, so a
    // mismatch must stop here or the two halves would not belong together.
    if (rc == 1 && EVP_PKEY_eq(certKey, rec->pkey) != 1) rc = -7;
    EVP_PKEY_free(certKey);
    if (rc == 1) {
        bool have = ReadPubKey(&stored) == 1;
        // An identical stored record needs no write. A different one is replaced only with bForce,
        // while an unreadable or absent one is written regardless.
        if (have && memcmp(&stored, &fromCert, sizeof(stored)) == 0)
            rc = 1;
        else if (have && !rec->bForce)
            rc = -6;
        else
            rc = WriteKeyPair(&pri, &fromCert) == 1 ? 1 : -5;
    }
    OPENSSL_cleanse(&pri, sizeof(pri));
    return rc;
}

int tvn_softengine_ctrl(ENGINE*, int cmd, long, void* p, void (*)(void))
{
    switch (cmd) {
    case TSE_LOGIN:
        return Cmd_Login(static_cast<login_st*>(p));
    case TSE_LOGOUT:
        return 1;
    // These commands are recognised but do nothing; zero is also the answer to an unknown command,
    // without the printed message.
    case TSE_GET_PASSWORD:
    case TSE_READ_BINFILE:
    case TSE_WRITE_BINFILE:
    case TSE_GET_DEVICE_SERIAL:
    case TSE_SET_RM_HANDLER:
        return 0;
    case TSE_CHANGE_PASSWORD:
        return Cmd_ChangePassword(static_cast<change_password_st*>(p));
    case TSE_GET_CERT:
        return Cmd_GetCert(static_cast<get_cert_st*>(p));
    case TSE_GEN_KEY_WITH_IV:
        return Cmd_GenKeyWithIV(static_cast<gen_key_iv_st*>(p));
    case TSE_GET_BASICKEY:
        return Cmd_GetBasicKey(static_cast<basickey_st*>(p));
    case TSE_IMPORT_KEY_WITH_IV:
        return Cmd_ImportKeyWithIV(static_cast<import_key_with_iv_st*>(p));
    case TSE_EXPORT_KEY_WITH_IV:
        return Cmd_ExportKeyWithIV(static_cast<export_key_with_iv_st*>(p));
    case TSE_SYN_KEY:
        return Cmd_SynKey(static_cast<synkey_st*>(p));
    case TSE_CHECK_PUB_KEY:
        return Cmd_CheckPubKey(static_cast<check_pub_key_st*>(p));
    case TSE_GEN_KEY_PAIR:
        return Cmd_GenKeyPair();
    case TSE_DESTROY_BASICKEY:
        // Clearing the pointer makes a second destroy of the same record harmless, because
        // EVP_PKEY_free ignores null.
        if (auto* r = static_cast<basickey_st*>(p)) {
            EVP_PKEY_free(r->evpBasicKey);
            r->evpBasicKey = nullptr;
        }
        return 1;
    case TSE_DESTROY_KEY_WITH_IV:
        return Cmd_DestroyKeyWithIV(static_cast<gen_key_iv_st*>(p));
    case TSE_DESTROY_IMPORTKEY_WITH_IV:
        return Cmd_DestroyKeyByImportKey(static_cast<import_key_with_iv_st*>(p));
    case TSE_DESTROY_KEK_WITH_IV:
        return Cmd_DestroyKeyByKEK(static_cast<export_key_with_iv_st*>(p));
    case TSE_KEY_IS_EXIST: {
        std::string reason;
        // Existence here means that the file can be opened by OpenTrustedFile; its size and
        // content are not checked.
        int fd = OpenTrustedFile(KeyPairPath(), &reason);
        if (fd < 0) return -1;
        close(fd);
        return 1;
    }
    case TSE_SET_P12_FILE: {
        auto* r = static_cast<set_p12_file_st*>(p);
        return r ? SetPath(g_szP12Location, r->pP12File, r->nLen, -1) : -1;
    }
    case TSE_SET_ROOTCER_FILE: {
        auto* r = static_cast<set_rootcer_file_st*>(p);
        return r ? SetPath(g_szRootLocation, r->pRootCerFile, r->nLen, -2) : -1;
    }
    default:
        printf("invalid ctrl command.cmd is:%d \n", cmd);
        return 0;
    }
}
