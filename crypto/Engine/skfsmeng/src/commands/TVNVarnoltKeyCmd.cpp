/*
 * Runs the key, certificate and session-key commands, for the stored software pair as well as for
 * a device container reached through the bound SKF library. Public points travel as 64 bytes X ||
 * Y and are converted to device blobs or OpenSSL keys at the edges. Device commands work on
 * ctx->hCont, so a container has to be open before certificates or keys are imported. Success is 1
 * for most commands but 0 for Cmd_ImportPriKey and for helpers such as MakeCertRequest and
 * X509ReqToPem, so results cannot all be tested alike.
 */
#include "TVNVarnoltKeyCmd.h"

#include "SKFLib.h"
#include "TVNVarnoltDefine.h"
#include "TVNVarnoltEnvelope.h"
#include "TVNVarnoltKeyConv.h"

#include <CertUtils.h>
#include <QGConfig.h>
#include <Sm2ErrTables.h>
#include <TvnLog.h>

#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const ULONG kSignKeyAlg = SGD_SM2_2;
// Tied to the 756-byte buffer in Cmd_ImportPriKey: 756 - 548 leaves 208 bytes for the fields ahead
// of the cipher blob, so the two numbers have to change together.
const size_t kWorkKeyRoom = 548;  // the import blob's room for the wrapped key
// Upper bound for the certificate, private-key and work-key lengths in Cmd_ImportCert. WrapPem
// also writes up to this many bytes back, so the certificate fields must really be this large.
const int kCertField = 4096;

// Cmd_GenKeyPair and ImportSessionKeyFor both take their group from here, which keeps key
// generation and key wrapping on the same curve parameters.
void InitGroup(SM13_EC_GROUP* group)
{
    SM13_ECCParameter param;
    SM2_Get_Paramter(&param, 6);
    SM2_ECC_InitParameter(&param, group);
}

// Certificate copies in the log folder, replaced whole, never through a link.
void WriteCopy(const char* name, const char* data, int len)
{
    if (len <= 0) return;
    std::string path = std::string(GetLogDirPath()) + name;
    std::string tmp = path + ".new";
    // A temporary file left by an interrupted run would make the O_EXCL open below fail, so it is
    // removed first.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // A short write counts as a failure. The next line calls close before it looks at ok, so the
    // descriptor is released after a failed write too.
    bool ok = write(fd, data, static_cast<size_t>(len)) == len;
    ok = close(fd) == 0 && ok;
    // The temporary file sits in the same folder, so rename swaps it in as one step; on failure
    // the earlier copy stays. Nothing is reported, because the certificate is already on the
    // device by then.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

// The container's sign key as 64 bytes X || Y.
bool DeviceSignPoint(SKFAPI_CTX* ctx, unsigned char xy[64])
{
    ECCPUBLICKEYBLOB blob;
    // TRUE selects the container's signature key; the encryption key is the FALSE case, as in
    // ImportSessionKeyFor.
    int rc = ExportPublicKey(ctx->hCont, TRUE, &blob);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "Export_SigPubPriKey: ExportPublicKey nRet=%0x !", rc);
        return false;
    }
    SkfBlobToXY(&blob, xy);
    return true;
}

// Reduces the certificate key and the device key to X || Y and compares them, so a certificate
// issued for another key pair is refused before it reaches the container.
bool SignCertMatches(SKFAPI_CTX* ctx, X509* cert)
{
    // The returned key is borrowed from the certificate and must not be freed here.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    unsigned char certXY[64], devXY[64];
    int len = 0;
    if (!key || SKFPubKey_eay2ref(key, certXY, &len) != 1) {
        TvnWriteLog(V4LOG_ERROR, "check_sig_cert_match x509_get_pubkey failed!\n");
        return false;
    }
    // A device that cannot be read counts as a mismatch, and the short circuit keeps memcmp away
    // from an unfilled devXY.
    return DeviceSignPoint(ctx, devXY) && memcmp(certXY, devXY, 64) == 0;
}

// DER of one certificate field; the field may be PEM or DER.
std::vector<unsigned char> FieldDer(const char* field, int len, X509** parsed)
{
    std::vector<unsigned char> der;
    X509* x = CertToX509(field, len);
    if (!x) return der;
    unsigned char* d = nullptr;
    int n = 0;
    // The bytes are copied into the vector so that the converter's own buffer can be released
    // right away.
    if (X509ToDer(x, &d, &n) == 0 && n > 0) der.assign(d, d + n);
    FreeCFData(d, 0, 0);
    // Ownership passes to the caller here. When parsing fails, *parsed is not written, so the
    // caller has to preset it to null; an empty result with *parsed set means that only the DER
    // encoding failed.
    if (parsed) *parsed = x;
    else X509_free(x);
    return der;
}

// With a work key the certificates arrive as DER and are kept as PEM text
// (with its NUL); a text larger than the field stays out of the record, the
// certificate itself is imported whole either way.
std::string WrapPem(char* field, int* len)
{
    // An empty result tells the callers to go on with the field as it stands.
    if (*len <= 0 || *len > kCertField) return std::string();
    X509* x = DerToX509(field, *len);
    char* pem = nullptr;
    int pemLen = 0;
    std::string text;
    if (x && X509ToPEM(x, &pem, &pemLen) == 0 && pemLen > 0) text.assign(pem, static_cast<size_t>(pemLen));
    FreeCFData(pem, 0, 0);
    X509_free(x);
    if (text.empty()) return text;
    // The terminator counts in the length: 1000 characters of PEM give *len = 1001.
    text.push_back('\0');
    // 4095 characters plus the NUL are 4096 bytes and just fit. One character more leaves both the
    // field and *len in their DER form, while the returned text is still complete.
    if (text.size() <= static_cast<size_t>(kCertField)) {
        memcpy(field, text.data(), text.size());
        *len = static_cast<int>(text.size());
    }
    return text;
}

// Parses, checks, re-encodes and imports one certificate, in that order. Returns 1, or -7 for an
// unreadable or mismatched certificate, -8 when it cannot be encoded and -2 when the device
// refuses it.
int ImportOneCert(SKFAPI_CTX* ctx, const SkfLibRef& skf, bool sign, const char* field, int len,
                  const std::string& pemCopy)
{
    const std::string source = pemCopy.empty() ? std::string(field, static_cast<size_t>(len)) : pemCopy;
    X509* x = nullptr;
    std::vector<unsigned char> der = FieldDer(source.data(), static_cast<int>(source.size()), &x);
    if (!x) {
        TvnWriteLog(V4LOG_ERROR, sign ? "Cmd_ImportCert parse sign cert failed,invalid cert"
                                      : "Cmd_ImportCert parse enc cert failed,invalid cert");
        return -7;
    }
    // The encryption certificate is not compared, since its key pair may not be on the device yet:
    // Cmd_ImportCert brings that key in after the certificate.
    if (sign && !SignCertMatches(ctx, x)) {
        X509_free(x);
        TvnWriteLog(V4LOG_ERROR, "Cmd_ImportCert sig cert pubkey not match that in key");
        return -7;
    }
    X509_free(x);
    if (der.empty()) {
        TvnWriteLog(V4LOG_ERROR, sign ? "Cmd_ImportCert x509toDER failed,invalid sign cert"
                                      : "Cmd_ImportCert x509toDER failed,invalid enc cert");
        return -8;
    }
    // The device is handed DER whichever form the certificate arrived in.
    ULONG rc = skf->m_funSKF_ImportCertificate(ctx->hCont, sign ? TRUE : FALSE, der.data(),
                                               static_cast<ULONG>(der.size()));
    if (sign)
        TvnWriteLog(V4LOG_INFO, "Import Sign Cert : ret=%x, honct=%lx, certlen=%d", rc,
                    reinterpret_cast<unsigned long>(ctx->hCont), static_cast<int>(der.size()));
    else
        TvnWriteLog(V4LOG_INFO, "Import Encrypt Cert : ret=%d", static_cast<int>(rc));
    if (rc != SAR_OK) return -2;
    // The copy keeps the source form rather than the DER, and is written after the device has
    // accepted the certificate, so a refused one does not replace the earlier copy.
    WriteCopy(sign ? "usersig.cer" : "userenc.cer", source.data(), static_cast<int>(source.size()));
    return 1;
}

}  // namespace

extern "C" {

// Device blobs hold each coordinate right-aligned in 64 bytes, so a 256-bit X occupies offsets 32
// to 63 and the first 32 bytes are skipped.
int skf_pubkey_to_sm13pubkey(const ECCPUBLICKEYBLOB* pkey, SM13_ECC_PUBLIC_KEY* pksm13)
{
    if (!pkey || !pksm13) return -1;
    memcpy(pksm13->Qx, pkey->XCoordinate + 32, 32);
    memcpy(pksm13->Qy, pkey->YCoordinate + 32, 32);
    return 0;
}

// Loads the stored public key (nType 1) or private key (nType 2) into a new EVP_PKEY. On success
// the record owns the key until Cmd_DestroyBasicKey; on failure evpBasicKey is not touched.
int Cmd_GetBasicKey(basickey_st* p)
{
    if (!p) {
        TSEERROR(TSE_F_CMD_GET_BASIC_KEY, TSE_R_GET_BASIC_KEY_PARAM_IS_INVALID);
        return -1;
    }
    if (p->nType != 1 && p->nType != 2) {
        TSEERROR(TSE_F_CMD_GET_BASIC_KEY, TSE_R_GET_BASIC_KEY_TYPE_INVALID);
        return -3;
    }
    EVP_PKEY* pkey = EVP_PKEY_new();
    if (!pkey) {
        TSEERROR(TSE_F_CMD_GET_BASIC_KEY, TSE_R_GET_BASIC_KEY_NEW_PKEY_FAILED);
        return -2;
    }
    // Serves both types: the public branch converts all 64 bytes as X || Y, the private branch the
    // first 32 as the scalar.
    unsigned char buf[64];
    int rc;
    if (p->nType == 1) {
        if (ReadPubKey(buf, 0) != 1) {
            TSEERROR(TSE_F_CMD_GET_BASIC_KEY, TSE_R_GET_BASIC_KEY_READ_PUB_KEY_FAILED);
            rc = -3;
        } else if (PubKey_ref2eay(buf, 64, &pkey) != 1) {
            TSEERROR(TSE_F_CMD_GET_BASIC_KEY, TSE_R_GET_BASIC_KEY_PUBKEY_REF_2_EAY_FAILED);
            rc = -4;
        } else {
            rc = 1;
        }
    } else {
        if (ReadPriKey(buf, 0) != 1) {
            TSEERROR(TSE_F_CMD_GET_BASIC_KEY, TSE_R_GET_BASIC_KEY_READ_PRI_KEY_FAILED);
            rc = -3;
        } else if (PriKey_ref2eay(buf, 32, &pkey) != 1) {
            TSEERROR(TSE_F_CMD_GET_BASIC_KEY, TSE_R_GET_BASIC_KEY_PRIKEY_REF_2_EAY_FAILED);
            rc = -4;
        } else {
            rc = 1;
        }
    }
    // Done ahead of the result check, so the private scalar is wiped from the stack on the failure
    // path as well.
    OPENSSL_cleanse(buf, sizeof(buf));
    if (rc != 1) {
        EVP_PKEY_free(pkey);
        return rc;
    }
    p->evpBasicKey = pkey;
    return 1;
}

int Cmd_DestroyBasicKey(basickey_st* p)
{
    if (!p) {
        TSEERROR(TSE_F_CMD_DESTROY_BASIC_KEY, TSE_R_DESTROY_BASIC_KEY_PARAM_INVALID);
        return -1;
    }
    // Freeing null is a no-op and the pointer is cleared afterwards, so destroying the same record
    // twice still returns 1.
    EVP_PKEY_free(p->evpBasicKey);
    p->evpBasicKey = nullptr;
    return 1;
}

int Cmd_GenKeyPair()
{
    unsigned char pub[64];
    // An existing pair is kept, which makes repeated calls harmless. If either half cannot be
    // read, a whole new pair is generated, because a new half would not match the old one.
    if (ReadPubKey(pub, 1) == 1 && ReadPriKey(nullptr, 1) == 1) return 1;
    SM13_EC_GROUP group;
    InitGroup(&group);
    SM13_ECC_PUBLIC_KEY pk;
    SM13_ECC_PRIVATE_KEY sk;
    SM2_ECC_GenerateKeyPair(&group, &pk, &sk);
    memcpy(pub, pk.Qx, 32);
    memcpy(pub + 32, pk.Qy, 32);
    int rc = WriteKeyPair(sk.Ka, pub);
    // The private key is wiped before rc is examined, so a failed write leaves no copy in sk
    // either.
    OPENSSL_cleanse(&sk, sizeof(sk));
    if (rc != 1) {
        TSEERROR(TSE_F_CMD_GEN_KEY_PAIR, TSE_R_GEN_KEY_PAIR_WRITE_KEY_PAIR_FAILED);
        return -4;
    }
    return 1;
}

// Creates the signature pair inside the container and hands back its public point. p needs room
// for 64 bytes and is written on success only.
int Cmd_GenKeyPairCard(SKFAPI_CTX* ctx, unsigned char* p)
{
    if (!ctx || !p) return -1;
    engine_ctx_check(ctx);
    // The local reference keeps the library loaded until this call returns, even if another thread
    // frees the binding meanwhile.
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!skf || !ctx->hCont) return -1;
    ECCPUBLICKEYBLOB blob;
    memset(&blob, 0, sizeof(blob));
    ULONG rc = skf->m_funSKF_GenECCKeyPair(ctx->hCont, kSignKeyAlg, &blob);
    TvnWriteLog(V4LOG_INFO, "******* SKF_GenECCKeyPair : ret=%d\n", static_cast<int>(rc));
    if (rc != SAR_OK) return -1;
    SkfBlobToXY(&blob, p);
    return 1;
}

// Returns 0 on success. ppub receives the device's point, while *priv becomes a new key that the
// caller must free.
int Export_SigPubPriKey(SKFAPI_CTX* ctx, EVP_PKEY* ppub, EVP_PKEY** priv)
{
    if (!ctx || !ppub || !priv) return -1;
    unsigned char xy[64];
    if (!DeviceSignPoint(ctx, xy)) {
        printf("[QuillGate]::SEngine::[ERR] Export_SigPubPriKey: ExportPublicKey failed !\n");
        return -1;
    }
    if (PubKey_ref2eay(xy, 64, &ppub) != 1) {
        TSEERROR(TSE_F_CMD_GET_BASIC_KEY, TSE_R_GET_BASIC_KEY_PUBKEY_REF_2_EAY_FAILED);
        printf("[QuillGate]::SEngine::[ERR] Export_SigPubPriKey: PubKey_ref2eay ppub failed\n");
        return -4;
    }
    // The signing key is the device's point on the engine's path: the
    // signature is made on the device by the container's sign key.
    EVP_PKEY* key = NewEngineSm2Key(xy, global_Engine);
    if (!key) {
        TSEERROR(TSE_F_CMD_GET_BASIC_KEY, TSE_R_GET_BASIC_KEY_PRIKEY_REF_2_EAY_FAILED);
        printf("[QuillGate]::SEngine::[ERR] Export_SigPubPriKey: PriKey_ref2eay priv failed\n");
        return -5;
    }
    // The old key is released before it is replaced, so *priv has to be null or a key the caller
    // owns, not an uninitialised pointer.
    EVP_PKEY_free(*priv);
    *priv = key;
    return 0;
}

// Builds the request in x and hands it over through *req only when every step worked; the caller
// then frees it. The signature comes last because it covers the public key, version and subject
// set before it.
int MakeCertRequest(X509_REQ** req, EVP_PKEY* pPubKey, EVP_PKEY* pPriKey, PKCS10Req* reqInfo, const EVP_MD* md)
{
    if (!req || !pPubKey || !pPriKey || !reqInfo || !md) return -1;
    X509_REQ* x = X509_REQ_new();
    if (!x) {
        TvnWriteLog(V4LOG_ERROR, "make x509 req error, new x509 req error!");
        return -1;
    }
    int rc = 0;
    // The name belongs to the request, so entries added to it land there directly and it needs no
    // separate free.
    X509_NAME* name = X509_REQ_get_subject_name(x);
    const std::pair<const char*, const char*> fields[] = {
        {"C", reqInfo->szCountryName},  {"ST", reqInfo->szProvinceName}, {"L", reqInfo->szCityName},
        {"O", reqInfo->szOrganizeName}, {"CN", reqInfo->szCommonName},   {"OU", reqInfo->szDepartName},
        {"emailAddress", reqInfo->szEmail}};
    if (X509_REQ_set_pubkey(x, pPubKey) != 1) {
        TvnWriteLog(V4LOG_ERROR, "make x509 req error, set  x509 pubkey error!");
        rc = -2;
    } else if (X509_REQ_set_version(x, 0) != 1) {  // PKCS#10 knows version 1 only, encoded 0
        rc = -3;
    }
    for (const auto& f : fields) {
        if (rc != 0) break;
        // Reads at most 128 bytes of a field. 127 characters are accepted, 128 without a
        // terminator end in -4, and an empty field is left out of the subject. Entries are
        // appended, so the subject follows the order of the array.
        size_t n = strnlen(f.second, 128);
        if (n == 0) continue;
        if (n == 128 || X509_NAME_add_entry_by_txt(name, f.first, V_ASN1_UTF8STRING,
                                                   reinterpret_cast<const unsigned char*>(f.second),
                                                   static_cast<int>(n), -1, 0) != 1)
            rc = -4;
    }
    TvnWriteLog(V4LOG_DEBUG, "make x509 req 1");
    if (rc == 0) {
        TvnWriteLog(V4LOG_DEBUG, "make x509 req 3");
        // X509_REQ_sign returns the signature's size, not 1, hence the test for zero or less.
        if (X509_REQ_sign(x, pPriKey, md) <= 0) {
            TvnWriteLog(V4LOG_ERROR, "make x509 req error, x509 req sign failed!\n");
            rc = -5;
        }
    }
    if (rc != 0) {
        X509_REQ_free(x);
        return rc;
    }
    TvnWriteLog(V4LOG_DEBUG, "make x509 req 4");
    *req = x;
    return 0;
}

// Returns 0 and a NUL-terminated buffer that the caller releases with free; *nOutLen does not
// count the terminator.
int X509ReqToPem(X509_REQ* x, char** pszPemOut, int* nOutLen)
{
    if (!x || !pszPemOut || !nOutLen) return -1;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return -1;
    char* data = nullptr;
    long len = 0;
    // data points into the BIO's own memory, so it has to be copied before BIO_free.
    if (PEM_write_bio_X509_REQ(bio, x) != 1 || (len = BIO_get_mem_data(bio, &data)) <= 0) {
        BIO_free(bio);
        return -1;
    }
    // The extra zeroed byte terminates the text, which strstr and strlen below depend on.
    char* out = static_cast<char*>(calloc(static_cast<size_t>(len) + 1, 1));
    if (!out) {
        BIO_free(bio);
        return -2;
    }
    memcpy(out, data, static_cast<size_t>(len));
    BIO_free(bio);
    // Nothing behind the END line's closing dashes.
    const char* end = len > 128 ? strstr(out + 128, "---\n") : nullptr;
    // The search starts at offset 128 because the BEGIN line ends in the same four characters. A
    // match at 500 covers 500 to 503, so the NUL goes to 504: the newline stays and the length
    // becomes 504.
    if (end) out[end - out + 4] = '\0';
    *pszPemOut = out;
    *nOutLen = static_cast<int>(strlen(out));
    return 0;
}

// Makes a request for the container's signature key, signed on the device. p10len carries the
// buffer's room in and the PEM length out; 1 means success.
int Cmd_CreateP10ReqHard(SKFAPI_CTX* ctx, CMDMakeP10REQ* p)
{
    TvnWriteLog(V4LOG_DEBUG, "Create P10 Req Hard");
    if (!ctx || !p || !p->req || !p->p10) return -1;
    // The container must be open first, since Export_SigPubPriKey reads the signature key from it.
    if (engine_open_skfcontainer(ctx) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CreateP10Req: open skf container error !");
        return -2;
    }
    // SM3 is taken from the engine itself, so without a registered engine the command ends here
    // with -4.
    const EVP_MD* md = global_Engine ? ENGINE_get_digest(global_Engine, NID_sm3) : nullptr;
    if (!md) return -4;
    EVP_PKEY* pub = EVP_PKEY_new();
    EVP_PKEY* priv = nullptr;
    X509_REQ* req = nullptr;
    char* pem = nullptr;
    int pemLen = 0;
    int result;
    // The chain stops at the first step that returns nonzero. In the comma expressions the log
    // call runs first and only the call on the right is tested.
    if (!pub) {
        TSEERROR(TSE_F_CMD_GET_BASIC_KEY, TSE_R_GET_BASIC_KEY_NEW_PKEY_FAILED);
        result = -2;
    } else if (int rc = Export_SigPubPriKey(ctx, pub, &priv)) {
        TvnWriteLog(V4LOG_ERROR, "%s: Export_SigPubPriKey error nRet=%d !", "Cmd_CreateP10ReqHard", rc);
        result = -5;
    } else if (TvnWriteLog(V4LOG_DEBUG, "qg234eng make cert request"), MakeCertRequest(&req, pub, priv, p->req, md)) {
        TvnWriteLog(V4LOG_ERROR, "engine  make p10 req file  failed");
        result = -6;
    } else if (TvnWriteLog(V4LOG_DEBUG, "qg234eng make cert request 3"), X509ReqToPem(req, &pem, &pemLen)) {
        TvnWriteLog(V4LOG_ERROR, "engine x509req to pem  failed");
        result = -7;
    } else if (p->p10len < pemLen) {
        TvnWriteLog(V4LOG_ERROR, "engine x509req buf size too small,  failed");
        result = -8;
    } else {
        // Exactly pemLen bytes are copied without a terminator, so a 600-byte PEM fits when p10len
        // is 600 and the caller has to go by p10len.
        memcpy(p->p10, pem, static_cast<size_t>(pemLen));
        p->p10len = pemLen;
        TvnWriteLog(V4LOG_DEBUG, "qg234eng make cert request 4");
        result = 1;
    }
    TvnWriteLog(V4LOG_INFO, "Create P10 ret : %d", result);
    // These calls accept null, so one cleanup serves each outcome, however far the chain got.
    X509_REQ_free(req);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    free(pem);
    return result;
}

// Packs an already encrypted private key, its public point and the wrapped work key into one
// device envelope; nothing is decrypted here. Returns 0 on success, negative values for bad
// arguments and otherwise the device's own code.
int Cmd_ImportPriKey(SKFAPI_CTX* ctx, const unsigned char* pEncKey, int nEncKeyLen, const unsigned char* pPubKey,
                     int iPubKeyLen, const unsigned char* pcWorkKey, int iWorkKeyLen)
{
    if (!ctx || !pEncKey || nEncKeyLen != 32) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_ImportPriKey input parameter invalid,enc key len is not correct!");
        return -1;
    }
    if (!pPubKey || iPubKeyLen != 64) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_ImportPriKey input parameter invalid,enc pub key len is not correct!");
        return -2;
    }
    // The work key is a device cipher blob: it must fit the blob's room and
    // carry no more cipher bytes than it holds.
    if (!pcWorkKey || iWorkKeyLen < static_cast<int>(SKF_ECCCIPHERBLOB_HEAD) ||
        static_cast<size_t>(iWorkKeyLen) > kWorkKeyRoom) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_ImportPriKey work key length %d invalid", iWorkKeyLen);
        return -3;
    }
    ULONG cipherLen = 0;
    // Copied bytewise because the caller's buffer need not be aligned for a ULONG.
    memcpy(&cipherLen, pcWorkKey + offsetof(ECCCIPHERBLOB, CipherLen), sizeof(cipherLen));
    // The length was checked against the head above, so the subtraction cannot wrap. With 16 bytes
    // behind the head a cipher length of 16 passes and 17 gives -3.
    if (cipherLen > static_cast<ULONG>(iWorkKeyLen) - SKF_ECCCIPHERBLOB_HEAD) return -3;
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!skf) return -316;
    std::vector<unsigned char> buf(756, 0);
    auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
    blob->Version = 1;
    // The 32 encrypted key bytes are two whole SM4 blocks, so ECB needs no padding.
    blob->ulSymmAlgID = SGD_SMS4_ECB;
    blob->ulBits = 256;
    // The field is wider than the key: the value goes to the right end and the zero-filled buffer
    // supplies the 32 leading bytes.
    memcpy(blob->cbEncryptedPriKey + 32, pEncKey, 32);
    XYToSkfBlob(pPubKey, &blob->PubKey);
    memcpy(&blob->ECCCipherBlob, pcWorkKey, static_cast<size_t>(iWorkKeyLen));
    return static_cast<int>(skf->m_funSKF_ImportECCKeyPair(ctx->hCont, blob));
}

// Imports the signature certificate, the encryption certificate and then the encryption private
// key, skipping absent parts. A failure stops the sequence but does not undo what the device has
// already taken.
int Cmd_ImportCert(SKFAPI_CTX* ctx, QG_CertImportInfo* p)
{
    if (!ctx || !p) return -1;
    if (!ctx->hCont) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_ImportCert check container is NULL!!!");
        return -1;
    }
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!skf) return -316;
    // Only the upper limit is enforced here; a length of zero or less means that the part is
    // absent.
    if (p->nSignCertlen > kCertField || p->nEncCertlen > kCertField || p->nEncPriKey > kCertField ||
        p->nEncWorkKey > kCertField)
        return -1;
    // A work key decides two things: the certificates are converted from DER first, and the
    // private key goes through Cmd_ImportPriKey instead of arriving as a complete envelope.
    bool workKey = p->nEncWorkKey > 0;
    std::string signPem, encPem;
    if (workKey) {
        signPem = WrapPem(p->szSignCert, &p->nSignCertlen);
        encPem = WrapPem(p->szEncCert, &p->nEncCertlen);
    }
    if (p->nSignCertlen > 0) {
        int rc = ImportOneCert(ctx, skf, true, p->szSignCert, p->nSignCertlen, signPem);
        if (rc != 1) return rc;
    }
    // Without an encryption certificate the command ends successfully here, and a private key in
    // the record is not imported.
    if (p->nEncCertlen <= 0) return 1;
    int rc = ImportOneCert(ctx, skf, false, p->szEncCert, p->nEncCertlen, encPem);
    if (rc != 1) return rc;
    if (p->nEncPriKey <= 0) return 1;
    TvnWriteLog(V4LOG_INFO, "Cmd_ImportCert EncPriKey len=%d, type=%d", p->nEncPriKey, p->type);
    ULONG result;
    if (workKey) {
        const std::string src =
            encPem.empty() ? std::string(p->szEncCert, static_cast<size_t>(p->nEncCertlen)) : encPem;
        // The public half of the envelope comes from the encryption certificate, as the record
        // carries just the encrypted private key and the work key.
        X509* x = CertToX509(src.data(), static_cast<int>(src.size()));
        if (!x) return -3;
        unsigned char pub[128];
        int pubLen = 0;
        int conv = SKFPubKey_eay2ref(X509_get0_pubkey(x), pub, &pubLen);
        X509_free(x);
        if (conv != 1) return -4;
        int r = Cmd_ImportPriKey(ctx, reinterpret_cast<unsigned char*>(p->szEncPriKey), p->nEncPriKey, pub, pubLen,
                                 reinterpret_cast<unsigned char*>(p->szEncWorkKey), p->nEncWorkKey);
        // Cmd_ImportPriKey reports success as 0; its various error values are folded into one here
        // and reach the caller as -5.
        result = r == 0 ? SAR_OK : SAR_FAIL;
    } else {
        std::vector<unsigned char> buf(TSE_ENVELOPED_BLOB_ROOM, 0);
        auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
        if (ASN1Key2ECCEnveloped(reinterpret_cast<unsigned char*>(p->szEncPriKey), p->nEncPriKey, blob) != 1) {
            // The raw device blob form: taken only when its cipher length fits.
            size_t head = sizeof(ENVELOPEDKEYBLOB) - 1;
            // Checked first so that the subtraction below cannot wrap. The head leaves out the one
            // cipher byte declared in the structure; a record of head + 16 bytes may therefore
            // state a cipher length of up to 16.
            if (static_cast<size_t>(p->nEncPriKey) < head) return -5;
            memcpy(buf.data(), p->szEncPriKey, static_cast<size_t>(p->nEncPriKey));
            if (blob->ECCCipherBlob.CipherLen > static_cast<ULONG>(p->nEncPriKey) - head) return -5;
        }
        result = skf->m_funSKF_ImportECCKeyPair(ctx->hCont, blob);
    }
    TvnWriteLog(V4LOG_INFO, "Import Encrypt Private Key : ret=%x, klen=%d", result, p->nEncPriKey);
    return result == SAR_OK ? 1 : -5;
}

int GetSeesionKeyFromkey(const unsigned char* key, int nKeyLen, QG_SessionKey* pSessionkey)
{
    return ImportSessionKeyFor(key, nKeyLen, SGD_SMS4_CBC, pSessionkey);
}

// Turns a plain key into a device session key. The key is encrypted in software to the container's
// own encryption key, laid out as a device cipher blob and unwrapped by the device, which returns
// a handle. Works on g_pstSKFCtx, and uses the first 16 bytes even if nKeyLen is larger.
int ImportSessionKeyFor(const unsigned char* key, int nKeyLen, ULONG alg, QG_SessionKey* pSessionkey)
{
    TvnWriteLog(V4LOG_DEBUG, "GetSeesionKeyFromkey!!!!!!!!!!!!");
    if (!key || !pSessionkey || nKeyLen < 16) {
        TvnWriteLog(V4LOG_ERROR, "GetSeesionKeyFromkey:invalid para");
        return -1;
    }
    SKFAPI_CTX* ctx = g_pstSKFCtx;
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "GetSeesionKeyFromkey:g_pstSKFCtx is null");
        return -1;
    }
    // Held until return, so the container check and the device calls form one unit. The mutex is
    // recursive, so a command that already holds it can call in here.
    std::lock_guard<std::recursive_mutex> g(ctx->m_cmdLock);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!ctx->hCont || !skf) {
        TvnWriteLog(V4LOG_ERROR, "GetSeesionKeyFromkey:g_pstSKFCtx->hCont is null");
        return -2;
    }
    ECCPUBLICKEYBLOB pubBlob;
    ULONG len = sizeof(pubBlob);
    // FALSE asks for the encryption key; the device unwraps with its private half, so the
    // signature key would not do.
    ULONG rc = skf->m_funSKF_ExportPublicKey(ctx->hCont, FALSE, reinterpret_cast<BYTE*>(&pubBlob), &len);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "GetSeesionKeyFromkey SKF_ExportPublicKey failed error :%0X", rc);
        return -3;
    }
    SM13_ECC_PUBLIC_KEY pub;
    skf_pubkey_to_sm13pubkey(&pubBlob, &pub);
    SM13_EC_GROUP group;
    InitGroup(&group);
    unsigned char raw[100 + 16 + 4] = {0};
    auto* c = reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(raw);
    SM2_ECES_Encryption(&group, key, 16, &pub, c);
    std::vector<BYTE> envelope(436, 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(envelope.data());
    // Same right alignment as in skf_pubkey_to_sm13pubkey. The whole 436-byte buffer is passed on,
    // and CipherLen tells the device that 16 cipher bytes count.
    memcpy(blob->XCoordinate + 32, c->X, 32);
    memcpy(blob->YCoordinate + 32, c->Y, 32);
    memcpy(blob->HASH, c->M, 32);
    blob->CipherLen = 16;
    memcpy(blob->Cipher, c->C, 16);
    HANDLE handle = nullptr;
    rc = skf->m_funSKF_ImportSessionKey(ctx->hCont, alg, envelope.data(),
                                        static_cast<ULONG>(envelope.size()), &handle);
    OPENSSL_cleanse(raw, sizeof(raw));
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "GetSeesionKeyFromkey SKF_ImportSessionKey failed error :%0X", rc);
        return -4;
    }
    // bFlag is left as the caller set it, since Cmd_KeyToSKFSessionKey reads the direction from it
    // afterwards.
    pSessionkey->hSessionKey = handle;
    TvnWriteLog(V4LOG_DEBUG, "GetSeesionKeyFromkey, key=%0x", 0);
    return 0;
}

// Imports the record's key and starts a cipher operation on it. A length under 16 is passed on as
// 0 and comes back as -1; success is 1, although the import itself reports 0.
int Cmd_KeyToSKFSessionKey(SKFAPI_CTX* ctx, key_to_skfsessionkey_st* p)
{
    if (!ctx || !p) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyToSKFSessionKey invald para");
        return -1;
    }
    // The record's length is checked: 16 key bytes are wrapped.
    int rc = GetSeesionKeyFromkey(p->pkey, p->nkey_len >= 16 ? 16 : 0, &p->sessionKey);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_KeyToSKFSessionKey GetSeesionKeyFromkey failed");
        return rc;
    }
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (p->sessionKey.hSessionKey && skf) {
        BLOCKCIPHERPARAM param;
        memset(&param, 0, sizeof(param));
        // One SM4 block, as CBC needs. bFlag 1 then starts encryption and other values decryption;
        // it must stay unchanged until Cmd_FreeSKFSessionKey, which picks the matching final call
        // by it.
        param.IVLen = 16;
        ULONG r = p->sessionKey.bFlag == 1 ? skf->m_funSKF_EncryptInit(p->sessionKey.hSessionKey, param)
                                           : skf->m_funSKF_DecryptInit(p->sessionKey.hSessionKey, param);
        TvnWriteLog(V4LOG_DEBUG, "Cmd_KeyToSKFSessionKey encflag:%d, SKF_XXXXXInit.ret:%d", p->sessionKey.bFlag,
                    static_cast<int>(r));
    }
    TvnWriteLog(V4LOG_DEBUG, "Cmd_KeyToSKFSessionKey end, nRet:%d", 1);
    return 1;
}

int Cmd_FreeSKFSessionKey(SKFAPI_CTX* ctx, QG_SessionKey* p)
{
    if (!ctx || !p) {
        TvnWriteLog(V4LOG_ERROR, "Cmd_FreeSKFSessionKey invald para");
        return -1;
    }
    // A record without a handle counts as released, so a second call returns 1.
    if (!p->hSessionKey) return 1;
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (skf) {
        // The final call merely ends the operation before the handle is closed; whatever it puts
        // out is discarded.
        std::vector<BYTE> scratch(1024);
        ULONG len = 1024;
        if (p->bFlag == 1) skf->m_funSKF_EncryptFinal(p->hSessionKey, scratch.data(), &len);
        else skf->m_funSKF_DecryptFinal(p->hSessionKey, scratch.data(), &len);
        TvnWriteLog(V4LOG_DEBUG, "Cmd_FreeSKFSessionKey encflag:%d", p->bFlag);
        skf->m_funSKF_CloseHandle(p->hSessionKey);
    }
    // Cleared even when the library is gone, so the record cannot offer a stale handle later.
    p->hSessionKey = nullptr;
    p->bFlag = 0;
    return 1;
}

}  // extern "C"
