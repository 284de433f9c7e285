// Keeps a write on a socket whose peer has gone from raising SIGPIPE on the
// calling thread (the TLS layer writes without MSG_NOSIGNAL, and the service
// treats SIGPIPE as a crash): the signal is blocked for the scope and a
// SIGPIPE it caused is consumed before the old mask returns.
#ifndef CLIENTCONN_SIGPIPEGUARD_H
#define CLIENTCONN_SIGPIPEGUARD_H

#include <signal.h>
#include <time.h>

class CSigPipeGuard {
public:
    CSigPipeGuard()
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_hadPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    }
    ~CSigPipeGuard()
    {
        if (!m_hadPending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec none{0, 0};
                sigtimedwait(&m_set, nullptr, &none);
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    CSigPipeGuard(const CSigPipeGuard&) = delete;
    CSigPipeGuard& operator=(const CSigPipeGuard&) = delete;

private:
    sigset_t m_set;
    sigset_t m_old;
    bool m_hadPending = false;
};

#endif
