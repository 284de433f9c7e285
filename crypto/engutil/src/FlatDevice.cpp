// The flat interface's engine, login, PIN, certificate, key and signature
// functions.
#include <engutil/QGSMInterface.h>

#include "FlatCommon.h"
#include "UtilCopy.h"

#include <CertUtils.h>
#include <QGConfig.h>

#include <openssl/evp.h>

#include <cstring>

using engutil::Checked;
using engutil::IntLen;
using engutil::Stored;
using engutil::Util;

namespace {

// Appends "/" to a non-empty folder; false when the field has no room.
bool EndWithSlash(char* dir, size_t size)
{
    size_t len = strnlen(dir, size);
    // strnlen reaching size means the field has no terminator, so it can't be used as a string.
    if (len == size) return false;
    // An empty folder stays empty; a slash added here would turn it into the root directory.
    if (len == 0 || dir[len - 1] == '/') return true;
    // The slash and the terminator both need a place: in a field of 8 bytes, 6 characters still
    // fit with the slash at index 6 and the terminator at 7, while 7 characters are refused.
    if (len + 1 >= size) return false;
    dir[len] = '/';
    dir[len + 1] = '\0';
    return true;
}

}  // namespace

extern "C" {

QG_EXPORT int QGSM_Init(QG_InitConf* pInitConf)
{
    if (!Checked(pInitConf != nullptr, "QGSM_Init")) return -1;
    // The slashes are added to a copy, so the caller's structure is left unchanged.
    QG_InitConf conf = *pInitConf;
    if (!Checked(EndWithSlash(conf.szConfFileDir, sizeof(conf.szConfFileDir)) &&
                     EndWithSlash(conf.szModuleDir, sizeof(conf.szModuleDir)) &&
                     EndWithSlash(conf.szLogDir, sizeof(conf.szLogDir)),
                 "QGSM_Init"))
        return -1;
    TvnWriteLog(V4LOG_INFO, "InitEngine call ...");
    CEngineTcUtility* util = Util();
    // With an engine already loaded the call succeeds without applying the new folders or engine
    // data. The folder fields were checked before, so a bad one fails even then.
    if (util->IsLoadEngine()) {
        TvnWriteLog(V4LOG_INFO, util->IsSKFApiEngine() ? "SKF Engine Loaded." : "Engine Loaded.");
        return 0;
    }
    // The engine reads these at its initialisation.
    SetCfgDirPath(conf.szConfFileDir);
    SetModuleDirPath(conf.szModuleDir);
    SetSkfEngineConfInfo(&conf.skfInfo);
    TvnWriteLog(V4LOG_INFO, "EngFile : %s", conf.engineInfo.szEngineFile);
    TvnWriteLog(V4LOG_INFO, "EngineID : %s", conf.engineInfo.szEngineID);
    return util->LoadEngine(&conf.engineInfo, false);
}

QG_EXPORT int QGSM_Login(const char* szPin, int nLen)
{
    if (!Checked(szPin && nLen != 0, "QGSM_Login")) return -1;
    return Stored(Util()->LoginDev(szPin, nLen));
}

QG_EXPORT int QGSM_LoginNoCheck(const char* szPin, int nLen)
{
    if (!Checked(szPin && nLen != 0, "QGSM_LoginNoCheck")) return -1;
    return Stored(Util()->LoginNoCheck(szPin, nLen));
}

QG_EXPORT int QGSM_Logout()
{
    Util()->Logout();
    return 0;
}

QG_EXPORT int QGSM_Release()
{
    // Logging out first means a caller may go straight to QGSM_Release without a separate
    // QGSM_Logout.
    QGSM_Logout();
    Util()->Release();
    return 0;
}

QG_EXPORT int QGSM_ImportDoubleCert(int nKeyType, const char* pSignCert, int nSignCertLen, const char* pEncCert,
                                    int nEncCertLen, const char* pEncKey, int nEncKeyLen, const char* pcWorkKey,
                                    int iWKLen)
{
    return Util()->ImportCertAndKey(nKeyType, pSignCert, nSignCertLen, pEncCert, nEncCertLen, pEncKey, nEncKeyLen,
                                    pcWorkKey, iWKLen);
}

QG_EXPORT int QGSM_ImportCert(QG_CertImportInfo* pCertImport)
{
    if (!Checked(pCertImport != nullptr, "QGSM_ImportCert")) return -1;
    return Util()->ImportCert(pCertImport);
}

QG_EXPORT int QGSM_CreatePKCS10(PKCS10Req* pstReuestInfo, char* pX509ReqPem, int* nOutLen)
{
    if (!Checked(pstReuestInfo && pX509ReqPem && nOutLen, "QGSM_CreatePKCS10")) return -1;
    return Stored(Util()->CreatePKCS10(pstReuestInfo, pX509ReqPem, nOutLen));
}

QG_EXPORT int QGSM_GenKeyPair(char* pOutPubKey, int* pOutPubKeyLen)
{
    return Util()->GenKeyPair(pOutPubKey, pOutPubKeyLen);
}

QG_EXPORT int QGSM_CreateAppAndContainer(const char* app, const char* container)
{
    return Stored(Util()->CreateAppAndContainer(app, container));
}

QG_EXPORT int QGSM_ChangePin(const char* oldPin, const char* newPin, char* pErrorInfo)
{
    return Stored(Util()->ChangePin(oldPin, newPin, pErrorInfo));
}

QG_EXPORT int QGSM_UnblockPin(const char* adminPin, const char* newPin, char* pErrorInfo)
{
    return Stored(Util()->UnblockPin(adminPin, newPin, pErrorInfo));
}

QG_EXPORT int QGSM_CheckKeyExist()
{
    return Util()->CheckKeyExist();
}

QG_EXPORT int QGSM_GetSignCert(char* pCert, int* pnCertLen)
{
    if (!Checked(pCert && pnCertLen, "QGSM_GetSignCert")) return -1;
    // The first argument picks the certificate: 1 for signing here, 0 for encryption in
    // QGSM_GetEncCert.
    return Stored(Util()->GetCert(1, pCert, pnCertLen));
}

QG_EXPORT int QGSM_GetEncCert(char* pCert, int* pnCertLen)
{
    if (!Checked(pCert && pnCertLen, "QGSM_GetEncCert")) return -1;
    return Stored(Util()->GetCert(0, pCert, pnCertLen));
}

QG_EXPORT int QGSM_GetCertInfo(const char* pCert, size_t pnCertLen, QG_CertInfo* stCertInfo)
{
    // Unlike most checks here, this one returns V4_E_ENGINE_PARAM instead of -1. It isn't stored,
    // so QGSM_GetLastError keeps its earlier value.
    if (!Checked(pCert && stCertInfo && IntLen(pnCertLen) >= 0, "QGSM_GetCertInfo")) return V4_E_ENGINE_PARAM;
    SCertInfoV3 info;
    // Zeroed first, so a field that GetCertInfo doesn't fill is copied out as empty or zero and
    // not as stack content.
    memset(&info, 0, sizeof(info));
    int rc = GetCertInfo(pCert, IntLen(pnCertLen), &info, sizeof(info), 2);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "GetCertInfo error, error code is %d!", rc);
        return Stored(rc);
    }
// Relies on the field having the same name in both structures and being an array in QG_CertInfo:
// sizeof then gives the room of the destination, which bounds the copy even where the two sizes
// differ.
#define QG_COPY_FIELD(f) engutil::BoundedCopy(stCertInfo->f, sizeof(stCertInfo->f), info.f)
    QG_COPY_FIELD(szUserName);
    QG_COPY_FIELD(szUserID);
    QG_COPY_FIELD(szDNCode);
    QG_COPY_FIELD(szDisName);
    QG_COPY_FIELD(szDNStringAll);
    QG_COPY_FIELD(szIssuerDisName);
    QG_COPY_FIELD(szIssuerDNStringAll);
    QG_COPY_FIELD(szCertSerial);
    QG_COPY_FIELD(szEMail);
    QG_COPY_FIELD(szOrg);
    QG_COPY_FIELD(szOrgUnit);
    QG_COPY_FIELD(szCity);
    QG_COPY_FIELD(szProvince);
    QG_COPY_FIELD(szState);
    QG_COPY_FIELD(szDescption);
    QG_COPY_FIELD(szUniqueId);
#undef QG_COPY_FIELD
    stCertInfo->nBits = info.nBits;
    stCertInfo->nVersion = info.nVersion;
    stCertInfo->beginTime = info.beginTime;
    stCertInfo->endTime = info.endTime;
    return Stored(0);
}

QG_EXPORT int QGSM_Signature(char* pDataIn, size_t nInLen, void* pDataOut, int* OutLen)
{
    if (!Checked(pDataIn && pDataOut && OutLen && IntLen(nInLen) >= 0, "QGSM_Signature")) return -1;
    // *OutLen must hold the room in pDataOut on entry and receives the signature's length. The
    // last argument has no effect in Signature_impl.
    return Stored(Util()->Signature_impl(pDataIn, IntLen(nInLen), pDataOut, OutLen, true));
}

QG_EXPORT int QGSM_Verify(const char* pCertPem, size_t nCertPem, char* pOriData, size_t nInLen, void* pSignedData,
                          size_t nSignLen)
{
    // Every branch sets rc and runs on to the end, so a refused parameter is logged and stored
    // just like a failed verification.
    int rc;
    // IntLen gives -1 for a length above INT_MAX; testing for a negative value therefore catches
    // sizes that would not survive the conversion to int.
    if (!pOriData || !pSignedData || IntLen(nInLen) < 0 || IntLen(nSignLen) < 0 || IntLen(nCertPem) < 0) {
        TvnWriteLog(V4LOG_ERROR, "QGSM_Verify invalid parameter");
        rc = V4_E_ENGINE_PARAM;
    } else if (!pCertPem) {
        // No certificate means the device's own signing key: Verify loads the public key from the
        // engine when it gets null. A certificate pointer with length zero is an error instead,
        // handled in the next branch.
        rc = Util()->Verify(pOriData, IntLen(nInLen), pSignedData, IntLen(nSignLen), nullptr);
    } else if (nCertPem == 0) {
        TvnWriteLog(V4LOG_ERROR, "SM2Verify error, cert data is null!");
        // The key declared in the condition exists only in this branch and the else; null leads to
        // the parse error. Verify doesn't free a key it was given, so it is freed here after use.
        rc = V4_E_ENGINE_PARAM;
    } else if (EVP_PKEY* key = GetCertEvpPubKey(pCertPem, IntLen(nCertPem))) {
        rc = Util()->Verify(pOriData, IntLen(nInLen), pSignedData, IntLen(nSignLen), key);
        EVP_PKEY_free(key);
    } else {
        TvnWriteLog(V4LOG_ERROR, "SM2Verify get public key fail!");
        rc = V4_E_CERT_PARSE;
    }
    TvnWriteLog(rc == 0 ? V4LOG_INFO : V4LOG_ERROR, "SM2Verify end, nRet:%d", rc);
    return Stored(rc);
}

QG_EXPORT int QGSM_ExtraPubkey(const char* pCertPem, size_t nCertPem, QG_ECCPUBLICKEYBLOB* pPubKey)
{
    return Util()->ExtraPubkey(pCertPem, nCertPem, pPubKey);
}

QG_EXPORT int QGSM_AsyEnc(const char* pCertPem, size_t nCertPem, const char* inBuf, int inLen, void* outBuf,
                          int* outLen)
{
    if (!Checked(pCertPem && inBuf && outBuf && outLen, "QGSM_AsyEnc")) return -1;
    // Six arguments starting with the certificate select the SM2Enc overload that encrypts with
    // the certificate's public key. That one needs no login, while QGSM_AsyDec does.
    return Stored(Util()->SM2Enc(pCertPem, nCertPem, inBuf, inLen, outBuf, outLen));
}

QG_EXPORT int QGSM_AsyDec(const char* inBuf, size_t inLen, void* outBuf, int* outLen)
{
    if (!Checked(inBuf && outBuf && outLen && IntLen(inLen) >= 0, "QGSM_AsyDec")) return -1;
    // Flag 0 makes this SM2Enc overload decrypt, with the private key loaded from the engine.
    // *outLen must give the room in outBuf on entry.
    return Stored(Util()->SM2Enc(inBuf, IntLen(inLen), outBuf, outLen, 0));
}

}  // extern "C"
