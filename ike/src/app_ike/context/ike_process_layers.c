/* Whole start-up and shut-down: the runtime, then the service layers in a
 * fixed order. A failed step tears everything down again, so every layer's
 * shut-down accepts a layer that never started. */
#include "app_ike/context/ike_process.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/config/shunt.h"
#include "app_ike/crypto/cert/credentials.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/jobs/ike_conn_jobs.h"
#include "app_ike/modecfg/ike_mode_config.h"
#include "app_ike/phase2/ph2_start.h"
#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/network/ike_network.h"
#include "app_ike/sp/secpolicy.h"
#include "base/atomics.h"
#include "base/vchar.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <stddef.h>

/* Only crypto_init decides the outcome. The result of loading the plugins is dropped, so start-up
   goes on even when that load fails. */
static vkr_result_t ike_process_crypto_step(void)
{
    if (crypto_init() != 0) {
        return -1;
    }
    (void)crypto_load_plugins();
    return 0;
}

/* Registration comes before the init call and its result is ignored; the step succeeds or fails
   with ike_kernel_init_th alone. */
static vkr_result_t ike_process_kernel_th_step(void)
{
    (void)ike_kernel_if_register();
    return ike_kernel_init_th();
}

/* Clears what the kernel still holds before any new state is set up. It needs the kernel step
   before it in the table, and it reports success whatever the flushes return, so its table row has
   no trace text. */
static vkr_result_t ike_process_flush_step(void)
{
    (void)ike_kernel_flush_sas(PROTO_NONE);
    (void)ike_kernel_flush_sps();
    return 0;
}

/* The configuration path comes from the process object, which ike_process_init prepares through
   ike_process_runtime_init before the first step runs. */
static vkr_result_t ike_process_config_step(void)
{
    ike_process_t* p = ike_process_get();
    return ike_config_init(p->p_config_file) == 0 ? 0 : -1;
}

static vkr_result_t ike_process_spd_step(void)
{
    return spd_init() == 0 ? 0 : -1;
}

static vkr_result_t ike_process_shunt_step(void)
{
    return shunt_init() == 0 ? 0 : -1;
}

static vkr_result_t ike_process_seed_step(void)
{
    vchar_hash_seed();
    return 0;
}

/* The sockets, then their read events on the main loop. */
static vkr_result_t ike_process_network_step(void)
{
    if (ike_network_init() != 0) {
        return -1;
    }
    /* Without read events the sockets are of no use, so they are closed here at once. The teardown
       in ike_process_init then calls ike_network_final a second time, which that function has to
       tolerate. */
    if (ike_network_register_event() != 0) {
        ike_network_final();
        return -1;
    }
    return 0;
}

/* Both tables must exist before the handlers are installed, because the handlers work on
   connections. If only the child table fails, the first one is left for ike_process_final to
   release. */
static vkr_result_t ike_process_conn_table_step(void)
{
    if (ike_conn_mgr_init() != 0 || child_conn_mgr_init() != 0) {
        return -1;
    }
    /* a start request and a received message now become their jobs */
    ike_conn_jobs_install();
    /* the informational and transaction exchanges answer from now on */
    ike_info_install();
    ike_mode_config_install();
    /* established connections run quick mode for their tasks */
    ike_ph2_install();
    return 0;
}

static vkr_result_t ike_process_atomics_step(void)
{
    return atomics_init() == 0 ? 0 : -1;
}

/* One row of the start-up table. The host log is written only when p_text_chn is set, and then
   p_text_eng is used unchecked, so a row gives both texts or neither. */
typedef struct ike_process_step_st {
    vkr_result_t (*p_init)(void);
    const vkr_i8_t* p_trace;    /* trace on failure, or null */
    ike_ecode_e code;           /* host log code when texts are given */
    const vkr_i8_t* p_text_chn; /* host log texts, or null */
    const vkr_i8_t* p_text_eng;
} ike_process_step_t;

/* Row order is start order. A step may rely on the rows above it, so moving one means checking
   what it uses; the network, for example, opens only after configuration and credentials have
   loaded. */
static const ike_process_step_t s_ike_process_steps[] = {
    {ike_process_crypto_step, "crypto_init error", IKE_E_COMMON_ERROR, NULL, NULL},
    {ike_process_kernel_th_step, "kernel init error", IKE_E_COMMON_ERROR, NULL, NULL},
    {ike_process_flush_step, NULL, IKE_E_COMMON_ERROR, NULL, NULL},
    {ike_process_spd_step, "spd_init error", IKE_E_COMMON_ERROR, NULL, NULL},
    {ike_process_config_step, "ike_config_init error", IKE_E_CONFIG_INIT_FAIL, "配置模块初始化失败",
     "failed to initialize configuration module"},
    {ike_cred_init, "ike_cred_init error", IKE_E_READ_CERT_FAIL, "加载凭证信息或验证本端证书失败（CA、CERT、KEY）",
     "failed to load credentials (CERT, KEY)"},
    {ike_process_shunt_step, "shunt manager init error", IKE_E_COMMON_ERROR, NULL, NULL},
    {ike_kernel_init_bh, "kernel init error", IKE_E_COMMON_ERROR, NULL, NULL},
    {ike_process_network_step, "ike_network_init error", IKE_E_NETWORK_INIT_FAIL, "网络模块初始化失败",
     "failed to initialize network module"},
    {ike_process_seed_step, NULL, IKE_E_COMMON_ERROR, NULL, NULL},
    {ike_process_conn_table_step, "ike_conn_mgr_init error", IKE_E_COMMON_ERROR, NULL, NULL},
    {ike_process_atomics_step, "atomics_init error", IKE_E_COMMON_ERROR, NULL, NULL},
};

/* A null process counts as not graceful, the same as a process whose graceful flag is off. */
void ike_process_flush_connections(const ike_process_t* p_ike_process)
{
    /* read after both loop threads were joined */
    (void)ike_conn_mgr_flush(p_ike_process != NULL && p_ike_process->graceful ? VKR_TRUE : VKR_FALSE);
}

/* Serves both normal shut-down and a failed start. Results of the layers are ignored so that one
   failing layer cannot keep the later ones from being released. */
vkr_result_t ike_process_final(void)
{
    ike_process_t* p = ike_process_get();
    if (p == NULL) {
        return 0;
    }
    /* the connections go first: their deletion still counts and traces */
    ike_process_flush_connections(p);
    /* The exchange handlers are removed before the connection tables they work on are released. */
    ike_ph2_uninstall();
    ike_info_uninstall();
    ike_conn_mgr_final();
    child_conn_mgr_final();
    atomics_final();
    /* Read events go before the sockets, so the main loop does not watch a descriptor that is
       already closed. */
    ike_network_unregister_event();
    ike_network_final();
    spd_final();
    shunt_final();
    (void)ike_kernel_flush_sas(PROTO_NONE);
    (void)ike_kernel_flush_sps();
    ike_kernel_final();
    ike_cred_final();
    ike_config_final();
    crypto_final();
    /* The runtime was set up before every layer, so it is released after all of them. */
    ike_process_runtime_final();
    return 0;
}

vkr_result_t ike_process_init(ike_process_t* p_ike_process)
{
    /* This may fail before a process object exists; ike_process_final then finds null and returns
       without touching the layers. */
    if (ike_process_runtime_init(p_ike_process) != 0) {
        ike_process_final();
        return -1;
    }
    for (vkr_size_t i = 0; i < sizeof(s_ike_process_steps) / sizeof(s_ike_process_steps[0]); i++) {
        const ike_process_step_t* p_step = &s_ike_process_steps[i];
        /* Zero means success and moves on to the next row; the rest of the loop body is the
           failure path and leaves the function. */
        if (p_step->p_init() == 0) {
            continue;
        }
        if (p_step->p_trace != NULL) {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "%s", p_step->p_trace);
        }
        /* The same code is logged once per language. A failed ike_config_init, for example, gives
           its trace line and then two host log entries under IKE_E_CONFIG_INIT_FAIL. */
        if (p_step->p_text_chn != NULL) {
            ike_log(VKR_FALSE, 1, p_step->code, "%s", p_step->p_text_chn);
            ike_log(VKR_TRUE, 1, p_step->code, "%s", p_step->p_text_eng);
        }
        ike_process_final();
        return -1;
    }
    return 0;
}
