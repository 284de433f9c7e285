/*
 * Installs a table of two functions as the identity library for as long as the object lives. The
 * functions are static and find the object through one global pointer, so only one such object may
 * exist at a time. Each request is recorded, held if a test asked for that, and then answered from
 * the scripted replies. One lock guards the replies, the requests and the hold flags, as tests
 * send from several threads.
 */
#include "UasTestDouble.h"

#include <CJsonObject.hpp>

#include <cstdlib>
#include <cstring>

namespace uastest {
namespace {

CUasLibraryDouble* g_double = nullptr;
const char* const kDefaultReply = R"({"errcode":0,"errMsg":"ok","authResult":{}})";

}  // namespace

CUasLibraryDouble::CUasLibraryDouble() : m_lib{&CUasLibraryDouble::Request, &CUasLibraryDouble::Free, nullptr}
{
    g_double = this;
    SetUasLibrary(&m_lib);
}

CUasLibraryDouble::~CUasLibraryDouble()
{
    SetUasLibrary(nullptr);
    g_double = nullptr;
}

void CUasLibraryDouble::Reply(const std::string& authType, const std::string& reply)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_replies[authType] = reply;
}

std::vector<std::string> CUasLibraryDouble::Requests()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
}

void CUasLibraryDouble::ClearRequests()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_requests.clear();
}

// Clears the flags of an earlier hold too; a leftover release would let the next request straight
// through.
void CUasLibraryDouble::HoldNext()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_holdNext = true;
    m_held = false;
    m_released = false;
}

void CUasLibraryDouble::WaitHeld()
{
    std::unique_lock<std::mutex> g(m_lock);
    m_cv.wait(g, [this] { return m_held; });
}

void CUasLibraryDouble::Release()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_released = true;
    m_cv.notify_all();
}

int CUasLibraryDouble::Request(const char* json, char** result)
{
    CUasLibraryDouble* self = g_double;
    neb::CJsonObject request;
    std::string authType;
    if (request.Parse(json)) request.Get("authType", authType);
    std::unique_lock<std::mutex> g(self->m_lock);
    // Recorded before the hold, so a test can see a request that is still waiting.
    self->m_requests.push_back(json);
    if (self->m_holdNext) {
        self->m_holdNext = false;
        self->m_held = true;
        self->m_cv.notify_all();
        // The wait gives up the lock, so Release and the other calls can still get in.
        self->m_cv.wait(g, [self] { return self->m_released; });
    }
    auto it = self->m_replies.find(authType);
    std::string reply = it != self->m_replies.end() ? it->second : kDefaultReply;
    if (reply == "<none>") {
        *result = nullptr;
        return -1;
    }
    *result = strdup(reply.c_str());
    neb::CJsonObject parsed;
    int32 code = 0;
    if (parsed.Parse(reply)) parsed.Get("errcode", code);
    // Returns the reply's own code, or 0 if it has none. The text is a strdup copy, which Free
    // gives back with free.
    return code;
}

int CUasLibraryDouble::Free(void* p)
{
    free(p);
    return 0;
}

}  // namespace uastest
