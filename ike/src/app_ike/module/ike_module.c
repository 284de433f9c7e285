/* Start-up, shut-down and the settings the host hands over before them. */
#include "ike_module.h"

#include "app_ike/config/cfg_file.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/context/ike_process.h"
#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/crypto/cert/key.h"
#include "app_ike/kernel/dynamic/kernel_dynamic.h"
#include "app_ike/module/ike_module_internal.h"
#include "app_ike/network/ike_network.h"
#include "event/vkr_event.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_socket.h"
#include "pal/vkr_thread.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <errno.h>
#include <string.h>

#define IKE_MODULE_INIT_FAIL_TEXT "IKE初始化失败"
#define IKE_MODULE_CFG_DEFAULT "ike.cfg"

/* True from the end of a successful ike_module_init until ike_module_final has torn everything
   down. */
static vkr_bool_t s_initialised;
static vkr_thread_t* s_p_module_thread;
#define IKE_MODULE_START_WAIT_MS 5000
/* Static because the running process works on it and parse_ike_cfg reads the configuration path
   from it later. */
static ike_process_t s_ike_process;
static vkr_event_t* s_p_debug_event;

int ike_module_set_log_callback(ike_module_log_callback p_log_callback)
{
    ike_log_set_callback(p_log_callback);
    return 0;
}

/* The casts through a plain function pointer hide a type mismatch from the compiler, so both
   loader types must stay call-compatible with the custom_load types. */
int ike_module_set_openssl_engine_ex(void* p_engine, ike_module_load_key p_load_public_key,
                                     ike_module_load_key p_load_private_key, void* p_arg)
{
    /* the loaders hand back an EVP_PKEY through a plain pointer */
    return crypto_pubkey_set_callback(p_engine, (custom_load_public_key)(void (*)(void))p_load_public_key,
                                      (custom_load_private_key)(void (*)(void))p_load_private_key, p_arg);
}

void ike_module_enable_cert_verify(int flag)
{
    crypto_cert_enable_verify(flag != 0 ? VKR_TRUE : VKR_FALSE);
}

/* Refused once the module is initialised. The enable flag and level are set first and stay set
   even if the file destination then fails. */
int ike_module_debug(int enable, int level, char* p_path)
{
    if (s_initialised) {
        return -1;
    }
    ike_debug_enable_debug(enable != 0 ? VKR_TRUE : VKR_FALSE);
    ike_debug_set_debug_level(level);
    ike_debug_dest_param_t* p_param = ike_debug_dest_param_new(DEST_FILE, p_path);
    if (p_param == NULL) {
        return -1;
    }
    /* Only a refused registration leaves the parameter with this function to delete. */
    if (ike_debug_register(DEST_FILE, p_param) != 0) {
        ike_debug_dest_param_delete(p_param);
        return -1;
    }
    return 0;
}

/* The control port's datagrams are read on the main loop. */
static vkr_result_t ike_debug_register_event(void)
{
    vkr_socket_t fd = ike_debug_get_mgr_socket();
    if (fd < 0) {
        /* the port is taken by another instance: tracing works without it */
        return 0;
    }
    s_p_debug_event = vkr_event_new();
    if (s_p_debug_event == NULL) {
        return -1;
    }
    /* Persistent, so the event stays armed after each datagram. It can only be added once
       ike_process_init has run. */
    vkr_event_set(s_p_debug_event, fd, VKR_EV_READ | VKR_EV_PERSIST, ike_debug_recv_event_handler, NULL);
    if (ike_process_add_event(s_p_debug_event, NULL) != 0) {
        vkr_event_delete(s_p_debug_event);
        s_p_debug_event = NULL;
        return -1;
    }
    return 0;
}

static void ike_debug_unregister_event(void)
{
    /* NULL when the control port was not available at start-up; there is nothing to remove then. */
    if (s_p_debug_event != NULL) {
        vkr_event_del(s_p_debug_event);
        vkr_event_delete(s_p_debug_event);
        s_p_debug_event = NULL;
    }
}

/* Gives the event layer the argument-free signature the table below needs. */
static vkr_i32_t ike_vkr_event_init(void)
{
    return vkr_event_init_ex(VKR_FALSE);
}

/* Platform layers in start-up order. */
static const struct {
    /* Returns 0 on success. The row order is tied to the thresholds in ike_vkr_undo, so adding or
       moving a layer means changing both. */
    vkr_i32_t (*p_init)(void);
    const vkr_i8_t* p_error;
} s_ike_vkr_layers[] = {{vkr_socket_init, "vkr_socket_init error"},
                        {vkr_mutex_init, "vkr_mutex_init error"},
                        {vkr_thread_init, "vkr_thread_init error"},
                        {ike_vkr_event_init, "vkr_event_init_ex error"}};

#define IKE_VKR_LAYERS ((vkr_i32_t)(sizeof(s_ike_vkr_layers) / sizeof(s_ike_vkr_layers[0])))

/* Shuts down the first `started` layers, last first. */
static void ike_vkr_undo(vkr_i32_t started)
{
    /* With started = 2, the socket and mutex layers are up: the mutex layer is shut down first,
       then the socket layer, and the other two are left alone. */
    if (started > 3) {
        vkr_event_final();
    }
    if (started > 2) {
        vkr_thread_final();
    }
    if (started > 1) {
        vkr_mutex_final();
    }
    if (started > 0) {
        vkr_socket_final();
    }
}

int ike_vkr_init(void)
{
    ike_module_raise_open_file_limit();
    for (vkr_i32_t i = 0; i < IKE_VKR_LAYERS; i++) {
        if (s_ike_vkr_layers[i].p_init() != 0) {
            IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "%s", s_ike_vkr_layers[i].p_error);
            /* The index of the failed layer equals the number already started: if the thread layer
               fails at i = 2, mutex and socket are undone. */
            ike_vkr_undo(i);
            return -1;
        }
    }
    return 0;
}

int ike_vkr_final(void)
{
    ike_vkr_undo(IKE_VKR_LAYERS);
    /* the library keeps no pointer to the host's table past its end: a
     * host may have made it on its stack */
    kernel_dynamic_set_callback(NULL);
    return 0;
}

static void ike_module_report_init_failure(void)
{
    ike_log(VKR_FALSE, 1, IKE_E_COMMON_ERROR, "%s", IKE_MODULE_INIT_FAIL_TEXT);
    IKE_TRACE(MODULE_LOG, LEVEL_ERROR, "%s", IKE_MODULE_INIT_FAIL_TEXT);
}

/* Brings up the platform layers, tracing, the process and the control port event, in that order;
   on failure the two flags tell which of them to take down, last first. The configuration path is
   kept as a pointer, not copied, so the caller's string must stay valid while the module runs. */
int ike_module_common_init(char* p_conf_path, dynamic_kernel_callback_t* p_kernel_cb, int handle_signal)
{
    kernel_dynamic_set_callback(p_kernel_cb);
    if (ike_vkr_init() != 0) {
        ike_module_report_init_failure();
        return -1;
    }
    vkr_bool_t debug_up = ike_debug_init() == 0;
    vkr_bool_t process_up = VKR_FALSE;
    if (debug_up) {
        /* Clears what an earlier run left, so that a restart begins from a fresh process state. */
        memset(&s_ike_process, 0, sizeof(s_ike_process));
        s_ike_process.p_config_file = p_conf_path;
        s_ike_process.handle_signal = handle_signal != 0 ? VKR_TRUE : VKR_FALSE;
        process_up = ike_process_init(&s_ike_process) == 0;
    }
    if (process_up && ike_debug_register_event() == 0) {
        return 0;
    }
    /* Reported before the teardown, while tracing may still be up to record it. */
    ike_module_report_init_failure();
    if (process_up) {
        ike_process_final();
    }
    if (debug_up) {
        ike_debug_final();
    }
    ike_vkr_final();
    return -1;
}

int ike_module_common_final(void)
{
    /* The control port event leaves the loop first, because ike_process_final ends the process it
       was added to. */
    ike_debug_unregister_event();
    ike_process_final();
    ike_debug_final();
    ike_vkr_final();
    return 0;
}

static void* ike_module_thread_body(void* p_arg)
{
    (void)p_arg;
    /* the library's own threads may use every processor; they inherit this */
    ike_module_pin_all_processors();
    /* The loop's result becomes the thread's return value, which ike_module_final does not
       collect. */
    return (void*)(intptr_t)ike_process_loop();
}

/* A call while already initialised returns 0 and ignores both arguments. */
int ike_module_init(char* p_conf_path, dynamic_kernel_callback_t* p_kernel_cb)
{
    if (s_initialised) {
        return 0;
    }
    IKE_TRACE(MODULE_DMN, LEVEL_DEBUG, "%s", ike_module_common_version());
    if (ike_module_common_init(p_conf_path, p_kernel_cb, VKR_FALSE) != 0) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "ike_module_common_init error");
        return -1;
    }
    s_p_module_thread = vkr_thread_new(NULL, IKE_PROCESS_MAIN_PRIORITY, 0, ike_module_thread_body, NULL);
    if (s_p_module_thread == NULL) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "vkr_thread_new error");
        /* No loop is running at this point, so everything can be taken down directly, without a
           quit notice or a join. */
        ike_module_common_final();
        return -1;
    }
    /* a start request right after this returns finds the workers up */
    if (!ike_process_wait_running(IKE_MODULE_START_WAIT_MS)) {
        /* Running out of the 5000 ms is not a failure: the thread exists, so the module still
           counts as initialised and ike_module_final can join it. */
        IKE_TRACE(MODULE_DMN, LEVEL_WARN, "module thread not running yet");
    }
    s_initialised = VKR_TRUE;
    return 0;
}

int ike_module_final(void)
{
    if (!s_initialised) {
        return 0;
    }
    /* The loop must have ended before the teardown, as it uses the process and event layers that
       ike_module_common_final shuts down. */
    ike_process_notify_quit(VKR_TRUE);
    /* After a failed join nothing is torn down and the module still counts as initialised, because
       the thread may still be using it. */
    if (vkr_thread_join(s_p_module_thread, NULL) != 0) {
        return -1;
    }
    s_p_module_thread = NULL;
    ike_module_common_final();
    s_initialised = VKR_FALSE;
    return 0;
}

int ike_module_get_nat_socket(void)
{
    return ike_network_get_nat_socket();
}

int ike_module_get_total_count(void)
{
    /* The connection manager is only asked while the module is up; otherwise the count is 0. */
    return s_initialised ? (int)ike_conn_mgr_get_count() : 0;
}

vkr_bool_t ike_module_is_initialised(void)
{
    return s_initialised;
}

int parse_ike_cfg(void)
{
    if (!s_initialised) {
        return -1;
    }
    /* Reads the path given at initialisation, or the default name if that was NULL. */
    return prase_cfgfile(s_ike_process.p_config_file != NULL ? s_ike_process.p_config_file
                                                              : IKE_MODULE_CFG_DEFAULT);
}
