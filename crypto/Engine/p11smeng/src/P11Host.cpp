/*
 * Binds to the host at run time through one dlsym helper. Function and logger lookups that succeed
 * are kept in statics, while failed ones are tried again at the next call, so callers must be
 * ready for null or false until the host has loaded what is needed.
 */
#include "P11Host.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace {

template <typename T>
T Lookup(const char* name)
{
    return reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

const SP11Functions* P11()
{
    static SP11Functions fns;
    static bool complete = false;
    if (!complete) {
        complete = true;
#define QG_P11_RESOLVE(name, params)                     \
    fns.name = Lookup<decltype(fns.name)>(#name);        \
    complete = complete && fns.name != nullptr;
        QG_P11_FUNCTIONS(QG_P11_RESOLVE)
#undef QG_P11_RESOLVE
    }
    return complete ? &fns : nullptr;
}

void P11Log(int level, const char* fmt, ...)
{
    using LogFn = void (*)(int, const char*, ...);
    static LogFn log = Lookup<LogFn>("TvnWriteLog");
    if (!log) log = Lookup<LogFn>("TvnWriteLog");
    if (!log) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    log(level, "%s", line);
}

bool HostEcbTexts(const char** oid, const char** sn, const char** ln)
{
    // dlsym yields the address of the host's pointer variable, so both that address and the
    // pointer stored there are checked.
    auto** o = Lookup<char**>("pEngineSymECB");
    auto** s = Lookup<char**>("pEngineSymECBSN");
    auto** l = Lookup<char**>("pEngineSymECBLN");
    if (!o || !s || !l || !*o || !*s || !*l) return false;
    *oid = *o;
    *sn = *s;
    *ln = *l;
    return true;
}
