// The IKE driver's life cycle: the singleton, the library's start-up in its
// order (certificates, ike.cfg, engine and key loaders, log, debug file,
// module, send socket, writable event, status pair) and its stop.
#include "IkeMgr.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <errno.h>
#include <ep_event.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "BaseConfigStorage.h"
#include "EngineTcUtility.h"
#include "IPSecAuthServer.h"
#include "IkeCallbacks.h"
#include "IkeModuleCalls.h"
#include "IpsecConfigStorage.h"
#include "LockGuard.h"
#include "v4_error.h"

namespace {

// Published with release order after the constructor has run and read with acquire order in
// Inst(), so a thread that sees the pointer also sees the finished object.
std::atomic<IkeMgr*> s_instance{nullptr};

int EngineCert(int type, char* buf, int* len) { return CEngineTcUtility::Instance()->GetCert(type, buf, len); }

bool ShareLibrarySocket() { return CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunnelSocketShare; }

}  // namespace

// Hands out the static itself by reference, so assigning to the result replaces the reader for
// every later SaveCert call. Until then the engine's GetCert answers.
IkeCertReader& IkeCertSource()
{
    static IkeCertReader reader = EngineCert;
    return reader;
}

IkeMgr* IkeMgr::Inst()
{
    IkeMgr* p = s_instance.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    static CMyMutex lock;
    V4Lock_Guard g(lock);
    // Looked at again under the lock: another thread may have built the object between the first
    // load and the lock. Relaxed order is enough here because the lock already orders the two
    // threads.
    p = s_instance.load(std::memory_order_relaxed);
    if (p == nullptr) {
        p = new IkeMgr();
        s_instance.store(p, std::memory_order_release);
    }
    return p;
}

IkeMgr::IkeMgr()
    : mUdpSck(-1),
      mIkeState(IKE_SV_NONE),
      mSendBlockFlag(IKE_SEND_OPEN),
      m_StatusNotifyEvent(nullptr),
      m_ikeTunnelEvent(nullptr)
{
    m_szIkeConfPath[0] = '\0';
    memset(&m_stIkeCallback, 0, sizeof(m_stIkeCallback));
    mIkeStateMutex.Name("IkeMgr::IkeStateLocker");
    // A negative descriptor means no pair yet; OpenSendPath tests m_notify_fd[0] for that before
    // it makes one.
    m_notify_fd[0] = m_notify_fd[1] = -1;
}

IkeMgr::~IkeMgr()
{
    CloseIkeTunnelEvent();
    for (int& fd : m_notify_fd) {
        if (fd > 0) close(fd);
        fd = -1;
    }
    deLayMsg.Clean();
}

// Starts the library once. Any state above IKE_SV_INITING counts as started, and the call then
// only adds the server's configuration to the running library. A null server is an error (-1) only
// while the library still has to be started; afterwards AddRunningIkeConf answers it with 0.
int IkeMgr::Init(IAuthServer* server)
{
    TvnWriteLog(V4LOG_INFO, "IPSec ike mgr init start call.");
    if (mIkeState > IKE_SV_INITING) {
        TvnWriteLog(V4LOG_INFO, "IPSec ike mgr inited, lock before.");
        int ret = AddRunningIkeConf(server);
        TvnWriteLog(V4LOG_INFO, "IPSec ike mgr init end, nRet:%d ===", ret);
        return ret;
    }
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IPSec ike mgr init IAuthServer is null.");
        return -1;
    }
    V4Lock_Guard g(mIkeStateMutex);
    int ret = 0;
    // Checked again because a second login may have waited on the mutex while the first one
    // started the library. AddRunningIkeConf takes mIkeStateMutex once more on this thread, so
    // this branch needs a mutex that its holder may lock again.
    if (mIkeState > IKE_SV_INITING) {
        TvnWriteLog(V4LOG_INFO, "IPSec ike mgr inited, lock after.");
        ret = AddRunningIkeConf(server);
    } else {
        // The callback table has to be filled before InitIke, which passes its address to
        // _ike_module_init.
        FillIkeCallbacks(m_stIkeCallback, CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bEnableTerminalId);
        EmptyTables();
        mSendBlockFlag = IKE_SEND_OPEN;
        mUdpSck = -1;
        mIkeState = IKE_SV_INITING;
        m_StatusNotifyEvent = nullptr;
        // The file name is appended directly, so the directory must come with its trailing
        // separator.
        snprintf(m_szIkeConfPath, sizeof(m_szIkeConfPath), "%sike.cfg", GetCfgDirPath());
        ret = InitIke(server);
        if (ret != 0) {
            // Back to IKE_SV_NONE, so that the next Init tries the whole start again and Release
            // finds nothing to stop.
            mIkeState = IKE_SV_NONE;
            TvnWriteLog(V4LOG_INFO, "IPSec InitIke fail.");
        } else {
            mIkeState = IKE_SV_INITED;
        }
    }
    TvnWriteLog(V4LOG_INFO, "IPSec ike mgr init end, nRet:%d ===", ret);
    return ret;
}

int IkeMgr::AddRunningIkeConf(IAuthServer* server)
{
    // The file is read at the library's start; a manually configured
    // gateway that logs in later has its blocks written and read now, or
    // the library would not know its tunnels.
    std::shared_ptr<IPSecConfInfo> settings = CIpsecConfigStorage::Instance()->GetIPSecManualConf();
    if (server == nullptr || !settings || settings->nModeConf != 0) return 0;
    V4Lock_Guard g(mIkeStateMutex);
    int ret = SetIkeConf(server);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "IPSec ike mgr set ike conf fail, nRet: %d", ret);
        return ret;
    }
    // The parse comes after SetIkeConf has succeeded, since the library reads the blocks from the
    // file and not from memory.
    if (IkeModule().parse_cfg() != 0) {
        TvnWriteLog(V4LOG_ERROR, "IPSec running ike module refused %s", m_szIkeConfPath);
        return V4_E_IPSEC_LOAD_IKE_CONF_ERROR;
    }
    return 0;
}

// The first lock is released before the second is taken, so the two table locks are never held
// together here. An SA or policy that someone else still references outlives the clearing; the
// others are destroyed while their table's lock is held.
void IkeMgr::EmptyTables()
{
    {
        V4Lock_Guard g(mSaMapSpiLock);
        mSaMapSpi.clear();
    }
    V4Lock_Guard g(mSpMapKeyLock);
    mSpMapKey.clear();
}

// Returns 0 or the code of the first step that failed. Until _ike_module_init has succeeded a
// failure simply returns; after it, the library has to be finalised before returning. The
// certificates and ike.cfg are written first, because the configuration path is handed to the
// library at its init.
int IkeMgr::InitIke(IAuthServer* server)
{
    std::shared_ptr<IPSecConfInfo> settings = CIpsecConfigStorage::Instance()->GetIPSecManualConf();
    if (!settings) {
        TvnWriteLog(V4LOG_ERROR, "IPSec ike init failed ike conf is empty!, nRet: %d", V4_E_INNER_DATA_ERROR);
        return V4_E_INNER_DATA_ERROR;
    }
    // A copy taken under the settings' lock: a configuration load may
    // rewrite the paths meanwhile.
    const _st_CertInfo paths = CBaseConfigStorage::Instance()->CertInfoCopy();
    TvnWriteLog(V4LOG_DEBUG,
                "IPSec cert path: \r\nszRootCertPath:%s\r\nszEncCertPath:%s\r\nszSignCertPath:%s\r\nszEncPriKeyPath:%s"
                "\r\nszSignPrikeyPath:%s",
                paths.szRootCertPath, paths.szEncCertPath, paths.szSignCertPath, paths.szEncPriKeyPath,
                paths.szSignPrikeyPath);
    if (SaveCert(paths.szEncCertPath, 0) != 0) {
        TvnWriteLog(V4LOG_ERROR, "IPSec ike mgr init cert fail, nRet: %d", V4_E_IPSEC_SAVE_ENC_CERT_FAIL);
        return V4_E_IPSEC_SAVE_ENC_CERT_FAIL;
    }
    if (SaveCert(paths.szSignCertPath, 1) != 0) {
        TvnWriteLog(V4LOG_ERROR, "IPSec ike mgr init cert fail, nRet: %d", V4_E_IPSEC_SAVE_SIGN_CERT_FAIL);
        return V4_E_IPSEC_SAVE_SIGN_CERT_FAIL;
    }
    int ret = SetIkeConf(server);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "IPSec ike mgr set ike conf fail, nRet: %d", ret);
        return ret;
    }
    TvnWriteLog(V4LOG_DEBUG, "IPSec set ike conf end.");
    static char keyArg[] = "edue gtzfeep";
    _ike_module_set_openssl_engine_ex(CEngineTcUtility::Instance()->GetEngine(), on_custom_load_public_key,
                                      on_custom_load_private_key, keyArg);
    // The gateway's certificate chain is always verified.
    _ike_module_enable_cert_verify(1);
    TvnWriteLog(V4LOG_DEBUG, "IPSec set cert flag end.");
    _ike_module_set_log_callback(on_custom_log);
    int level = CIpsecConfigStorage::Instance()->GetIkeComConf().iIkeLogLevel;
    // A level of 0 or below leaves the debug file off. The result of _ike_module_debug is only
    // logged, so a failure there does not stop the start.
    if (level > 0) {
        char path[256];
        snprintf(path, sizeof(path), "%sike.log.txt", GetLogDirPath());
        int rc = _ike_module_debug(1, level, path);
        TvnWriteLog(V4LOG_INFO, "_ike_module_debug call, nRet:%d, level:%d, logpath: %s", rc, level, path);
    }
    TvnWriteLog(V4LOG_DEBUG, "IPSec ike module init start!---");
    ret = _ike_module_init(m_szIkeConfPath, &m_stIkeCallback);
    if (ret == -1) {
        TvnWriteLog(V4LOG_ERROR, "ike module init fail, nRet:%d, check the file:ike.conf!", ret);
        return V4_E_IPSEC_INIT_IKE_ERROR;
    }
    ret = OpenSendPath();
    if (ret != 0) {
        // The driver reports no library: the library must not keep running.
        _ike_module_final();
        return ret;
    }
    TvnWriteLog(V4LOG_DEBUG, "IPSec ike module init end!===");
    return 0;
}

int IkeMgr::OpenSendPath()
{
    // Cleared because the failure branch below decides by errno, and a value left by some earlier
    // call would look like an error of this one.
    errno = 0;
    int sck = ShareLibrarySocket() ? _ike_module_get_nat_socket() : socket(AF_INET, SOCK_DGRAM, 0);
    // Saved at once, as the logging calls may change errno.
    int err = errno;
    if (sck > 0) {
        mUdpSck = sck;
        TvnWriteLog(V4LOG_DEBUG, "IkeMgr ike_module_get_nat_socket() called, upd sck:%d, old", sck);
    } else {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr create socket failed! sck:%d, errno[%d]:%s", sck, err, strerror(err));
        // Without a socket but with errno still 0, the start goes on and mUdpSck keeps the -1 that
        // Init gave it; only a real errno makes the start fail.
        if (err != 0) {
            TvnWriteLog(V4LOG_ERROR, "IPSec UpdateNatSocket fail!");
            return V4_E_IPSEC_INIT_IKE_ERROR;
        }
    }
    InitIkeTunnelEvent();
    // A pair still open from an earlier start is used again. A missing pair is logged but does not
    // fail the start.
    if (m_notify_fd[0] < 0) init_status_notify_sock();
    if (m_notify_fd[1] > 0)
        create_status_notify_event();
    else
        TvnWriteLog(V4LOG_ERROR, "IKE notify socket is uninited");
    return 0;
}

int IkeMgr::SaveCert(const char* path, int nType)
{
    TvnWriteLog(V4LOG_DEBUG, "IPSec ike mgr save cert start---");
    static const int kRoom = 10240;
    std::unique_ptr<char[]> cert(new char[kRoom]);
    int len = kRoom;
    // The reader gets the buffer's room in len and returns the certificate's size in it. A size
    // outside 0 to 10240 is refused, so fwrite below cannot read past the buffer: 10241 fails,
    // 10240 passes.
    if (IkeCertSource()(nType, cert.get(), &len) != 0 || len < 0 || len > kRoom) {
        TvnWriteLog(V4LOG_ERROR, "GetCert() fail, nType:%d!!!", nType);
        return -1;
    }
    // Opening truncates the file, so the former certificate is gone even when the write then
    // fails.
    FILE* f = path != nullptr ? fopen(path, "w+") : nullptr;
    if (f == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "fopen() fail, paht:%s!!!", path ? path : "");
        return -1;
    }
    size_t written = fwrite(cert.get(), 1, static_cast<size_t>(len), f);
    // Closed whether or not the write was complete. The result counts too, because buffered bytes
    // may reach the disk only here and a full disk may show up no earlier.
    int closed = fclose(f);
    return written == static_cast<size_t>(len) && closed == 0 ? 0 : -1;
}

// Writes both certificates without touching the library. It stops at the first failure, so the
// signing file stays as it was when the encryption one cannot be saved.
int IkeMgr::InitCert()
{
    const _st_CertInfo paths = CBaseConfigStorage::Instance()->CertInfoCopy();
    if (SaveCert(paths.szEncCertPath, 0) != 0) return V4_E_IPSEC_SAVE_ENC_CERT_FAIL;
    if (SaveCert(paths.szSignCertPath, 1) != 0) return V4_E_IPSEC_SAVE_SIGN_CERT_FAIL;
    return 0;
}

int IkeMgr::Release()
{
    if (mIkeState == IKE_SV_NONE) {
        TvnWriteLog(V4LOG_INFO, "IkeMgr release: ike has not been ininted");
        return 0;
    }
    TvnWriteLog(V4LOG_INFO, "IkeMgr release begin!");
    V4Lock_Guard g(mIkeStateMutex);
    // The library is stopped before the event, queue, tables and socket that serve it are taken
    // down.
    FinalIke();
    if (m_StatusNotifyEvent != nullptr) {
        ep_event_del(m_StatusNotifyEvent, m_notify_fd[1], 0);
        m_StatusNotifyEvent = nullptr;
    }
    StatusQueneRelease();
    CloseIkeTunnelEvent();
    EmptyTables();
    // A shared socket belongs to the library and is not closed here; only one that OpenSendPath
    // made itself is.
    if (!ShareLibrarySocket() && mUdpSck >= 0) close(mUdpSck);
    mUdpSck = -1;
    TvnWriteLog(V4LOG_INFO, "IkeMgr release end!");
    return 0;
}

// Stops only the library and resets the state, which lets a later Init start it anew. It takes no
// lock itself; Release calls it with mIkeStateMutex held.
int IkeMgr::FinalIke()
{
    TvnWriteLog(V4LOG_INFO, "IPSec FinalIke begin!");
    _ike_module_final();
    mIkeState = IKE_SV_NONE;
    TvnWriteLog(V4LOG_INFO, "IPSec FinalIke end!");
    return 0;
}

// Uses the SA table as the measure of use: with one SA left it only logs, with none it calls
// Release, which returns at once if the library was not started.
void IkeMgr::CheckFinalIke()
{
    size_t n = SaCount();
    if (n != 0) {
        TvnWriteLog(V4LOG_INFO, "IPSec Check ike ,sa map is not empty,have %d items", (int)n);
        return;
    }
    Release();
}
