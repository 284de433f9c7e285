/* The service-process runtime: start-up and shut-down of every layer, the
 * main and time-out loops on threads of their own, and the one way work is
 * handed on: a job now (worker pool) or after whole seconds (time-out loop). */
#ifndef IKE_PROCESS_H
#define IKE_PROCESS_H

#include "app_ike/context/ike_notify_queue.h"
#include "app_ike/context/ike_worker_pool.h"
#include "app_ike/jobs/ike_job.h"
#include "event/vkr_event.h"
#include "pal/vkr_hash.h"
#include "pal/vkr_list.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_socket.h"
#include "pal/vkr_thread.h"
#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

#define IKE_PROCESS_MAIN_BASE "ike_main_base"
#define IKE_PROCESS_TIMEOUT_BASE "ike_timeout_base"
#define IKE_PROCESS_POOL_NAME "ike"

/* One-byte commands on the notify pairs. */
#define IKE_PROCESS_CMD_JOB 1
#define IKE_PROCESS_CMD_ACQUIRE 2
#define IKE_PROCESS_CMD_GRACEFUL_QUIT 3
#define IKE_PROCESS_CMD_QUIT 4

#define IKE_PROCESS_TIMEOUT_MAP_BUCKETS 20000
#define IKE_PROCESS_ACQUIRE_SPARE 20000
#define IKE_PROCESS_ACQUIRE_MAX 50
#define IKE_PROCESS_MAIN_PRIORITY 50
#define IKE_PROCESS_TIMEOUT_PRIORITY 67

typedef struct ike_process_st {
    vkr_event_base_t* p_main_base;
    vkr_event_t* p_sigint_event;
    vkr_event_t* p_sigquit_event;
    vkr_event_t* p_sigterm_event;
    vkr_event_t* p_sigusr1_event;
    vkr_event_t* p_main_notify_event;
    vkr_socket_t main_notify_pair[2]; /* [1] written, [0] read; -1 when closed */
    vkr_bool_t handle_signal;
    vkr_bool_t graceful;
    ike_worker_pool_t* p_pool;
    vkr_i8_t* p_config_file; /* not owned */
    vkr_thread_t* p_timeout_thread;
    vkr_event_base_t* p_timeout_base;
    vkr_event_t* p_timeout_notify_event;
    vkr_event_t* p_health_check_event;
    vkr_hash_t* p_timeout_job_map; /* job -> its one-shot time-out event */
    vkr_socket_t timeout_notify_pair[2];
    ike_notify_queue_t* p_notify_queue;
    vkr_mutex_t* p_nq_mutex;
    vkr_list_t* p_acquire_job_list;
    vkr_mutex_t* p_acquire_job_mutex;
    vkr_bool_t acquire_notifyed;
    vkr_i32_t last_unsed_limit;
    vkr_timeval_t last_tv;
} ike_process_t;

/* Whole start-up; on failure everything built is already torn down. */
vkr_result_t ike_process_init(ike_process_t* p_ike_process);
/* Whole shut-down; accepts a partly built record. Always 0. */
vkr_result_t ike_process_final(void);
/* Shut-down's first step, once both loops have ended: every connection is
 * deleted; after a graceful quit their SAs leave the host one by one, after
 * any other the host is not called for them. */
void ike_process_flush_connections(const ike_process_t* p_ike_process);
/* The runtime alone (pairs, queues, pool, bases, signals, time-out map), and
 * its tear-down; ike_process_init runs it before the service layers. */
vkr_result_t ike_process_runtime_init(ike_process_t* p_ike_process);
void ike_process_runtime_final(void);
ike_process_t* ike_process_get(void);

/* Body of the module thread. */
vkr_i32_t ike_process_loop(void);
/* Whether the module thread has its workers and time-out loop up, waiting
 * at most that long for them. */
vkr_bool_t ike_process_wait_running(vkr_u32_t timeout_ms);
void* ike_process_run_timeout_loop(void* p_arg);
vkr_result_t ike_process_start_timeout_loop(ike_process_t* p_ike_process);
vkr_result_t ike_process_stop_timeout_loop(ike_process_t* p_ike_process);

/* 0: the job was taken; -1: the caller still owns it. */
vkr_result_t ike_process_dispatch_job(ike_job_t* p_job, vkr_timeval_t* p_tv);
vkr_result_t ike_process_dispatch_timeout_job(ike_job_t* p_job, vkr_i32_t seconds);
vkr_result_t ike_process_dispatch_acquire_job(ike_job_t* p_job);
void ike_process_notify_quit(vkr_bool_t graceful);

vkr_result_t ike_process_add_event(vkr_event_t* p_event, vkr_timeval_t* p_tv);
vkr_result_t ike_process_del_event(vkr_event_t* p_event);
vkr_result_t ike_process_add_timeout_event(vkr_event_t* p_event, vkr_timeval_t* p_tv);
vkr_result_t ike_process_del_timeout_event(vkr_event_t* p_event);

vkr_result_t ike_process_register_signal_event(ike_process_t* p_ike_process);
void ike_process_unregister_signal_event(ike_process_t* p_ike_process);
vkr_result_t ike_process_register_helper_event(ike_process_t* p_ike_process);
void ike_process_unregister_helper_event(ike_process_t* p_ike_process);
vkr_result_t ike_process_notify_init(ike_process_t* p_ike_process);
void ike_process_notify_final(ike_process_t* p_ike_process);
vkr_result_t ike_process_open_notify_pair(vkr_socket_t pair[2]);
void ike_process_close_notify_pair(vkr_socket_t pair[2]);
vkr_result_t ike_process_timeout_job_map_init(ike_process_t* p_ike_process);
void ike_process_timeout_job_map_final(ike_process_t* p_ike_process);
vkr_result_t ike_process_timeout_job_map_add(ike_job_t* p_job, vkr_event_t* p_event);
/* The event recorded for the job, taken out of the map; null when absent. */
vkr_event_t* ike_process_timeout_job_map_del(ike_job_t* p_job);

/* Release budget of one throttle pass. */
vkr_i32_t ike_process_acquire_budget(vkr_u32_t ike_count, vkr_u32_t elapsed_ms, vkr_i32_t last_unused);
/* One throttle pass (time-out thread). */
void ike_process_acquire_pass(ike_process_t* p_ike_process);

/* The next command byte of a pair; false once it is empty or failed. */
vkr_bool_t ike_process_read_cmd(vkr_socket_t fd, vkr_u8_t* p_cmd, const vkr_i8_t* p_handler);
/* Re-adds the time-out notify event with a new time-out (null: none). */
void ike_process_rearm_timeout_notify(ike_process_t* p_ike_process, vkr_timeval_t* p_tv);
/* Handlers of the notify events. */
void ike_process_main_notify_event_handler(vkr_i32_t fd, vkr_i16_t what, void* p_arg);
void ike_process_timeout_notify_event_handler(vkr_i32_t fd, vkr_i16_t what, void* p_arg);

VKR_END_DECLS

#endif
