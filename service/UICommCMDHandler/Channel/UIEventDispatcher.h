// The push sender to the desktop program: one UDP datagram to 127.0.0.1 on
// the notification port per push, header {version 2, code, length} in host
// order, then the payload. Every push leaves from one socket bound at start
// to 127.0.0.1 on a port below 1024, so that the desktop program can drop
// datagrams that an unprivileged program forged; and a push goes only where
// every socket it would reach on the notification port is root's or the
// desktop user's, so that another local user cannot take the notifications
// (and a socket of theirs that would get none cannot stop them).
#ifndef UIEVENTDISPATCHER_H
#define UIEVENTDISPATCHER_H

#include <atomic>
#include <memory>
#include <mutex>

class CUICommDataCipher;

class CUIEventDispatcher {
public:
    // The largest payload: with the header it fills a 16384-byte datagram.
    static const int kMaxPayload = 16372;

    CUIEventDispatcher();
    ~CUIEventDispatcher();
    CUIEventDispatcher(const CUIEventDispatcher&) = delete;
    CUIEventDispatcher& operator=(const CUIEventDispatcher&) = delete;

    // 0 once handed to the socket layer (a failed send is only logged), -1
    // without a sending socket, -2 for a null payload or a length outside
    // 0..kMaxPayload, -3 withheld (no receiver, or one of another user).
    int SendMessage(int cmd, const char* data, int len);
    // The sending socket's port (host order), 0 without one.
    int SourcePort() const { return m_sourcePort; }

private:
    int Socket();
    bool ReceiverPermitted(int port);

    int protocol_ver_ = 2;
    CUICommDataCipher* pCipher_;
    std::mutex m_lock;
    int m_fd = -1;
    int m_sourcePort = 0;
    std::atomic<bool> m_withheldNoted{false};
};

typedef std::shared_ptr<CUIEventDispatcher> CUIEVENTDISPATCHERPTR;

#endif
