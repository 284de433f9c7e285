/*
 * Drains the reading end of a base's wake-up pair and turns the first byte of each read into an
 * action. A 'c' makes the base work through its request queue, while an 'e' is just logged,
 * because the exit flag was set before the byte was sent. When the pair fails, the handler raises
 * a flag and the base replaces the pair on a later turn.
 */
#include "SockWorkNotifyCommand.h"

#include "ep_event_base.h"
#include "v4_util.h"

#include <TvnLog.h>

#include <cerrno>
#include <sys/socket.h>

namespace {
const char* const kStars57 = "*********************************************************";
}

CSockWorkNotifyCommand::CSockWorkNotifyCommand(long cuid, int sock, ep_event_base* base)
    : Command(cuid), iSock(sock), ep_base(base)
{
}

CSockWorkNotifyCommand::~CSockWorkNotifyCommand()
{
    TvnWriteLog(V4LOG_INFO, "%s", kStars57);
    TvnWriteLog(V4LOG_ERROR, "%s sock work notify destory!", ep_base ? ep_base->getName() : "unknown ep base");
    TvnWriteLog(V4LOG_INFO, "%s", kStars57);
}

void CSockWorkNotifyCommand::readEventReceived()
{
    for (;;) {
        char buf[128] = {0};
        ssize_t n = recv(iSock, buf, sizeof(buf), 0);
        if (n > 0) {
            // One byte is enough to look at, as a single 'c' drains the whole queue.
            if (buf[0] == 'c')
                HandleEventMessage();
            else if (buf[0] == 'e')
                HandleEixt();
            // A short read emptied the pair: no need to ask again.
            if (static_cast<size_t>(n) < sizeof(buf)) return;
            // Exactly 128 bytes may leave more behind, so read again until EAGAIN.
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // When n is 0 the peer has closed and errno is stale, so 0 is logged.
        int err = (n == 0) ? 0 : errno;
        TvnWriteLog(V4LOG_ERROR, "%s", kStars57);
        TvnWriteLog(V4LOG_ERROR, "%s sock notify command recv error %s(%d)", ep_base->getName(),
                    strerror_linux(err).c_str(), err);
        TvnWriteLog(V4LOG_ERROR, "%s", kStars57);
        ep_base->set_notifysock_reset_flag(true);
        return;
    }
}

void CSockWorkNotifyCommand::errorEventReceived()
{
    TvnWriteLog(V4LOG_ERROR, "%s", kStars57);
    TvnWriteLog(V4LOG_ERROR, "%s sock recv error event callback!", ep_base->getName());
    TvnWriteLog(V4LOG_ERROR, "%s", kStars57);
    ep_base->set_notifysock_reset_flag(true);
}

int CSockWorkNotifyCommand::HandleEventMessage()
{
    ep_base->handle_notify_messages();
    return 0;
}

int CSockWorkNotifyCommand::HandleEixt()
{
    TvnWriteLog(V4LOG_INFO, "eventloop base %s recv exit notify", ep_base->getName());
    return 0;
}
