/*
 * Logs the begin and end of a gateway session's functions, naming the session through a callback
 * kept in one atomic pointer.
 */
#include "Trace.h"

#include <TvnLog.h>

#include <openssl/err.h>

#include <atomic>

namespace {

std::atomic<CRuntimeTrace::DescribeFn> g_describe{nullptr};

}  // namespace

void CRuntimeTrace::SetServerDescriber(DescribeFn fn)
{
    g_describe.store(fn);
}

void CRuntimeTrace::trace(bool begin)
{
    // An empty function name or any other level writes nothing.
    if (m_strFunName.empty() || (m_nLogLevel != V4LOG_DEBUG && m_nLogLevel != V4LOG_INFO)) return;
    DescribeFn describe = g_describe.load();
    std::string server = (m_pServer && describe) ? describe(m_pServer) : std::string();
    TvnWriteLog(m_nLogLevel, begin ? "%s %s begin!" : "%s %s end!", server.c_str(), m_strFunName.c_str());
}
