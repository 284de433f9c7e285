/* An OpenSSL engine kept in a shared object, loaded for the key source, and
 * the locking callbacks that go with it. Releasing it releases that engine
 * only: OpenSSL's process-wide tables belong to the host as well. */
/* The engine calls are deprecated in OpenSSL 3 but still how hardware keys
 * arrive. */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ike_module.h"

#include "app_ike/crypto/cert/key.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_mem.h"
#include "pal/vkr_thread.h"
#include "trace/ike_debug.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <stdio.h>

/* Loads a hardware key engine from a shared object, hands it to the public-key code and supplies
   OpenSSL with mutexes and thread numbers. ike_module_engine_init first releases the engine held
   before, then loads through tvn_engine_load and sets up the callbacks and the lock table;
   ike_module_engine_final undoes this. The engine pointer and the lock table are process-wide and
   not guarded here, so init and final must not run at the same time. */
#define IKE_MODULE_ENGINE_PATH "/usr/local/openssl-1.0.1e/lib/libTVNVarnoltEngine.so"
#define IKE_MODULE_ENGINE_ID "HWEngine"

/* Null while no engine is held, which is how ike_module_engine_final knows there is nothing to
   release. */
static ENGINE* s_p_engine;
/* One mutex for each OpenSSL lock type, indexed by the type number; null while there is no table. */
static vkr_mutex_t** s_pp_locks;
static int s_lock_count;

/* Peeks at the newest error instead of taking it, so the queue stays intact for later printing.
   The result is never null and can go straight to a %s. */
static const char* ike_module_openssl_reason(void)
{
    const char* p_reason = ERR_reason_error_string(ERR_peek_last_error());
    return p_reason != NULL ? p_reason : "";
}

/* On success the caller holds two references, a structural one from ENGINE_by_id and a functional
   one from ENGINE_init, and the engine is in OpenSSL's list. The negative codes are only printed;
   the caller just sees null. */
void* tvn_engine_load(const char* pszSOPath, const char* pszEID)
{
    int ret = 1;
    ENGINE* p_engine = NULL;
    if (pszSOPath == NULL || pszEID == NULL) {
        ret = -1;
    } else if ((p_engine = ENGINE_by_id(pszEID)) != NULL) {
        /* An engine with this id is already registered, so loading is refused. The lookup took a
           reference that must be dropped, and the pointer is cleared so that the common cleanup
           does not free it again. */
        ENGINE_free(p_engine);
        p_engine = NULL;
        ret = -2;
    } else {
        /* The lookup that just failed left an error in the queue; clearing it keeps it out of the
           reasons reported for this load. */
        ERR_clear_error();
        ENGINE_load_dynamic();
        OPENSSL_add_all_algorithms_noconf();
        p_engine = ENGINE_by_id("dynamic");
        if (p_engine == NULL) {
            printf("get dynamic engine failed.");
            /* The path and id must be set before LOAD, which uses them to open the library and
               turn this dynamic engine into the requested one. */
            ret = -3;
        } else if (ENGINE_ctrl_cmd_string(p_engine, "SO_PATH", pszSOPath, 0) != 1 ||
                   ENGINE_ctrl_cmd_string(p_engine, "ID", pszEID, 0) != 1) {
            printf("SO_PATH or ID err: %s\n", ike_module_openssl_reason());
            ret = -4;
        } else if (ENGINE_ctrl_cmd_string(p_engine, "LOAD", NULL, 0) != 1) {
            printf("LOAD err: %s\n", ike_module_openssl_reason());
            ret = -5;
        } else if (ENGINE_init(p_engine) == 0) {
            printf("engine init failed.");
            ret = -6;
        } else if (ENGINE_add(p_engine) != 1) {
            printf("add engine failed.");
            /* Gives back only the reference taken by ENGINE_init; the one from ENGINE_by_id is
               freed in the common cleanup. */
            ENGINE_finish(p_engine);
            ret = -7;
        }
    }
    if (ret != 1) {
        printf("tvn_engine_load(): nRet = %d\n", ret);
        if (p_engine != NULL) {
            ENGINE_free(p_engine);
        }
        return NULL;
    }
    return p_engine;
}

/* Shifts the thread's own id by one, so an id of 0 is reported as 1. */
unsigned long threadid_function(void)
{
    return (unsigned long)vkr_thread_selfid() + 1UL;
}

void openssl_threadid_function(void* p_id)
{
    (void)p_id;
    /* OpenSSL 3 defines this macro as empty, which would leave p_id unused without the cast above. */
    CRYPTO_THREADID_set_numeric((CRYPTO_THREADID*)p_id, threadid_function());
}

void openssl_locking_function(int mode, int type, const char* file, int line)
{
    (void)file;
    (void)line;
    /* A call without a table, or with a type outside 0 to s_lock_count - 1, returns without
       touching a mutex. */
    if (s_pp_locks == NULL || type < 0 || type >= s_lock_count) {
        return;
    }
    if (mode & CRYPTO_LOCK) {
        vkr_mutex_take(s_pp_locks[type], -1);
    } else {
        vkr_mutex_give(s_pp_locks[type]);
    }
}

/* Skips entries whose mutex could not be created and resets pointer and count, so a second call
   does nothing. */
static void ike_module_locks_free(void)
{
    if (s_pp_locks == NULL) {
        return;
    }
    for (int i = 0; i < s_lock_count; i++) {
        if (s_pp_locks[i] != NULL) {
            vkr_mutex_delete(s_pp_locks[i]);
        }
    }
    vkr_free(s_pp_locks);
    s_pp_locks = NULL;
    s_lock_count = 0;
}

void* ike_module_common_openssl_engine_new(char* p_engine_path, char* p_engine_id)
{
    /* Loaded before the engine so that a failure can be reported as text and not just as a number. */
    ERR_load_ERR_strings();
    ERR_load_crypto_strings();
    ENGINE* p_engine = tvn_engine_load(p_engine_path, p_engine_id);
    if (p_engine == NULL) {
        ERR_print_errors_fp(stdout);
        IKE_TRACE(MODULE_ENC, LEVEL_ERROR, "tvn_engine_load failed: %s", ike_module_openssl_reason());
        return NULL;
    }
    CRYPTO_set_locking_callback(openssl_locking_function);
    (void)CRYPTO_THREADID_set_callback(openssl_threadid_function);
    s_lock_count = CRYPTO_num_locks();
    s_pp_locks = vkr_calloc((vkr_size_t)s_lock_count, sizeof(*s_pp_locks));
    for (int i = 0; s_pp_locks != NULL && i < s_lock_count; i++) {
        s_pp_locks[i] = vkr_mutex_new();
    }
    return p_engine;
}

void ike_module_common_openssl_engine_delete(void* p_engine)
{
    if (p_engine == NULL) {
        return;
    }
    /* The callbacks go first, because the locking function uses the table freed next. */
    CRYPTO_set_locking_callback(NULL);
    (void)CRYPTO_THREADID_set_callback(NULL);
    ike_module_locks_free();
    /* this engine only: the host's engines, configuration modules and
     * error strings stay loaded */
    ENGINE_remove((ENGINE*)p_engine);
    /* Matches ENGINE_init in tvn_engine_load; ENGINE_free then drops the reference from
       ENGINE_by_id. */
    ENGINE_finish((ENGINE*)p_engine);
    ENGINE_free((ENGINE*)p_engine);
}

int ike_module_engine_init(char* p_engine_path, char* p_engine_id)
{
    /* The old engine must go first: while its id is registered, tvn_engine_load refuses to load
       the same id again. */
    ike_module_engine_final();
    /* Path and id fall back to their defaults separately, so a caller may pass just one of them. */
    s_p_engine = ike_module_common_openssl_engine_new(p_engine_path != NULL ? p_engine_path : IKE_MODULE_ENGINE_PATH,
                                                      p_engine_id != NULL ? p_engine_id : IKE_MODULE_ENGINE_ID);
    crypto_pubkey_set_callback(s_p_engine, NULL, NULL, NULL);
    return 0;
}

int ike_module_engine_final(void)
{
    if (s_p_engine == NULL) {
        return 0;
    }
    ike_module_common_openssl_engine_delete(s_p_engine);
    s_p_engine = NULL;
    crypto_pubkey_set_callback(NULL, NULL, NULL, NULL);
    return 0;
}
