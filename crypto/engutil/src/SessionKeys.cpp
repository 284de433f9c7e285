// Raw SM4 key bytes turned into a device session key and released again.
#include <engutil/EngineTcUtility.h>

#include <TvnLog.h>

namespace {

// bFlag of a session-key record: 1 the key encrypts, anything else decrypts.
const int kSessionKeyDecrypt = 2;

}  // namespace

int CEngineTcUtility::ImportSessionKey(const char* pkey, size_t nKeyLen, QG_SessionKey* pOutKey)
{
    if (!pkey || !pOutKey) {
        TvnWriteLog(V4LOG_ERROR, "ImportSessionKey error, invalid parameter!");
        return -1;
    }
    if (!m_pEngine) return V4_E_ENGINE_NOT_LOADED;
    if (!IsLogined()) return V4_E_NOT_LOGINED;
    // The hub hands back the engine's record; the direction the caller set
    // stays, and a valid handle always carries a non-zero flag so that it
    // can be closed.
    int direction = pOutKey->bFlag;
    int rc = TSE_KeyToSKFSessionKey(m_pEngine, pkey, nKeyLen, pOutKey);
    if (rc != TSE_OK) {
        TvnWriteLog(V4LOG_ERROR, "KeyToSKFSessionKey TSE_KeyToSKFSessionKey failed!");
        return rc;
    }
    pOutKey->bFlag = direction ? direction : kSessionKeyDecrypt;
    return 0;
}

int CEngineTcUtility::CloseSessionKey(QG_SessionKey* pSessionKey)
{
    if (!pSessionKey || pSessionKey->bFlag == 0) {
        TvnWriteLog(V4LOG_ERROR, "CloseSessionKey error, invalid parameter!");
        return -1;
    }
    if (!m_pEngine || !IsLogined()) return -1;
    if (TSE_FreeSKFSessionKey(m_pEngine, pSessionKey) != TSE_OK)
        TvnWriteLog(V4LOG_ERROR, "FreeSKFSessionKey TSE_FreeSKFSessionKey failed!");
    return 0;
}
