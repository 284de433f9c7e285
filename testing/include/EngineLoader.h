// An engine library loaded by file and id through OpenSSL's dynamic loader,
// as an application loads it, and the login control every engine takes.
#ifndef QG_TESTING_ENGINELOADER_H
#define QG_TESTING_ENGINELOADER_H

#include <engine/TseCmd.h>

#include <openssl/engine.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstring>

namespace qgtest {

// Loaded, not initialised; null (the error queue printed) on failure.
inline ENGINE* LoadEngineByFile(const char* path, const char* id)
{
    ENGINE* e = ENGINE_by_id("dynamic");
    if (!e) return nullptr;
    if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", path, 0) || !ENGINE_ctrl_cmd_string(e, "ID", id, 0) ||
        !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
        ERR_print_errors_fp(stderr);
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

// Loaded and initialised; null on failure.
inline ENGINE* StartEngineByFile(const char* path, const char* id)
{
    ENGINE* e = LoadEngineByFile(path, id);
    if (e && ENGINE_init(e) != 1) {
        ERR_print_errors_fp(stderr);
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

// Finishes an initialised engine and drops the reference.
inline void StopEngine(ENGINE* e)
{
    if (!e) return;
    ENGINE_finish(e);
    ENGINE_free(e);
}

// The login control with the PIN's own length (a longer PIN is cut to the
// record, its length still told).
inline int EngineLogin(ENGINE* e, const char* pin)
{
    login_st rec{};
    size_t n = strlen(pin);
    memcpy(rec.pwd, pin, n < sizeof(rec.pwd) ? n : sizeof(rec.pwd));
    rec.nPwdLen = static_cast<int>(n);
    return ENGINE_ctrl(e, TSE_LOGIN, 0, &rec, nullptr);
}

}  // namespace qgtest

#endif
