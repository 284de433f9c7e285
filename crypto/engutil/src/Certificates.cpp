// Device certificates and their cache, requests, imports, key pairs and the
// settings commands.
#include <engutil/EngineTcUtility.h>

#include "UtilCopy.h"

#include <CertUtils.h>
#include <TvnLog.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace {

// Room in bytes for one certificate as the engine delivers it. A longer one cannot be read through
// LoadCert or GetUserName.
const int kCertRoom = 10240;

// Used for log texts only, so an unknown type gets a name here instead of an error.
const char* StrCertType(int type)
{
    switch (type) {
    case 0: return "enc cert";
    case 1: return "sig cert";
    case 2: return "root cert";
    default: return "unknown cert type";
    }
}

// Stores a copy with an added zero byte, so the cache can also be read as text, while *cacheLen
// leaves that byte out. The old copy is freed first, so cert must not point into the cache itself.
void ReplaceCache(unsigned char** cache, int* cacheLen, const char* cert, int len)
{
    delete[] *cache;
    *cache = new unsigned char[static_cast<size_t>(len) + 1];
    memcpy(*cache, cert, static_cast<size_t>(len));
    (*cache)[len] = 0;
    *cacheLen = len;
}

// A part of the import record: copied when present and within its field.
bool CopyPart(char* field, int* fieldLen, const char* data, int len)
{
    // An absent part is no error: the field and its length keep the zeros that the caller put
    // there.
    if (len <= 0) return true;
    // A part that is too long is refused and not cut, since a shortened certificate or key would
    // be useless. Exactly 4096 bytes still pass, and then no zero byte follows the data, so the
    // length has to be used.
    if (!data || len > 4096) return false;
    memcpy(field, data, static_cast<size_t>(len));
    *fieldLen = len;
    return true;
}

}  // namespace

void CEngineTcUtility::FreeCertCache()
{
    delete[] m_pSignCert;
    delete[] m_pEncCert;
    // Clearing the pointers and lengths lets this run twice, and makes GetCert go to the device
    // again.
    m_pSignCert = m_pEncCert = nullptr;
    m_nSignCertLen = m_nEncCertLen = 0;
}

void CEngineTcUtility::CleanCachedPubKey()
{
    EVP_PKEY_free(m_bSigPubKey);
    // Without this, the next SetSignPubKey would free the same key a second time.
    m_bSigPubKey = nullptr;
}

void CEngineTcUtility::SetSignPubKey(EVP_PKEY* pkey)
{
    // Setting the key that is already stored must not free it, or the member would point to
    // released memory.
    if (pkey == m_bSigPubKey) return;
    EVP_PKEY_free(m_bSigPubKey);
    m_bSigPubKey = pkey;
}

// Reads the encryption certificate, then the signing certificate, and takes the public key from
// the latter. Returns 0 on success, 1 when the hub gives no certificate, and a negative code
// without a login or with an unsuitable key. Nothing is rolled back: if the second read fails, the
// new encryption certificate stays in the cache beside the old signing one.
int CEngineTcUtility::LoadCert()
{
    std::vector<char> buf(kCertRoom, 0);
    int result = 0;
    if (!IsLogined()) {
        TvnWriteLog(V4LOG_ERROR, "Engine not Login failed!");
        result = V4_E_NOT_LOGINED;
    } else {
        int len = kCertRoom;
        if (TSE_GetCert(m_pEngine, 0, buf.data(), &len) != 1) {
            TvnWriteLog(V4LOG_ERROR, "Get UIS_CERT_USER_PUBLIC failed!");
            result = 1;
        } else {
            ReplaceCache(&m_pEncCert, &m_nEncCertLen, buf.data(), len);
            // The first call has overwritten len with its certificate's size. Without the reset, a
            // signing certificate longer than, say, 1500 bytes would be offered a room of just
            // 1500.
            len = kCertRoom;
            if (TSE_GetCert(m_pEngine, 1, buf.data(), &len) != 1) {
                TvnWriteLog(V4LOG_WARN, "Engine Get Sign Cert failed!");
                result = 1;
            } else {
                ReplaceCache(&m_pSignCert, &m_nSignCertLen, buf.data(), len);
                // The new key passes to the member. If it cannot be read, null is stored, so a key
                // from an earlier certificate does not stay in use.
                SetSignPubKey(GetCertEvpPubKey(m_pSignCert, m_nSignCertLen));
                if (!m_bSigPubKey) {
                    TvnWriteLog(V4LOG_ERROR, "Engine Get Sign Cert public key  failed!");
                    result = V4_E_SIGN_KEY_MISMATCH;
                } else {
                    m_asym_type = EVP_PKEY_get_base_id(m_bSigPubKey);
                    // Compares the first 20 characters, which is the whole RSA identifier. A
                    // longer one that starts the same, such as 1.2.840.113549.1.1.11, therefore
                    // counts as RSA too.
                    bool wantRsa = strncmp(m_EngineInfo.szAsym, "1.2.840.113549.1.1.1", 20) == 0;
                    if (wantRsa && m_asym_type != EVP_PKEY_RSA) {
                        TvnWriteLog(V4LOG_ERROR, "Engine: evp_key asym type is not rsa!");
                        result = V4_E_SIGN_KEY_MISMATCH;
                    } else if (!wantRsa && m_asym_type == EVP_PKEY_RSA) {
                        // Without RSA in the settings only an RSA key is refused. Any other key
                        // type passes, so this does not prove that the key is SM2.
                        TvnWriteLog(V4LOG_ERROR, "Engine: evp_key asym type is not sm2!");
                        result = V4_E_SIGN_KEY_MISMATCH;
                    }
                }
            }
        }
    }
    TvnWriteLog(V4LOG_INFO, "LoadCert end, nRet:%d", result);
    return result;
}

// Answers from the cache that LoadCert filled, if it can, and asks the device otherwise. Returns 0
// on success, whichever way was taken.
int CEngineTcUtility::GetCert(int nType, char* pCert, int* pnCertLen)
{
    if (!pCert || !pnCertLen) return V4_E_ENGINE_PARAM;
    TvnWriteLog(V4LOG_DEBUG, "Engine get cert %s begin, sigcert len=%d, enccert len=%d", StrCertType(nType),
                m_nSignCertLen, m_nEncCertLen);
    // Only types 0 and 1 are cached. For any other type the pointer is null and the request always
    // goes to the hub.
    const unsigned char* cached = nType == 0 ? m_pEncCert : nType == 1 ? m_pSignCert : nullptr;
    int cachedLen = nType == 0 ? m_nEncCertLen : nType == 1 ? m_nSignCertLen : 0;
    // The cached copy is only given when the caller's room holds it.
    if (cached && cachedLen > 0 && cachedLen <= *pnCertLen && IsLogined()) {
        memcpy(pCert, cached, static_cast<size_t>(cachedLen));
        *pnCertLen = cachedLen;
        return 0;
    }
    // Also reached with a filled cache, when the caller's room is too small or the login has
    // ended. The hub then gets the caller's room and decides.
    int rc = TSE_GetCert(m_pEngine, nType, pCert, pnCertLen);
    if (rc == 1) {
        TvnWriteLog(V4LOG_DEBUG, "Engine get cert %s finished,CertLen=%d", StrCertType(nType), *pnCertLen);
        return 0;
    }
    TvnWriteLog(V4LOG_ERROR, "EngineUtility GetCert %s failed! error code  %d", StrCertType(nType), rc);
    // Leaves an entry in OpenSSL's error queue as well. The hub's own code appears only in the
    // log, and the caller always gets V4_E_KEY_NO_CERT.
    ERR_EngineTcUtility_error(ENGUTIL_F_GETCERT, ENGUTIL_R_GET_CERT_FAIL, __FILE__, __LINE__);
    return V4_E_KEY_NO_CERT;
}

// Takes the name from the encryption certificate, type 0. A failed read and a failed parse have
// different codes, and the name is copied within the nLen bytes of the caller.
int CEngineTcUtility::GetUserName(char* pszUserName, size_t nLen)
{
    if (!pszUserName || nLen == 0) return V4_E_ENGINE_PARAM;
    std::vector<char> buf(kCertRoom, 0);
    int len = kCertRoom;
    if (GetCert(0, buf.data(), &len) != 0) return V4_E_KEY_NO_CERT;
    SCertInfoV3 info;
    memset(&info, 0, sizeof(info));
    if (GetCertInfo(buf.data(), len, &info, sizeof(info), 2) != 0) return V4_E_CERT_PARSE;
    engutil::BoundedCopy(pszUserName, nLen, info.szUserName);
    return 0;
}

int CEngineTcUtility::CreatePKCS10(PKCS10Req* pstReuestInfo, char* pX509ReqPem, int* nOutLen)
{
    if (!m_bLoadEngine || !IsLogined()) {
        TvnWriteLog(V4LOG_ERROR, "Engine not loaded or unlogin : login=%d!\n", m_bLogin);
        return V4_E_NOT_LOGINED;
    }
    if (!pX509ReqPem || !nOutLen) return V4_E_ENGINE_PARAM;
    // The hub expects the address of a buffer pointer, so the caller's buffer is wrapped in a
    // local variable. The request is then written straight into it.
    void* out = pX509ReqPem;
    // A negative room becomes 0. Cast directly to size_t, -1 would turn into a huge number and
    // pass for plenty of space.
    size_t len = static_cast<size_t>(*nOutLen > 0 ? *nOutLen : 0);
    int rc = TSE_MakeP10Req(m_pEngine, pstReuestInfo, &out, &len);
    if (rc == 1) {
        *nOutLen = static_cast<int>(len);
        TvnWriteLog(V4LOG_DEBUG, "******* GenKeyPair make p10:\n%.*s\n", static_cast<int>(len), pX509ReqPem);
        rc = 0;
    } else {
        TvnWriteLog(V4LOG_ERROR, "******* GenKeyPair make p10 error : ret=%d\n", rc);
    }
    TvnWriteLog(V4LOG_INFO, "******* GenKeyPair : ret=%d\n", rc);
    return rc;
}

int CEngineTcUtility::ImportCertAndKey(int nType, const char* pSignCert, int nSignCertLen, const char* pEncCert,
                                       int nEncCertLen, const char* pEncKey, int nEncKeyLen, const char* pcWorkKey,
                                       int iWKLen)
{
    if (!m_bLoadEngine || !IsLogined()) {
        TvnWriteLog(V4LOG_ERROR, "Engine not loaded or unlogin : login=%d!\n", m_bLogin);
        return V4_E_NOT_LOGINED;
    }
    TvnWriteLog(V4LOG_INFO, "import cert and key :signlen=%d, enclen=%d, keylen=%d\n", nSignCertLen, nEncCertLen,
                nEncKeyLen);
    // Kept on the heap because the record has four parts of up to 4096 bytes each, over 16 KiB in
    // total.
    std::unique_ptr<QG_CertImportInfo> rec(new QG_CertImportInfo());
    // Parts that CopyPart skips must read as empty with length 0 when the hub gets the record.
    memset(rec.get(), 0, sizeof(*rec));
    rec->type = nType;
    if (!CopyPart(rec->szSignCert, &rec->nSignCertlen, pSignCert, nSignCertLen) ||
        !CopyPart(rec->szEncCert, &rec->nEncCertlen, pEncCert, nEncCertLen) ||
        !CopyPart(rec->szEncPriKey, &rec->nEncPriKey, pEncKey, nEncKeyLen) ||
        !CopyPart(rec->szEncWorkKey, &rec->nEncWorkKey, pcWorkKey, iWKLen))
        return V4_E_ENGINE_PARAM;
    int rc = ImportCert(rec.get());
    // The record held the encryption key and its work key. OPENSSL_cleanse is used since a
    // compiler may drop a plain memset on memory that is about to be freed.
    OPENSSL_cleanse(rec.get(), sizeof(*rec));
    TvnWriteLog(V4LOG_INFO, "import cert and key :%d", rc);
    return rc;
}

int CEngineTcUtility::ImportCert(QG_CertImportInfo* pstCerts)
{
    int rc = TSE_ImportCert(m_pEngine, pstCerts);
    if (rc != 1) return rc;
    // The login's cached copies would otherwise keep answering with the
    // certificates the import just replaced.
    if (IsLogined() && LoadCert() != 0) TvnWriteLog(V4LOG_WARN, "import cert: reading the new certificates back failed");
    // The certificates are on the device by now, so a failed reading back is only logged and the
    // import still counts as done.
    return 0;
}

int CEngineTcUtility::GenKeyPair(char* pOutPubKey, int* pOutPubKeyLen)
{
    if (!pOutPubKey || !pOutPubKeyLen) return V4_E_ENGINE_PARAM;
    if (!m_pEngine) return V4_E_ENGINE_NOT_LOADED;
    // The hub's code is replaced by -3, so callers can tell only that the device made no pair.
    if (TSE_GenKeyPairCard(m_pEngine, pOutPubKey) != 1) return -3;
    *pOutPubKeyLen = 64;
    memcpy(m_acPubKey, pOutPubKey, sizeof(m_acPubKey));
    return 0;
}

int CEngineTcUtility::GenKeyPair()
{
    if (!m_pEngine) return V4_E_ENGINE_NOT_LOADED;
    return TSE_GenKeyPair(m_pEngine) == 1 ? 0 : -2;
}

// On success *pKey is a new key that the caller has to free with EVP_PKEY_free.
int CEngineTcUtility::GetBasicKey(int nType, int nIndex, EVP_PKEY** pKey)
{
    if (!m_pEngine) return V4_E_ENGINE_NOT_LOADED;
    return TSE_GetBasicKey(m_pEngine, nType, nIndex, pKey) == 1 ? 0 : -1;
}

int CEngineTcUtility::ExtraPubkey(const char* pCertPem, size_t nCertPem, QG_ECCPUBLICKEYBLOB* pPubKey)
{
    if (!pCertPem || nCertPem == 0 || !pPubKey) {
        TvnWriteLog(V4LOG_ERROR, "QGSM_ExtraPubkey error, invalid parameter!");
        return V4_E_ENGINE_PARAM;
    }
    EVP_PKEY* key = GetCertEvpPubKey(pCertPem, static_cast<int>(nCertPem));
    if (!key) {
        TvnWriteLog(V4LOG_ERROR, "QGSM_ExtraPubkey get public key fail!");
        return V4_E_CERT_PARSE;
    }
    unsigned char raw[1024];
    // Tells PubKeyToBin the room to use and comes back as the number of bytes written.
    int len = 128;
    int rc = PubKeyToBin(key, raw, &len);
    EVP_PKEY_free(key);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "QGSM_ExtraPubkey get public key fail!");
        return -1;
    }
    // Only a 256-bit curve point fits the record: 32 bytes of X and 32 of Y.
    if (len != 64) {
        TvnWriteLog(V4LOG_ERROR, "QGSM_ExtraPubkey extra pubkey len invalid!");
        return -1;
    }
    memset(pPubKey, 0, sizeof(*pPubKey));
    pPubKey->BitLen = 256;
    // The upper half of each field stays zero, so raw[0] lands in XCoordinate[32] and raw[32] in
    // YCoordinate[32].
    memcpy(pPubKey->XCoordinate + 32, raw, 32);
    memcpy(pPubKey->YCoordinate + 32, raw + 32, 32);
    return 0;
}

// Wraps the raw point in a SubjectPublicKeyInfo structure for the SM2 curve and writes it as
// binary DER. Reads exactly 64 bytes from ucPubKey and needs 91 bytes of room in pPemOut, neither
// of which is checked.
int CEngineTcUtility::PubKeyToPem(const char* ucPubKey, int, char* pPemOut, int* nOutLen)
{
    if (!ucPubKey || !pPemOut || !nOutLen) return -1;
    X509_PUBKEY* pub = X509_PUBKEY_new();
    ASN1_OBJECT* curve = OBJ_txt2obj("1.2.156.10197.1.301", 1);
    unsigned char point[65];
    // Marks an uncompressed point, which means that X and Y both follow in full.
    point[0] = 0x04;
    memcpy(point + 1, ucPubKey, 64);
    // Has to come from OPENSSL_malloc, because the key structure later releases it with OpenSSL's
    // own free.
    unsigned char* encoded = static_cast<unsigned char*>(OPENSSL_malloc(sizeof(point)));
    int rc = -1;
    if (pub && curve && encoded) {
        memcpy(encoded, point, sizeof(point));
        // set0 takes the curve object and the encoded point.
        if (X509_PUBKEY_set0_param(pub, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT, curve, encoded,
                                   sizeof(point))) {
            // Both now belong to pub. Setting them to null keeps the clean-up at the end from
            // freeing them twice, as freeing null does nothing.
            curve = nullptr;
            encoded = nullptr;
            unsigned char* der = nullptr;
            int len = i2d_X509_PUBKEY(pub, &der);
            // The size is fixed for this curve: 2 bytes of outer header, 21 for the algorithm with
            // its two identifiers, and 68 for the bit string around the 65-byte point, which makes
            // 91.
            if (len == 91) {
                memcpy(pPemOut, der, 91);
                *nOutLen = 91;
                rc = 0;
            }
            OPENSSL_free(der);
        }
    }
    ASN1_OBJECT_free(curve);
    OPENSSL_free(encoded);
    X509_PUBKEY_free(pub);
    return rc;
}

int CEngineTcUtility::SetP12Location(const char* pszP12Location, int nLen)
{
    if (!pszP12Location || nLen <= 0) return -1;
    // The length passed on is measured from the text, so it must end with a zero byte. nLen only
    // has to be positive.
    int rc = TSE_SetP12File(m_pEngine, pszP12Location, static_cast<int>(strlen(pszP12Location)));
    TvnWriteLog(V4LOG_INFO, "SetP12Location %s ret %d\n", pszP12Location, rc);
    return rc;
}

int CEngineTcUtility::SetRootcertLocation(const char* pszRootcerLocation, int nLen)
{
    if (!pszRootcerLocation || nLen <= 0) return -1;
    int rc = TSE_SetRootcerFile(m_pEngine, pszRootcerLocation, static_cast<int>(strlen(pszRootcerLocation)));
    TvnWriteLog(V4LOG_INFO, "SetRootcertLocation %s ret %d\n", pszRootcerLocation, rc);
    return rc;
}

int CEngineTcUtility::SetContainerName(int nType, const char* pszContainerName, int nLen)
{
    if (!pszContainerName || nLen <= 0) return -1;
    // Here nLen itself goes to the hub, unlike in the two file settings above, so it has to match
    // the name.
    return TSE_SetContainerName(m_pEngine, nType, pszContainerName, nLen);
}

int CEngineTcUtility::GetContainerName(int nType, char* pszContainerName, int* pnLen)
{
    // *pnLen is the caller's room on entry, so a value below 1 could not hold anything.
    if (!pszContainerName || !pnLen || *pnLen < 1) return -1;
    return TSE_GetContainerName(m_pEngine, nType, pszContainerName, pnLen);
}

int CEngineTcUtility::SetCertIssue(const char* pszCertIssue, int nLen)
{
    if (!pszCertIssue || nLen <= 0) return -1;
    return TSE_SetCertIssue(m_pEngine, pszCertIssue, nLen);
}

int CEngineTcUtility::SetAndroidContext(void* env, void* pContext, const char* pszInPath)
{
    if (!env || !pContext || !pszInPath) return -1;
    return TSE_SetAndroidContext(m_pEngine, env, pContext, pszInPath, static_cast<int>(strlen(pszInPath)));
}
