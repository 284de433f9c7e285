// Trace lines of gateway-session functions, section markers, the service's
// own OpenSSL error library, and whole-file helpers.
#ifndef TRACE_H
#define TRACE_H

#include "qgutil_file.h"
#include "ssl_base_err.h"

#include <cstdint>
#include <string>

class IAuthServer;

class CRuntimeTrace {
public:
    CRuntimeTrace(IAuthServer* server, const std::string& funName, int logLevel)
        : m_pServer(server), m_strFunName(funName), m_nLogLevel(logLevel)
    {
    }
    // Writes "<gateway> <function> begin!" or "... end!" at a debug or info level.
    void trace(bool begin);

    // How a gateway session describes itself in the log; the authentication
    // core installs it (IAuthServer::tostring). Without it the text is empty.
    typedef std::string (*DescribeFn)(IAuthServer* server);
    static void SetServerDescriber(DescribeFn fn);

private:
    IAuthServer* m_pServer;
    std::string m_strFunName;
    int m_nLogLevel;
};

// Marks a step of start-up or of a command; the time measurement is switched off.
class RecordRunTime {
public:
    explicit RecordRunTime(const std::string& name) : m_StartTime(0), m_EndTime(0), m_szSectionName(name) {}
    void Start() {}
    void End() {}

private:
    uint64_t m_StartTime;
    uint64_t m_EndTime;
    std::string m_szSectionName;
};

#endif
