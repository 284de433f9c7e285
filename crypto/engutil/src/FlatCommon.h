// Shared steps of the flat function interface.
#ifndef QG_ENGUTIL_FLATCOMMON_H
#define QG_ENGUTIL_FLATCOMMON_H

#include <engutil/EngineTcUtility.h>

#include <TvnLog.h>

#include <climits>

namespace engutil {

inline CEngineTcUtility* Util() { return CEngineTcUtility::Instance(); }

// Logs "<function> invalid parameter" when the check failed.
inline bool Checked(bool ok, const char* function)
{
    if (!ok) TvnWriteLog(V4LOG_ERROR, "%s invalid parameter", function);
    return ok;
}

// The result, also kept as the last error code.
inline int Stored(int result)
{
    Util()->SetErrorCode(result);
    return result;
}

// A length for the int-based operations; -1 (refused there) when too long.
inline int IntLen(size_t len) { return len > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(len); }

}  // namespace engutil

#endif
