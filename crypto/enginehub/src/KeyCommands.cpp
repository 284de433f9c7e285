// Key, certificate-request, import and session-key commands.
#include "HubCall.h"

using namespace enginehub;

extern "C" {

TSE_API int TSE_GenerateKeyWithIV(ENGINE* e, EVP_CIPHER* cipher, void** key, unsigned char** iv)
{
    if (!e || !cipher) return -1;
    gen_key_iv_st rec{cipher, nullptr, nullptr};
    int rc = Normalised(Ctrl(e, TSE_GEN_KEY_WITH_IV, &rec));
    // The outputs are written on success only, so a caller that starts with null pointers can tell
    // that nothing was handed out. Either output may be null if it is not wanted.
    if (rc == 1) {
        if (key) *key = rec.key;
        if (iv) *iv = rec.iv;
    }
    return rc;
}

TSE_API int TSE_GetBasicKey(ENGINE* e, int nType, int nIndex, EVP_PKEY** pKey)
{
    if (!e) return -1;
    basickey_st rec{nType, nIndex, nullptr};
    int rc = Normalised(Ctrl(e, TSE_GET_BASICKEY, &rec));
    // A result of 1 does not promise a key: the RSA device engine answers 1 and leaves evpBasicKey
    // null, so callers must check the pointer too.
    if (rc == 1 && pKey) *pKey = rec.evpBasicKey;
    return rc;
}

TSE_API int TSE_ImportKeyWithIV(ENGINE* e, EVP_CIPHER* cipher, unsigned int nMode, EVP_PKEY* pKey, unsigned char* kek,
                                int nKek, unsigned char* keiv, int nkeiv, void** wk, unsigned char** iv)
{
    if (!e || !cipher || !kek || !keiv || nKek <= 0) return -1;
    // pKey may be null, as it is for TSE_SYM_KEK_NULL. The last two fields start null and receive
    // the unwrapped key and iv.
    import_key_with_iv_st rec{cipher, nMode, pKey, kek, static_cast<unsigned int>(nKek),
                              keiv, static_cast<unsigned int>(nkeiv), nullptr, nullptr};
    int rc = Normalised(Ctrl(e, TSE_IMPORT_KEY_WITH_IV, &rec));
    if (rc == 1) {
        if (wk) *wk = rec.wk;
        if (iv) *iv = rec.iv;
    }
    return rc;
}

TSE_API int TSE_ExportKeyWithIV(ENGINE* e, EVP_CIPHER* cipher, unsigned int nMode, EVP_PKEY* pKey, void* wk,
                                unsigned char* iv, unsigned char** kek, int* nKeK, unsigned char** keiv, int* nIvLen)
{
    // The two length pointers are required because they are written without a check on success,
    // while kek and keiv are tested first and may be null.
    if (!e || !cipher || !wk || !nKeK || !nIvLen) return -1;
    // The field order differs from the import record: here pKey follows iv instead of nMode. On
    // return, wrapping a 16-byte key under a 1024-bit RSA key gives nKeK 128, and wrapping it in
    // plain gives 16.
    export_key_with_iv_st rec{cipher, nMode, static_cast<unsigned char*>(wk), iv, pKey, nullptr, 0, nullptr, 0};
    int rc = Normalised(Ctrl(e, TSE_EXPORT_KEY_WITH_IV, &rec));
    if (rc == 1) {
        if (kek) *kek = rec.kek;
        *nKeK = rec.nKeK;
        if (keiv) *keiv = rec.keiv;
        *nIvLen = rec.nIvLen;
    }
    return rc;
}

TSE_API int TSE_SynCertKey(ENGINE* e, EVP_PKEY* pkey, char* pszCert, int nCertLen, bool bForce)
{
    if (!pkey) return -1;
    synkey_st rec{pkey, reinterpret_cast<unsigned char*>(pszCert), nCertLen, bForce ? 1 : 0};
    // The engine is not checked first, so a null one comes back as -2 through ENGINE_ctrl's 0,
    // while a missing pkey gives -1.
    return Normalised(Ctrl(e, TSE_SYN_KEY, &rec));
}

TSE_API int TSE_CheckPubKey(ENGINE* e, char* pszCert, int nLen)
{
    // A length of 0 is let through to the engine; only negative lengths are refused here.
    if (!pszCert || nLen < 0) return -1;
    check_pub_key_st rec{nLen, reinterpret_cast<unsigned char*>(pszCert)};
    return Normalised(Ctrl(e, TSE_CHECK_PUB_KEY, &rec));
}

TSE_API int TSE_GenKeyPair(ENGINE* e)
{
    if (!e) return -1;
    return Normalised(Ctrl(e, TSE_GEN_KEY_PAIR, nullptr));
}

TSE_API int TSE_GenKeyPairCard(ENGINE* e, char* pcPubKey)
{
    if (!e) return -1;
    // pcPubKey goes to the engine as it is, null included.
    return Normalised(Ctrl(e, TSE_GEN_KEY_PAIR_CARD, pcPubKey));
}

TSE_API int TSE_DestroyBasicKey(ENGINE* e, EVP_PKEY* pKey)
{
    if (!e || !pKey) return -1;
    // Reuses the record of TSE_GetBasicKey with type and index zero, so the key pointer alone says
    // what to destroy.
    basickey_st rec{0, 0, pKey};
    return Normalised(Ctrl(e, TSE_DESTROY_BASICKEY, &rec));
}

TSE_API int TSE_DestroyKeyWithIV(ENGINE* e, EVP_CIPHER* cipher, void* wk, unsigned char* iv)
{
    if (!e) return -1;
    // The same record type as in TSE_GenerateKeyWithIV, now carrying its outputs back. Only the
    // engine is checked, so null pointers reach it.
    gen_key_iv_st rec{cipher, static_cast<unsigned char*>(wk), iv};
    return Normalised(Ctrl(e, TSE_DESTROY_KEY_WITH_IV, &rec));
}

TSE_API int TSE_DestroyKeyByImportKeyWithIV(ENGINE* e, EVP_CIPHER* cipher, void* wk, unsigned char* iv)
{
    if (!e || !wk) return -1;
    // Only the cipher and the two import results are filled in; the wrapping fields stay zero
    // because they play no part in the release.
    import_key_with_iv_st rec{cipher, 0, nullptr, nullptr, 0, nullptr, 0, static_cast<unsigned char*>(wk), iv};
    return Normalised(Ctrl(e, TSE_DESTROY_IMPORTKEY_WITH_IV, &rec));
}

TSE_API int TSE_DestroyKEKWithIV(ENGINE* e, unsigned char* kek, unsigned char* keiv)
{
    if (!e || !kek) return -1;
    // The kek and keiv sit in the same fields through which TSE_ExportKeyWithIV returned them;
    // their lengths are passed as 0.
    export_key_with_iv_st rec{nullptr, 0, nullptr, nullptr, nullptr, kek, 0, keiv, 0};
    return Normalised(Ctrl(e, TSE_DESTROY_KEK_WITH_IV, &rec));
}

TSE_API int TSE_MakeP10Req(ENGINE* e, PKCS10Req* req, void** x509req, size_t* nreqLen)
{
    if (!e || !req || !x509req) return -1;
    // *x509req is read here, so it must be initialised before the call. The length is the value
    // the caller set, or 0 when nreqLen is null.
    CMDMakeP10REQ rec{req, static_cast<char*>(*x509req), nreqLen ? static_cast<int>(*nreqLen) : 0};
    // Stricter than Normalised: an answer of 2 would be -2 here, but 1 there.
    if (Ctrl(e, TSE_MAKE_P10_REQ, &rec) != 1) return -2;
    if (nreqLen) *nreqLen = static_cast<size_t>(rec.p10len);
    return 1;
}

TSE_API int TSE_ImportCert(ENGINE* e, QG_CertImportInfo* pcert)
{
    if (!e || !pcert) return -1;
    // Exact gives -1 for a refusal, the same value as for bad arguments, unlike the -2 of most
    // functions here.
    return Exact(Ctrl(e, TSE_MAKE_IMPORT_CERT, pcert));
}

TSE_API int TSE_KeyToSKFSessionKey(ENGINE* e, const char* key, size_t nkeylen, QG_SessionKey* pSessionKey)
{
    if (!e || !key || !pSessionKey) return -1;
    // The caller's record goes in whole: its flag tells the engine which
    // direction the device context is for.
    key_to_skfsessionkey_st rec{reinterpret_cast<unsigned char*>(const_cast<char*>(key)), nkeylen, *pSessionKey};
    int rc = Normalised(Ctrl(e, TSE_KEY_TO_SKFSESSIONKEY, &rec));
    // The whole record is copied back on success; after a failure the caller's record is
    // unchanged.
    if (rc == 1) *pSessionKey = rec.sessionKey;
    return rc;
}

TSE_API int TSE_FreeSKFSessionKey(ENGINE* e, QG_SessionKey* pSessionKey)
{
    if (!e || !pSessionKey) return -1;
    // Works on the caller's own record rather than a copy, so any change the engine makes to it is
    // visible to the caller.
    return Normalised(Ctrl(e, TSE_FREE_SKFSESSIONKEY, pSessionKey));
}

}  // extern "C"
