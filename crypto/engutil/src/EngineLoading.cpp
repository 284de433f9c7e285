// The singleton, loading, resetting and releasing the engine.
#include <engutil/EngineTcUtility.h>

#include "UtilCopy.h"

#include <TvnLog.h>

#include <openssl/engine.h>

#include <atomic>

using engutil::BoundedCopy;

// Written under the creation lock in Instance; the fast path there reads the atomic copy instead.
CEngineTcUtility* CEngineTcUtility::m_pThis = nullptr;

// The two log lines stand on either side of the wait, so a first line without its second shows a
// thread still waiting for the lock.
EngineUtilityLock_Guard::EngineUtilityLock_Guard(CMyMutex& lock) : mlock(lock)
{
    if (mlock.Named()) TvnWriteLog(V4LOG_DEBUG, "EngineUtilityLock_Guard try to acquire %s ownship", mlock.Name(nullptr));
    mlock.Lock();
    if (mlock.Named()) TvnWriteLog(V4LOG_DEBUG, "EngineUtilityLock_Guard gain %s ownship", mlock.Name(nullptr));
}

// Unlocks before logging, so the log call does not lengthen the locked stretch. Being a
// destructor, it also covers early returns such as those in LoginSequence.
EngineUtilityLock_Guard::~EngineUtilityLock_Guard()
{
    mlock.UnLock();
    if (mlock.Named()) TvnWriteLog(V4LOG_DEBUG, "Lock_Guard release %s ownship", mlock.Name(nullptr));
}

// Double-checked creation: the acquire load pairs with the release store, so a thread that sees
// the pointer also sees the finished object.
CEngineTcUtility* CEngineTcUtility::Instance()
{
    static CMyMutex creation;
    static std::atomic<CEngineTcUtility*> instance{nullptr};
    CEngineTcUtility* p = instance.load(std::memory_order_acquire);
    if (p) return p;
    creation.Lock();
    // Tested again under the lock, because two threads can both find the atomic empty; the second
    // to enter then finds the object already made.
    if (!m_pThis) m_pThis = new CEngineTcUtility();
    instance.store(m_pThis, std::memory_order_release);
    creation.UnLock();
    return m_pThis;
}

CEngineTcUtility::CEngineTcUtility()
    : m_pEngine(nullptr), m_bLogin(false), m_bLoadEngine(false), m_bSigPubKey(nullptr), m_pSignCert(nullptr),
      m_nSignCertLen(0), m_pEncCert(nullptr), m_nEncCertLen(0), m_asym_type(0), m_nErrorCode(0),
      m_nLoginReTryCount(0)
{
    memset(&m_EngineInfo, 0, sizeof(m_EngineInfo));
    // The empty strings left here make ResetEngine fail with V4_E_ENGINE_PARAM when no LoadEngine
    // call has supplied a file and id yet.
    memset(&m_TempEngineInfo, 0, sizeof(m_TempEngineInfo));
    memset(m_acPubKey, 0, sizeof(m_acPubKey));
    memset(m_szErrorInfo, 0, sizeof(m_szErrorInfo));
    memset(m_szEngineId, 0, sizeof(m_szEngineId));
}

CEngineTcUtility::~CEngineTcUtility()
{
    FreeCertCache();
    CleanCachedPubKey();
}

// The flag is kept apart from m_pEngine: it can be false while an engine is still held, and that
// makes ResetEngine go through LoadEngine again.
void CEngineTcUtility::UpdateEngineStatus(bool flag)
{
    m_bLoadEngine = flag;
    TvnWriteLog(V4LOG_INFO, "CEngineTcUtility::UpdateEngineStatus set status =%s", flag ? "true" : "false");
}

// Checks the description, then hands over to the path and id overload. Each failure, bad arguments
// included, also clears the loaded flag.
int CEngineTcUtility::LoadEngine(const ENGINE_INFO* pEngineInfo, bool force)
{
    int result;
    if (!pEngineInfo) {
        const char* file = "";
        int line = 0;
        // Peeking leaves the error in OpenSSL's queue for the caller.
        unsigned long err = ERR_peek_error_line(&file, &line);
        TvnWriteLog(V4LOG_ERROR, "local line %d, error:file = %s, line = %d, reason:%s", __LINE__, file, line,
                    ERR_reason_error_string(err) ? ERR_reason_error_string(err) : "");
        result = V4_E_ENGINE_PARAM;
    } else if (!pEngineInfo->szEngineFile[0] || !pEngineInfo->szEngineID[0]) {
        TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility::LoadEngine szEngineFile or szEngineID is null");
        result = V4_E_ENGINE_PARAM;
    } else {
        // Stored before the attempt so that ResetEngine can retry a load that failed; m_EngineInfo
        // changes only after success. When ResetEngine passes this very member, the line is a
        // harmless self-assignment.
        m_TempEngineInfo = *pEngineInfo;
        result = LoadEngine(pEngineInfo->szEngineFile, pEngineInfo->szEngineID, force);
        if (result == 0) m_EngineInfo = *pEngineInfo;
    }
    UpdateEngineStatus(result == 0);
    TvnWriteLog(result == 0 ? V4LOG_INFO : V4LOG_ERROR, "load engine %s %d", m_szEngineId, result);
    return result;
}

// Engines are told apart by id alone; the path is not compared. If the id matches the held engine,
// that engine is kept and at most the loaded flag is set again.
int CEngineTcUtility::LoadEngine(const char* pszEnginePath, const char* pszEngineID, bool force)
{
    TvnWriteLog(V4LOG_INFO, "Loadengine :szEngineFile = %s, szEngineID = %s", pszEnginePath ? pszEnginePath : "",
                pszEngineID ? pszEngineID : "");
    if (!pszEnginePath || !pszEngineID) return V4_E_ENGINE_PARAM;
    bool sameEngine = m_pEngine && strcmp(m_szEngineId, pszEngineID) == 0;
    // A loaded engine of another id is replaced, not kept as "loaded".
    if (!force && m_bLoadEngine && sameEngine) {
        TvnWriteLog(V4LOG_INFO, "LoadEngine : Engine has loaded!");
        return 0;
    }
    int result = 0;
    if (!sameEngine) {
        ENGINE* e = TSE_EngineLoad(pszEnginePath, pszEngineID);
        if (!e) {
            TvnWriteLog(V4LOG_ERROR, "Loadengine failed, szEngineFile = %s, szEngineID = %s", pszEnginePath,
                        pszEngineID);
            ERR_EngineTcUtility_error(ENGUTIL_F_LOADENGINE, ENGUTIL_R_LOAD_ENGINE_FAIL, __FILE__, __LINE__);
            result = V4_E_ENGINE_LOAD;
        } else {
            int rc = ENGINE_init(e);
            if (rc == 1) {
                // The old engine is released only once the new one has initialised, so a failed
                // replacement leaves m_pEngine and m_szEngineId as they were. Release clears the
                // id, so the new id and pointer must be stored after it.
                Release();
                BoundedCopy(m_szEngineId, sizeof(m_szEngineId), pszEngineID);
                m_pEngine = e;
            } else if (rc == ENGINE_ANSWER_SKF_LOAD_FAILED) {
                TvnWriteLog(V4LOG_ERROR, "ENGINE init failed! Load SKF library Failed");
                ENGINE_free(e);
                result = V4_E_ENGINE_SKF_LOAD;
            } else {
                char text[256];
                TvnWriteLog(V4LOG_ERROR, "ENGINE init failed! Error is:%s", engutil::NextErrorText(text, sizeof(text)));
                ENGINE_free(e);
                result = V4_E_ENGINE_INIT;
            }
        }
    }
    // Needed on success too, because Release has just cleared the flag.
    UpdateEngineStatus(result == 0);
    TvnWriteLog(result == 0 ? V4LOG_INFO : V4LOG_ERROR, "load engine %s %d", m_szEngineId, result);
    return result;
}

// Returns 0, a V4_E_* code from loading, or the engine's raw answer if the reset itself fails, so
// callers should test for nonzero rather than for one family of codes.
int CEngineTcUtility::ResetEngine()
{
    if (!m_bLoadEngine) {
        TvnWriteLog(V4LOG_INFO, "CEngineTcUtility::ResetEngine begin load engine");
        int rc = LoadEngine(&m_TempEngineInfo, false);
        if (rc != 0) {
            TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility::ResetEngine load engine failed, nRet=%d", rc);
            return rc;
        }
    }
    if (!m_pEngine) return 0;
    int rc = TSE_ResetEngine(m_pEngine);
    if (rc == 1) return 0;
    // With the flag cleared, the next ResetEngine calls LoadEngine first. The id still matches, so
    // that sets the flag again and the reset is retried on the same engine.
    if (rc == ENGINE_ANSWER_SKF_LOAD_FAILED) UpdateEngineStatus(false);
    TvnWriteLog(V4LOG_ERROR, "ResetEngine ResetEngine failed:error %d!", rc);
    return rc;
}

// May be called with no engine loaded. The stored descriptions are kept, so ResetEngine can load
// the same engine again afterwards.
int CEngineTcUtility::Release()
{
    if (m_pEngine) {
        // It stays in OpenSSL's engine list: an engine library unloaded
        // and loaded again in one process cannot bind a second time, so a
        // later load finds it by id and initialises it again.
        ENGINE_finish(m_pEngine);
        m_pEngine = nullptr;
        m_szEngineId[0] = '\0';
    }
    m_bLoadEngine = false;
    return 0;
}

// An exact, case-sensitive match on the engine's name, not on the id it was loaded by; a null name
// counts as no match.
bool CEngineTcUtility::IsSKFApiEngine()
{
    if (!m_pEngine) return false;
    const char* name = ENGINE_get_name(m_pEngine);
    TvnWriteLog(V4LOG_INFO, "current engine name=%s", name ? name : "");
    return name && (strcmp(name, "Tvn234SKFEngine") == 0 || strcmp(name, "TvnRsaSKFEngine") == 0);
}

// The text is handed over whole or not at all: ten bytes of text need a Len of at least 11,
// otherwise sError is left untouched. Read sError and not the return value, which is nullptr in
// every case.
const char* CEngineTcUtility::GetErrorDesp(char* sError, size_t Len)
{
    if (sError && strlen(m_szErrorInfo) < Len) BoundedCopy(sError, Len, m_szErrorInfo);
    return nullptr;
}
