// The one login that waits for the user's SMS code: the login handler
// claims the place when its gateway asks for the code, command 104 takes it
// to hand the code over or give the login up, and a deadline thread ends a
// login that got no code in time.
#ifndef UISMSCODEWAIT_H
#define UISMSCODEWAIT_H

#include "IAuthServer.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class CUILoginCMDHandler;

class CUISmsCodeWait {
public:
    struct Waiting {
        CAuthServerRef server;
        std::shared_ptr<CUILoginCMDHandler> login;
    };

    static CUISmsCodeWait* Instance();

    // false when another login waits already.
    bool Claim(IAuthServer* server, const std::shared_ptr<CUILoginCMDHandler>& login);
    // Takes the waiting login away; false when none waits.
    bool Take(Waiting* out);
    // The waiting login, left in its place; false when none waits.
    bool Peek(Waiting* out);
    // Asks the gateway of a waiting login to send its code: the interval
    // number, or a negative result with its text in text (len bytes).
    static int RequestCode(Waiting& w, char* text, int len);
    // Submits the code of a taken login, or ends it with code and text;
    // the login answers on its handler's connection either way.
    static int Submit(Waiting& w, const char* code, int len);
    static int End(Waiting& w, int code, const char* text);

    // How long a login waits for its code (180 s); tests shorten it.
    void SetWaitLimit(std::chrono::milliseconds limit);

private:
    CUISmsCodeWait() = default;
    void Run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bWaiting = false;
    Waiting m_waiting;
    std::chrono::steady_clock::time_point m_deadline;
    std::chrono::milliseconds m_limit{180000};
    std::thread m_thread;
};

#endif
