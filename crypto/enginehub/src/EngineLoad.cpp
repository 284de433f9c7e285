/*
 * Returns an engine by id, loading its library through OpenSSL's dynamic engine when the id is not
 * yet known. A known id returns at once, and esopath is then ignored. The caller owns the returned
 * reference.
 */
#include "HubCall.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>

extern "C" TSE_API ENGINE* TSE_EngineLoad(const char* esopath, const char* eid)
{
    if (!esopath || !eid) return nullptr;
    ENGINE* e = ENGINE_by_id(eid);
    if (e) return e;
    ERR_clear_error();  // the failed look-up is not the caller's error
    ENGINE_load_dynamic();
    OPENSSL_add_all_algorithms_noconf();
    e = ENGINE_by_id("dynamic");
    if (!e) return nullptr;
    bool ok = ENGINE_ctrl_cmd_string(e, "SO_PATH", esopath, 0) && ENGINE_ctrl_cmd_string(e, "ID", eid, 0);
    if (ok && !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
        const char* data = nullptr;
        int flags = 0;
        ERR_peek_error_line_data(nullptr, nullptr, &data, &flags);
        printf("error data %s\n", (data && (flags & ERR_TXT_STRING)) ? data : "");
        ok = false;
    }
    // ENGINE_add lists the engine, so the next call finds it by id.
    if (ok && ENGINE_add(e)) return e;
    ENGINE_free(e);
    return nullptr;
}
