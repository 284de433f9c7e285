// The IKE driver's life cycle (stand-in until it is built): the singleton,
// construction, a probe that finds no IKE server and a release that empties
// the tables and the status queue. The tables, the status queue and
// user-space ESP are the IPSec module's own.
#include "IkeMgr.h"

#include "LockGuard.h"
#include "ep_event.h"

#include <TvnLog.h>

IkeMgr* IkeMgr::Inst()
{
    static IkeMgr* self = new IkeMgr();
    return self;
}

IkeMgr::IkeMgr()
    : m_szIkeConfPath{0},
      m_pCertPathInfo(nullptr),
      m_stIkeCallback{},
      mUdpSck(-1),
      mIkeState(IKE_SV_NONE),
      mSendBlockFlag(IKE_SEND_OPEN),
      m_notify_fd{-1, -1},
      m_StatusNotifyEvent(nullptr),
      m_ikeTunnelEvent(nullptr)
{
    mIkeStateMutex.Name("IkeMgr::IkeStateLocker");
}

IkeMgr::~IkeMgr()
{
    close_status_notify_sock();
    deLayMsg.Clean();
}

int IkeMgr::DetectServer(const char* localIp, const char* remoteIp)
{
    if (remoteIp == nullptr) return -1;
    // Without the IKE library no server can answer.
    int ret = -1;
    TvnWriteLog(V4LOG_INFO, "IkeMgr::DetectServer ,local ip=%s, remote ip=%s, nRet = %d", localIp ? localIp : "",
                remoteIp, ret);
    return ret;
}

int IkeMgr::Release()
{
    if (mIkeState == IKE_SV_NONE) {
        TvnWriteLog(V4LOG_INFO, "IkeMgr release: ike has not been ininted");
        return 0;
    }
    mIkeState = IKE_SV_NONE;
    if (m_StatusNotifyEvent != nullptr) {
        ep_event_del(m_StatusNotifyEvent, 0, 0);
        m_StatusNotifyEvent = nullptr;
    }
    {
        V4Lock_Guard g(mStatusQueueMutex);
        mStatusQueue.clear();
    }
    RemoveSpAll();
    {
        V4Lock_Guard g(mSaMapSpiLock);
        mSaMapSpi.clear();
    }
    return 0;
}
