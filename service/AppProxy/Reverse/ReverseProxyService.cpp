/*
 * Runs one loopback listener from socket to deletion. Listen opens the socket and Register puts it
 * on the event loop; from then on ThrdLocalSvr is called for each event, accepts connections and
 * posts their set-up to worker threads. Stop only asks for the removal: the object is deleted in
 * the callback when the loop reports EVENT_HUP, so a registered service must not be deleted by
 * anyone else.
 */
#include "ReverseProxyService.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <errno.h>
#include <unistd.h>

#include "LocalReverseProxy.h"
#include "ProxyAcceptCommand.h"
#include "ProxyWorkers.h"
#include "ReverseSvcMgr.h"
#include "ep_event.h"

namespace {

const char kProxyStars[] = "***************************************************";

// Accept failures that pass: the listener stays.
bool IsPassingAcceptError(int err)
{
    // These concern one connection or a shortage: ECONNABORTED is a client that left early, EMFILE
    // a process out of descriptors. An error outside the list, such as EBADF, ends the listener.
    switch (err) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

}  // namespace

// The owner is read from the member, not from the parameter, which is empty after the move. This
// works because pReversepolicy is declared before powner and so is initialised first.
CReverseProxyService::CReverseProxyService(std::shared_ptr<const LocalReverseProxyPolicy> policy, int port)
    : pReversepolicy(std::move(policy)),
      powner(pReversepolicy ? pReversepolicy->Owner() : nullptr),
      m_nReversePort(port)
{
}

std::string CReverseProxyService::Show() const { return "ReverseProxyServer " + std::to_string(m_nReversePort); }

int CReverseProxyService::Start()
{
    int r = Listen();
    return r < 0 ? r : Register();
}

int CReverseProxyService::Listen()
{
    if (m_nReversePort <= 0 || m_nReversePort > 65535) {
        TvnWriteLog(V4LOG_ERROR, "Accept port %d is invalid,Not set Reverse Proxy accept port!", m_nReversePort);
        return -1;
    }
    // Loopback only: the published application is for this desktop alone.
    int fd = ListenPort(m_nReversePort, 10, "127.0.0.1", 5);
    if (fd < 0) {
        TvnWriteLog(V4LOG_ERROR, "-----------------------------------");
        TvnWriteLog(V4LOG_ERROR, "ReverseProxyService listen %d failed", m_nReversePort);
        TvnWriteLog(V4LOG_ERROR, "-----------------------------------");
        return -2;
    }
    m_nServiceFD = fd;
    return fd;
}

int CReverseProxyService::Register()
{
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, m_nServiceFD, EventPoll::EVENT_READ | EventPoll::EVENT_ERROR | EventPoll::EVENT_LISTEN,
                    &ThrdLocalSvr, this);
    ev->setFlags(EP_FLAG_REPORT_CLEAN);
    // When the add fails no callback will ever come, so the event and the socket are released
    // here. m_pEvent stays null, which tells CReverseSvcMgr::Stop to delete the service itself.
    if (ep_event_add(ev, nullptr) != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s: no listen loop to serve it", Show().c_str());
        ep_event_free(ev);
        SocketClose(m_nServiceFD);
        m_nServiceFD = -1;
        return -3;
    }
    m_pEvent = ev;
    return 0;
}

int CReverseProxyService::Stop()
{
    if (m_pEvent != nullptr) {
        ep_event_del(m_pEvent, m_nServiceFD, 0);
        // Clearing it makes a second Stop do nothing. ThrdLocalSvr needs the manager's lock before
        // it deletes the service, so while CReverseSvcMgr::Stop holds that lock this write still
        // reaches a live object.
        m_pEvent = nullptr;
    }
    return 0;
}

int ThrdLocalSvr(ep_event_st* event, int socket, int events, void* arg)
{
    CReverseProxyService* service = static_cast<CReverseProxyService*>(arg);
    TvnWriteLog(V4LOG_DEBUG, "%s", kProxyStars);
    TvnWriteLog(V4LOG_DEBUG, "%s  listen socket %d  recv events %s(%d)", service->Show().c_str(), socket,
                StrEpEvent(events), events);
    TvnWriteLog(V4LOG_DEBUG, "%s", kProxyStars);
    if (events & EventPoll::EVENT_HUP) {
        // Unlisted before the delete, so the manager never walks over a freed pointer. If Stop has
        // already unlisted it, this call finds nothing and changes nothing.
        CReverseSvcMgr::Instance()->RemoveReverseProxy(service);
        delete service;
        return 0;
    }
    int conn = AcceptProxyConnection(socket, nullptr);
    if (conn >= 0) {
        // The set-up blocks (gateway channel, TLS, tunnel request): it runs on
        // the set-up threads so the listen loop goes on serving.
        CLocalReverseProxy* proxy = new CLocalReverseProxy(service, conn);
        CProxyWorkers::Instance()->Post([proxy] { proxy->DoProxy(); });
    } else if (conn < 0 && !IsPassingAcceptError(errno)) {
        TvnWriteLog(V4LOG_ERROR, "%s accept failed, errno %d: listener retired", service->Show().c_str(), errno);
        // Only the removal is requested here; the service is freed in the EVENT_HUP branch above.
        ep_event_del(event, socket, 0);
    }
    return 0;
}
