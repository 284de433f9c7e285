// A recording stand-in of the identity library for the identity-server
// tests: keeps every request text and answers the scripted reply of its
// "authType" (the default reply for the others; none with a null reply).
#ifndef UASMODULE_TESTS_UASTESTDOUBLE_H
#define UASMODULE_TESTS_UASTESTDOUBLE_H

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ServerLibraries.h"

namespace uastest {

class CUasLibraryDouble {
public:
    CUasLibraryDouble();
    ~CUasLibraryDouble();
    // The reply to requests of authType; "<none>" sends no reply text.
    void Reply(const std::string& authType, const std::string& reply);
    std::vector<std::string> Requests();
    void ClearRequests();
    // Makes the next request wait inside the library until Release.
    void HoldNext();
    void WaitHeld();
    void Release();

private:
    static int Request(const char* json, char** result);
    static int Free(void* p);
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::map<std::string, std::string> m_replies;
    std::vector<std::string> m_requests;
    bool m_holdNext = false;
    bool m_held = false;
    bool m_released = false;
    SServerLibrary m_lib;
};

}  // namespace uastest

#endif
