#include "UIEventCommand.h"

#include "EventPoll.h"
#include "ListenerAccept.h"
#include "LoginQueue.h"
#include "UICallerLimits.h"
#include "UICMDHandlerFactory.h"
#include "UICommandBaseHandler.h"
#include "UICommandFrame.h"
#include "UICommandNames.h"
#include "UICommandPeer.h"
#include "UICommandService.h"
#include "UILoginCMDHandler.h"
#include "ep_event.h"
#include "ep_event_base.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const int kConnectionEvents = EventPoll::EVENT_READ | EventPoll::EVENT_ERROR | EventPoll::EVENT_PERSIST;  // 69

CLogBudget g_acceptNotes(30);
CLogBudget g_limitNotes(30);
// Which loop serves each connection, within a budget so that a flood of
// connections cannot flood the log.
CLogBudget g_connectionNotes(30);

// One accepted connection: its request as it arrives, the deadline for it,
// and whether a handler that answers later holds it.
struct CUICommandConnection {
    explicit CUICommandConnection(IUICommandHandlerSource* s) : source(s) {}
    IUICommandHandlerSource* source;
    ep_event_st* event = nullptr;
    ep_event_st* deadline = nullptr;
    CUICommandFrame frame;
    bool announced = false;
    bool noted = false;
    bool held = false;
    // Counted against its uid's share of the port until it ends.
    bool counted = false;
    uid_t uid = static_cast<uid_t>(-1);
};

void ReleaseShare(CUICommandConnection* c)
{
    if (c->counted) CUICallerLimits::Instance()->Release(c->uid);
    c->counted = false;
}

// The caller's uid from the addresses accept gave, else from the socket's.
bool CallerUid(int conn, const sockaddr_in& local, const sockaddr_storage& peer, uid_t* uid)
{
    if (local.sin_family == AF_INET && peer.ss_family == AF_INET)
        return LookupPeerUidOf(local, reinterpret_cast<const sockaddr_in&>(peer), uid) == 0;
    return LookupPeerUid(conn, uid) == 0;
}

// Whether the caller of conn may have one more connection now; its uid and
// share go to c.
bool TakeShare(CUICommandConnection* c, int conn, const sockaddr_in& local, const sockaddr_storage& peer)
{
    uid_t uid = static_cast<uid_t>(-1);
    const bool known = CallerUid(conn, local, peer, &uid);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (CUICallerLimits::Instance()->Admit(uid, known && IsPermittedUid(uid), now, &c->counted)) {
        c->uid = uid;
        return true;
    }
    unsigned long suppressed = 0;
    if (g_limitNotes.Take(&suppressed)) {
        TvnWriteLog(V4LOG_ERROR, "UI connection of uid %d refused: its share of the command port is used",
                    static_cast<int>(uid));
        if (suppressed != 0) TvnWriteLog(V4LOG_ERROR, "(%lu earlier refusals not logged)", suppressed);
    }
    return false;
}

bool Quiet(int code) { return code == 18 || code == 19; }

bool IsLogin(int code, const std::string& action)
{
    return code == 4 || (code == 99 && strcasecmp(action.c_str(), "TAC_UI_LOGIN") == 0);
}

// The requests that wait on an identity or certificate-pair server: the
// online certificate commands and the identity-server and certificate-pair
// actions.
bool IsServerRequest(int code, const std::string& action)
{
    if (code == 27 || code == 28) return true;
    return code == 99 &&
           (strncasecmp(action.c_str(), "TAC_UAS_", 8) == 0 || strncasecmp(action.c_str(), "CMS_", 4) == 0);
}

void NoteServingLoop(CUICommandConnection* c, ep_event_st* ev, int fd)
{
    if (c->noted) return;
    c->noted = true;
    ep_event_base* base = ev->get_event_base();
    unsigned long suppressed = 0;
    if (base == nullptr || !g_connectionNotes.Take(&suppressed)) return;
    TvnWriteLog(V4LOG_INFO, "UI connection %d served by %s", fd, base->getName());
    if (suppressed != 0) TvnWriteLog(V4LOG_INFO, "(%lu earlier connections not logged)", suppressed);
}

int Serve(CUICommandConnection* c, ep_event_st* ev, int fd);

void DropDeadline(CUICommandConnection* c)
{
    if (c->deadline != nullptr) ep_event_del(c->deadline, -1, 0);
    c->deadline = nullptr;
}

int OnRequestDeadline(ep_event_st*, int, int, void* arg)
{
    CUICommandConnection* c = static_cast<CUICommandConnection*>(arg);
    c->deadline = nullptr;  // the loop frees a one-shot timer after this call
    if (c->held) return 0;
    // A loop kept busy may see the time-out before the bytes that came in
    // time: a request that is whole is served, never closed.
    const int fd = c->event->iSock;
    if (!c->event->isDelete() && c->frame.ReadFrom(fd) == CUICommandFrame::FRAME_DONE) return Serve(c, c->event, fd);
    TvnWriteLog(V4LOG_INFO, "ThrdUICMDHandler request on fd %d not complete after %d s, closed",
                c->event->iSock, kUIRequestDeadlineSec);
    ep_event_del(c->event, c->event->iSock, 0);
    return 0;
}

// The deadline runs on the loop that serves the connection; it is added
// first so that it exists before anything can end the connection.
bool AddDeadline(CUICommandConnection* c, ep_event_base* base)
{
    ep_event_st* t = ep_event_new();
    ep_event_assign(t, -1, EventPoll::EVENT_TIMEOUT, OnRequestDeadline, c);
    timeval tv = {kUIRequestDeadlineSec, 0};
    ep_event_set_timeout(t, tv);
    if (ep_event_add(t, base) != 0) {
        ep_event_free(t);
        return false;
    }
    c->deadline = t;
    return true;
}

std::string ActionOf(unsigned char* body, int* len)
{
    std::string action;
    if (body == nullptr || *len <= 0) return action;
    std::vector<unsigned char> plain(CUICommandBaseHandler::kPlainRoom, 0);
    int plainLen = 0;
    if (CUICommandService::Instance()->DecData(body, *len, plain.data(), &plainLen) != 0 || plainLen < 0 ||
        plainLen >= CUICommandBaseHandler::kPlainRoom) {
        OPENSSL_cleanse(plain.data(), plain.size());
        *len = -1;
        return action;
    }
    memcpy(body, plain.data(), static_cast<size_t>(plainLen));
    body[plainLen] = 0;
    *len = plainLen;
    OPENSSL_cleanse(plain.data(), plain.size());
    neb::CJsonObject json;
    if (json.Parse(std::string(reinterpret_cast<char*>(body)))) json.Get("action", action);
    return action;
}

void Close(CUICommandConnection* c, ep_event_st* ev, int fd)
{
    c->frame.Clear();
    ep_event_del(ev, fd, 0);
}

int Serve(CUICommandConnection* c, ep_event_st* ev, int fd)
{
    int code = c->frame.Code();
    int len = c->frame.BodyLength();
    unsigned char* body = c->frame.Body();
    std::string action;
    CUICommandBaseHandler* h = nullptr;
    if (code == 99) {
        action = ActionOf(body, &len);
        if (len < 0) {
            TvnWriteLog(V4LOG_ERROR, "CUIJsonActionCMDHandler::DealUIRequest:Request Data Decrypt Fail!");
            Close(c, ev, fd);
            return 0;
        }
        // The action name is the caller's text: a few hundred bytes of it.
        TvnWriteLog(V4LOG_INFO, "UICMDHandlerFactory  new ui cmd handler for %.256s", action.c_str());
        h = c->source->MakeCommandHandlerByAction(action, fd);
    } else {
        h = c->source->MakeCommandHandler(code, fd);
    }
    if (h == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "UICMDService Make CMDHandler failed! CMD is:%s", StrUICommand(code).c_str());
        Close(c, ev, fd);
        return 0;
    }
    if (c->source->NeedsPermittedPeer(code, action)) {
        uid_t uid = static_cast<uid_t>(-1);
        if (!IsPermittedPeer(fd, &uid)) {
            TvnWriteLog(V4LOG_ERROR, "UICMDService refused cmd %s %.256s: caller uid %d not permitted%s",
                        StrUICommand(code).c_str(), action.c_str(), static_cast<int>(uid),
                        IsPermittedUid(uid) ? " (a connection of the service's own process)" : "");
            h->RefuseRequest(V4_E_CALLER_NOT_PERMITTED);
            delete h;
            Close(c, ev, fd);
            return 0;
        }
    }
    h->m_pctx = ev;
    const bool login = IsLogin(code, action);
    if (login || IsServerRequest(code, action)) {
        // Logins wait on their gateway, the others on their server: never on
        // this loop. Held before the request is queued: its answer may end
        // the connection at once.
        c->held = true;
        ep_event_base* base = ev->get_event_base();
        if (base != nullptr) base->cancel_events_direction(ev, EventPoll::EVENT_READ);
        std::string gateway;
        if (auto* handler = dynamic_cast<CUILoginCMDHandler*>(h)) gateway = handler->GatewayOf(body, len);
        CLoginQueue* queue = login ? CLoginQueue::Instance() : CLoginQueue::ServerRequests();
        int refused = queue->Submit(h, len > 0 ? body : nullptr, len, gateway);
        c->frame.Clear();
        if (refused == 0) return V4_E_WOULD_BOLCK;
        TvnWriteLog(V4LOG_ERROR, "UICMDService %s for [%s] refused: %s", login ? "login" : "server request",
                    gateway.c_str(), v4_err_desp(refused).c_str());
        h->RefuseRequest(refused);
        h->m_pctx = nullptr;
        delete h;
        ep_event_del(ev, fd, 0);
        return 0;
    }
    int ret = h->DealUIRequest(len > 0 ? body : nullptr, len);
    if (ret != 0 && ret != V4_E_WOULD_BOLCK)
        TvnWriteLog(V4LOG_ERROR, "UICMDService handle  cmd  %s request failed, nRet:%d", StrUICommand(code).c_str(),
                    ret);
    c->frame.Clear();
    if (ret == V4_E_WOULD_BOLCK) {
        // The handler owns the connection now: its readiness is ignored (a
        // second request or a close must not run this callback under it),
        // and it stays open until the handler lets go.
        c->held = true;
        ep_event_base* base = ev->get_event_base();
        if (base != nullptr) base->cancel_events_direction(ev, EventPoll::EVENT_READ);
        return V4_E_WOULD_BOLCK;
    }
    h->m_pctx = nullptr;
    delete h;
    // The end of the answer goes out with it, while the client is still awake
    // to take the answer; the loop closes the socket on its next turn. A
    // closing end that came later woke the client a second time.
    shutdown(fd, SHUT_WR);
    ep_event_del(ev, fd, 0);
    return 0;
}

// On the loop's own thread: the connection is registered at once and its
// request read; only a request still on its way gets a deadline (nothing
// else can end the connection before it is added: this thread runs it).
void ServeHere(CUICommandConnection* c, ep_event_st* ev, ep_event_base* base, int conn)
{
    if (ep_event_add(ev, base) != 0) {
        ReleaseShare(c);
        delete c;
        ep_event_free(ev);
        close(conn);
        return;
    }
    ThrdUICMDHandler(ev, conn, EventPoll::EVENT_READ, c);
    if (c->held || ev->isDelete() || AddDeadline(c, base)) return;
    TvnWriteLog(V4LOG_ERROR, "ThrdUICMDHandler no deadline for the request on fd %d, closed", conn);
    Close(c, ev, conn);
}

}  // namespace

int ThrdUICMDHandler(ep_event_st* ev, int fd, int what, void* arg)
{
    CUICommandConnection* c = static_cast<CUICommandConnection*>(arg);
    if (what == EventPoll::EVENT_HUP) {
        // The event is being cleaned up: the connection ends with it.
        if (c != nullptr) {
            DropDeadline(c);
            ReleaseShare(c);
        }
        delete c;
        return 0;
    }
    if (fd < 0 || c == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "ThrdUICMDHandler  socket is invalid, cfg:%d!", fd);
        ep_event_del(ev, fd, 0);
        return 0;
    }
    if (c->held || ev->isDelete()) return c->held ? V4_E_WOULD_BOLCK : 0;
    NoteServingLoop(c, ev, fd);
    CUICommandFrame::Result r = c->frame.ReadFrom(fd);
    if (c->frame.HeaderDone() && !c->announced) {
        c->announced = true;
        if (!Quiet(c->frame.Code()))
            TvnWriteLog(V4LOG_INFO, "UICMDHandler Recv Cmd:%s, Version:%d, Len:%d",
                        StrUICommand(c->frame.Code()).c_str(), static_cast<int>(c->frame.Version()),
                        c->frame.Length());
    }
    switch (r) {
    case CUICommandFrame::FRAME_MORE:
        return 0;
    case CUICommandFrame::FRAME_DONE:
        DropDeadline(c);
        return Serve(c, ev, fd);
    case CUICommandFrame::FRAME_TOO_LONG:
        TvnWriteLog(V4LOG_ERROR, "UICMDService handle  cmd  %s length %d above %d refused",
                    StrUICommand(c->frame.Code()).c_str(), c->frame.Length(), CUICommandFrame::kMaxBody);
        break;
    default:
        if (!c->frame.HeaderDone())
            TvnWriteLog(V4LOG_DEBUG, "ThrdUICMDHandler  req comm header is invalid fd=%d  socket read return %d!", fd,
                        c->frame.LastRead());
        else
            TvnWriteLog(V4LOG_ERROR, "UICMDService handle  cmd  %s recv cmd parameter data failed!",
                        StrUICommand(c->frame.Code()).c_str());
        break;
    }
    Close(c, ev, fd);
    return 0;
}

CSharedListenSocket::~CSharedListenSocket()
{
    if (m_fd >= 0) close(m_fd);
}

CUIEventCommand::CUIEventCommand(long id, int fd, IUICommandHandlerSource* source)
    : CSocketCommand(id, fd), m_source(source != nullptr ? source : CUICMDHandlerFactory::Instance())
{
    LearnLocalAddress();
}

CUIEventCommand::CUIEventCommand(long id, std::shared_ptr<CSharedListenSocket> socket, IUICommandHandlerSource* source)
    : CSocketCommand(id, socket ? socket->Fd() : -1),
      m_source(source != nullptr ? source : CUICMDHandlerFactory::Instance()),
      m_shared(std::move(socket))
{
    LearnLocalAddress();
}

CUIEventCommand::~CUIEventCommand()
{
    // A shared socket is closed by the last of its handlers, not by each.
    if (m_shared) fd_ = -1;
}

void CUIEventCommand::LearnLocalAddress()
{
    const int fd = fd_;
    // Any connection may sit idle before its request: probes find a peer
    // that vanished without a reset. Accepted sockets inherit the listener's
    // keep-alive settings, which saves four calls per connection.
    if (fd >= 0 && SetConnectionKeepAlive(fd) != 0)
        TvnWriteLog(V4LOG_ERROR, "UI listen socket %d: keep-alive not set, errno %d", fd, errno);
    // A listener on every address gives connections different local ones:
    // those are asked of each connection.
    socklen_t len = sizeof(m_local);
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&m_local), &len) != 0 || m_local.sin_family != AF_INET ||
        m_local.sin_addr.s_addr == htonl(INADDR_ANY))
        m_local = sockaddr_in{};
}

void CUIEventCommand::readEventReceived()
{
    // Exhausted descriptors are backed off inside (the waiting client is shed).
    sockaddr_storage peer{};
    int conn = AcceptConnection(fd_, SOCK_NONBLOCK | SOCK_CLOEXEC, &peer);
    if (conn < 1) {
        int err = errno;
        unsigned long suppressed = 0;
        if (err != EAGAIN && g_acceptNotes.Take(&suppressed))
            TvnWriteLog(V4LOG_ERROR, "ui listen thread accept error ! workFD %d return %d", conn, err);
        if (conn == 0) close(conn);
        return;
    }
    CUICommandConnection* c = new CUICommandConnection(m_source);
    // Another local user's flood is shed here, before it holds anything.
    if (!TakeShare(c, conn, m_local, peer)) {
        delete c;
        close(conn);
        return;
    }
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, conn, kConnectionEvents, ThrdUICMDHandler, c);
    ev->setFlags(EP_FLAG_REPORT_CLEAN);
    c->event = ev;
    // A loop watching the shared socket serves what it accepts: no hand-off
    // to another thread, and the request is usually there already.
    ep_event_base* here = m_pevent != nullptr ? m_pevent->get_event_base() : nullptr;
    if (m_shared && here != nullptr && here->in_base_thread()) {
        ServeHere(c, ev, here, conn);
        return;
    }
    ep_event_base* base = EP_GetWorkPoll(kConnectionEvents);
    if (base == nullptr || !AddDeadline(c, base) || ep_event_add(ev, base) != 0) {
        DropDeadline(c);
        ReleaseShare(c);
        delete c;
        ep_event_free(ev);
        close(conn);
    }
}

void CUIEventCommand::errorEventReceived()
{
    TvnWriteLog(V4LOG_ERROR, "UIEventCommand socket error event received!");
}
