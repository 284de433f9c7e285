/* The process record: its notify pairs and queues, the two loops and their
 * threads, and the runtime half of start-up and shut-down. */
#include "app_ike/context/ike_process.h"

#include "app_ike/config/global_config.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "pal/vkr_time.h"
#include "trace/ike_debug.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>

/* Owns the single runtime record and carries it through building, running and tear-down. Threads
   talk to the two event loops by writing one command byte to end [1] of a socket pair, while the
   loop watches end [0]. The runtime has to be initialised before the loop function runs; that
   function blocks in the main base until a quit byte arrives, then stops the time-out thread and
   the workers. The final tear-down comes after that, since it frees the mutexes, queues and bases
   those threads use. Signals enter as events on the main base and become quit bytes or a pool job. */
static ike_process_t* s_p_ike_process;

ike_process_t* ike_process_get(void)
{
    return s_p_ike_process;
}

/* The value -1 marks an end as closed, so a repeated call, or a call on a pair that never opened,
   does nothing. */
void ike_process_close_notify_pair(vkr_socket_t pair[2])
{
    for (vkr_i32_t i = 0; i < 2; i++) {
        if (pair[i] != -1) {
            vkr_closesocket(pair[i]);
            pair[i] = -1;
        }
    }
}

/* On failure both ends are left at -1, which lets the caller run the general clean-up without
   knowing how far this got. */
vkr_result_t ike_process_open_notify_pair(vkr_socket_t pair[2])
{
    pair[0] = -1;
    pair[1] = -1;
    if (vkr_socketpair(AF_INET, SOCK_STREAM, 0, pair) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "socketpair error: %s", strerror(errno));
        /* Reset again, so that nothing a failed call may have stored is later taken for an open
           descriptor. */
        pair[0] = -1;
        pair[1] = -1;
        return -1;
    }
    /* Both ends need this. The reader drains bytes until the socket reports it would block, and a
       sender must get EAGAIN on a full pair instead of hanging while it holds a mutex. */
    for (vkr_i32_t i = 0; i < 2; i++) {
        if (vkr_setnonblocking(pair[i]) != 0) {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "set notify pair[%d] nonblock error: %s", i, strerror(errno));
            ike_process_close_notify_pair(pair);
            return -1;
        }
    }
    return 0;
}

/* Adapts the job destructor to the untyped callback the list takes, so that deleting the list also
   deletes the jobs still in it. */
static void ike_process_job_list_delete_cb(void* p_data)
{
    ike_job_delete((ike_job_t*)p_data);
}

/* Each member is tested and then reset, so this serves a half-built record as well as a complete
   one. The queue is drained without its mutex, which is already gone by then, so no other thread
   may be using the record. */
void ike_process_notify_final(ike_process_t* p)
{
    ike_process_close_notify_pair(p->timeout_notify_pair);
    ike_process_close_notify_pair(p->main_notify_pair);
    if (p->p_nq_mutex != NULL) {
        vkr_mutex_delete(p->p_nq_mutex);
        p->p_nq_mutex = NULL;
    }
    if (p->p_acquire_job_mutex != NULL) {
        vkr_mutex_delete(p->p_acquire_job_mutex);
        p->p_acquire_job_mutex = NULL;
    }
    if (p->p_acquire_job_list != NULL) {
        vkr_list_delete_ex(p->p_acquire_job_list, ike_process_job_list_delete_cb);
        p->p_acquire_job_list = NULL;
    }
    if (p->p_notify_queue != NULL) {
        ike_notify_item_t* p_item;
        /* The item and its job are separate allocations: the job is deleted unrun first, while the
           item still points to it. */
        while ((p_item = ike_notify_queue_pop(p->p_notify_queue)) != NULL) {
            ike_job_delete(p_item->p_job);
            ike_notify_item_delete(p_item);
        }
        ike_notify_queue_delete(p->p_notify_queue);
        p->p_notify_queue = NULL;
    }
}

/* The chain stops at the first step that fails, and the clean-up then looks at every member. The
   pointers must therefore be null on entry, since those behind the failed step are never assigned
   here. */
vkr_result_t ike_process_notify_init(ike_process_t* p)
{
    const vkr_i8_t* p_error = NULL;
    /* Set before anything can fail: the clean-up closes whatever is not -1, and a zeroed record
       would make it close descriptor 0. */
    p->timeout_notify_pair[0] = p->timeout_notify_pair[1] = -1;
    p->main_notify_pair[0] = p->main_notify_pair[1] = -1;
    if ((p->p_notify_queue = ike_notify_queue_new()) == NULL) {
        p_error = "ike_notify_queue_new error";
    } else if ((p->p_nq_mutex = vkr_mutex_new()) == NULL) {
        p_error = "notify queue vkr_mutex_new error";
    } else if ((p->p_acquire_job_list = vkr_list_new(IKE_PROCESS_ACQUIRE_SPARE)) == NULL) {
        p_error = "acquire_job_list new error";
    } else if ((p->p_acquire_job_mutex = vkr_mutex_new()) == NULL) {
        p_error = "acquire_job_mutex new error";
    } else if (ike_process_open_notify_pair(p->timeout_notify_pair) != 0) {
        p_error = "timeout_notify_pair open error";
    } else if (ike_process_open_notify_pair(p->main_notify_pair) != 0) {
        p_error = "main_notify_pair open error";
    }
    if (p_error == NULL) {
        return 0;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "%s", p_error);
    ike_process_notify_final(p);
    return -1;
}

/* Sends one command byte; the send's result. */
static vkr_i64_t ike_process_send_cmd(vkr_socket_t fd, vkr_u8_t cmd)
{
    return vkr_send(fd, &cmd, 1, MSG_NOSIGNAL);
}

/* Asks both loops to end and returns without waiting. The graceful flag is not set here but by the
   handlers that read the byte. Without a runtime record, or with a closed pair, the request has no
   effect. */
void ike_process_notify_quit(vkr_bool_t graceful)
{
    ike_process_t* p = s_p_ike_process;
    if (p == NULL) {
        return;
    }
    vkr_u8_t cmd = graceful ? IKE_PROCESS_CMD_GRACEFUL_QUIT : IKE_PROCESS_CMD_QUIT;
    if (p->main_notify_pair[1] != -1) {
        (void)ike_process_send_cmd(p->main_notify_pair[1], cmd);
    }
    if (p->timeout_notify_pair[1] != -1) {
        (void)ike_process_send_cmd(p->timeout_notify_pair[1], cmd);
    }
}

/* Binds the event to the base before adding it, and reduces any failure to -1. A null base, as
   before start-up or after tear-down, is refused. */
static vkr_result_t ike_process_add_to(vkr_event_base_t* p_base, vkr_event_t* p_event, vkr_timeval_t* p_tv)
{
    if (p_base == NULL || p_event == NULL) {
        return -1;
    }
    p_event->p_base = p_base;
    return vkr_event_add(p_event, p_tv) == 0 ? 0 : -1;
}

/* The event fires on the main loop; its counterpart below puts it on the time-out loop's base
   instead. */
vkr_result_t ike_process_add_event(vkr_event_t* p_event, vkr_timeval_t* p_tv)
{
    return s_p_ike_process == NULL ? -1 : ike_process_add_to(s_p_ike_process->p_main_base, p_event, p_tv);
}

vkr_result_t ike_process_del_event(vkr_event_t* p_event)
{
    return p_event == NULL ? -1 : (vkr_event_del(p_event) == 0 ? 0 : -1);
}

vkr_result_t ike_process_add_timeout_event(vkr_event_t* p_event, vkr_timeval_t* p_tv)
{
    return s_p_ike_process == NULL ? -1 : ike_process_add_to(s_p_ike_process->p_timeout_base, p_event, p_tv);
}

/* Removal needs no choice of loop, as the event already carries the base it was bound to, so both
   variants share one path. */
vkr_result_t ike_process_del_timeout_event(vkr_event_t* p_event)
{
    return ike_process_del_event(p_event);
}

/* A new event bound to a base, or null. */
static vkr_event_t* ike_process_event_new(vkr_event_base_t* p_base, vkr_i32_t fd, vkr_i16_t type,
                                          vkr_event_callback_fn p_cb, void* p_arg)
{
    /* The event is only prepared here. It stays inactive until the caller adds it, which lets
       several be created and checked first. */
    vkr_event_t* p_event = vkr_event_new();
    if (p_event == NULL) {
        return NULL;
    }
    vkr_event_set(p_event, fd, type, p_cb, p_arg);
    p_event->p_base = p_base;
    return p_event;
}

/* Takes the address of the slot so that it can be cleared. Empty slots are skipped, which is what
   lets the unregister functions undo a partial registration. */
static void ike_process_event_free(vkr_event_t** pp_event)
{
    if (*pp_event != NULL) {
        vkr_event_del(*pp_event);
        vkr_event_delete(*pp_event);
        *pp_event = NULL;
    }
}

static vkr_result_t ike_process_statistics_job(vkr_void_t* p_data)
{
    (void)p_data;
    ike_conn_mgr_get_success_count(NULL);
    return 0;
}

/* The statistics walk waits for every connection: a worker does it. */
static void ike_process_dispatch_statistics(void)
{
    ike_common_job_t* p_job = ike_common_job_new(ike_process_statistics_job, NULL);
    /* A refused job still belongs to this function and must be deleted here; once accepted it must
       not be touched again. */
    if (p_job != NULL && ike_process_dispatch_job(&p_job->pub_job, NULL) != 0) {
        ike_job_delete(&p_job->pub_job);
    }
}

static void ike_process_signal_event_handler(vkr_i32_t sig, vkr_i16_t what, void* p_arg)
{
    (void)what;
    (void)p_arg;
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "ike_process_signal_event_handler sig: %d", sig);
    /* SIGINT and SIGTERM ask for a graceful end, SIGQUIT for one without the graceful flag. The
       loops are not broken directly; the handler goes through the same quit bytes as any other
       caller. */
    if (sig == SIGINT || sig == SIGTERM) {
        ike_process_notify_quit(VKR_TRUE);
    } else if (sig == SIGQUIT) {
        ike_process_notify_quit(VKR_FALSE);
    } else if (sig == SIGUSR1) {
        ike_process_dispatch_statistics();
    }
}

void ike_process_unregister_signal_event(ike_process_t* p)
{
    ike_process_event_free(&p->p_sigint_event);
    ike_process_event_free(&p->p_sigquit_event);
    ike_process_event_free(&p->p_sigterm_event);
    ike_process_event_free(&p->p_sigusr1_event);
}

vkr_result_t ike_process_register_signal_event(ike_process_t* p)
{
    /* The table holds the addresses of the record's slots, so each new event is stored in the
       record at once and the unregister call on failure finds it. */
    struct {
        vkr_event_t** pp_event;
        vkr_i32_t sig;
    } table[] = {{&p->p_sigint_event, SIGINT},
                 {&p->p_sigquit_event, SIGQUIT},
                 {&p->p_sigterm_event, SIGTERM},
                 {&p->p_sigusr1_event, SIGUSR1}};
    for (vkr_size_t i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
        *table[i].pp_event = ike_process_event_new(p->p_main_base, table[i].sig, VKR_EV_SIGNAL | VKR_EV_PERSIST,
                                                   ike_process_signal_event_handler, p);
        if (*table[i].pp_event == NULL || vkr_event_add(*table[i].pp_event, NULL) != 0) {
            ike_process_unregister_signal_event(p);
            return -1;
        }
    }
    return 0;
}

static void ike_process_health_check_handler(vkr_i32_t fd, vkr_i16_t what, void* p_arg)
{
    ike_process_t* p = p_arg;
    (void)fd;
    (void)what;
    ike_worker_pool_health_check(p->p_pool);
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "ike timeout job: %d",
              p->p_timeout_job_map == NULL ? 0 : (vkr_i32_t)vkr_hash_get_nelem(p->p_timeout_job_map));
    /* The count changes under this mutex whenever a producer pushes or the time-out loop pops, so
       it is read under it too. */
    vkr_mutex_take(p->p_nq_mutex, -1);
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "ike notify queue: %d", p->p_notify_queue->count);
    vkr_mutex_give(p->p_nq_mutex);
}

void ike_process_unregister_helper_event(ike_process_t* p)
{
    ike_process_event_free(&p->p_main_notify_event);
    ike_process_event_free(&p->p_timeout_notify_event);
    ike_process_event_free(&p->p_health_check_event);
}

/* Has to run before the time-out thread starts, because that loop learns of new jobs and of
   quitting only through its notify event. Both notify events watch the read end [0] of their pair. */
vkr_result_t ike_process_register_helper_event(ike_process_t* p)
{
    p->p_main_notify_event = ike_process_event_new(p->p_main_base, p->main_notify_pair[0],
                                                   VKR_EV_READ | VKR_EV_PERSIST,
                                                   ike_process_main_notify_event_handler, p);
    p->p_timeout_notify_event = ike_process_event_new(p->p_timeout_base, p->timeout_notify_pair[0],
                                                      VKR_EV_TIMEOUT | VKR_EV_READ | VKR_EV_PERSIST,
                                                      ike_process_timeout_notify_event_handler, p);
    p->p_health_check_event = ike_process_event_new(p->p_main_base, -1, VKR_EV_TIMEOUT | VKR_EV_PERSIST,
                                                    ike_process_health_check_handler, p);
    /* The time-out notify event is added with no time-out although its type allows one, so at
       first it wakes for bytes alone. The acquire throttle later re-adds it with a delay. */
    if (p->p_main_notify_event == NULL || p->p_timeout_notify_event == NULL || p->p_health_check_event == NULL ||
        vkr_event_add(p->p_main_notify_event, NULL) != 0 || vkr_event_add(p->p_timeout_notify_event, NULL) != 0) {
        ike_process_unregister_helper_event(p);
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ike_process_register_helper_event error");
        return -1;
    }
    return 0;
}

vkr_bool_t ike_process_read_cmd(vkr_socket_t fd, vkr_u8_t* p_cmd, const vkr_i8_t* p_handler)
{
    vkr_i64_t n = vkr_recv(fd, p_cmd, 1, 0);
    /* Exactly one byte counts as a command. Zero means the other end was closed and ends the
       caller's loop quietly, as does a pair that is merely empty; other errors are logged. */
    if (n == 1) {
        return VKR_TRUE;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "%s error: %s(%d)", p_handler, strerror(errno), errno);
    }
    return VKR_FALSE;
}

void ike_process_main_notify_event_handler(vkr_i32_t fd, vkr_i16_t what, void* p_arg)
{
    ike_process_t* p = p_arg;
    (void)what;
    vkr_u8_t cmd = 0;
    /* Drains the pair completely, so several commands can be served by one wake-up. The graceful
       flag is only ever raised here: a graceful quit followed by a plain one stays graceful. */
    while (ike_process_read_cmd(fd, &cmd, __func__)) {
        if (cmd == IKE_PROCESS_CMD_GRACEFUL_QUIT || cmd == IKE_PROCESS_CMD_QUIT) {
            if (cmd == IKE_PROCESS_CMD_GRACEFUL_QUIT) {
                /* Atomic because the time-out thread's handler may store the same flag at the same
                   time. */
                __atomic_store_n(&p->graceful, VKR_TRUE, __ATOMIC_RELAXED);
            }
            vkr_event_base_loopbreak(p->p_main_base);
        } else {
            IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ike_process_notify_event_handler unknown command: %d", cmd);
        }
    }
}

void* ike_process_run_timeout_loop(void* p_arg)
{
    (void)p_arg;
    vkr_event_dispatch(IKE_PROCESS_TIMEOUT_BASE);
    return NULL;
}

vkr_result_t ike_process_start_timeout_loop(ike_process_t* p)
{
    if (p == NULL) {
        return -1;
    }
    p->p_timeout_thread = vkr_thread_new(NULL, IKE_PROCESS_TIMEOUT_PRIORITY, 0, ike_process_run_timeout_loop, p);
    return p->p_timeout_thread == NULL ? -1 : 0;
}

/* The quit byte is sent even if the loop was already told to end, since the join would otherwise
   wait for a loop that nobody stopped. Clearing the pointer prevents a second join. */
vkr_result_t ike_process_stop_timeout_loop(ike_process_t* p)
{
    if (p == NULL) {
        return -1;
    }
    (void)ike_process_send_cmd(p->timeout_notify_pair[1], IKE_PROCESS_CMD_QUIT);
    if (p->p_timeout_thread != NULL) {
        vkr_thread_join(p->p_timeout_thread, NULL);
        p->p_timeout_thread = NULL;
    }
    return 0;
}

/* 1 while the module thread's workers and time-out loop are up. */
static vkr_i32_t s_loop_running;

/* Polls about once per millisecond and counts rounds, not measured time, so the real wait can be
   longer. With 0 it checks once without sleeping; with 3 it checks four times with three sleeps
   between. */
vkr_bool_t ike_process_wait_running(vkr_u32_t timeout_ms)
{
    for (vkr_u32_t waited = 0; !__atomic_load_n(&s_loop_running, __ATOMIC_ACQUIRE); waited++) {
        if (waited >= timeout_ms) {
            return VKR_FALSE;
        }
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }
    return VKR_TRUE;
}

/* Start order is helper events, workers, time-out thread, and each failure undoes the earlier
   steps in reverse. Returns 0 only after a quit has ended the main loop and everything started
   here is stopped. */
vkr_i32_t ike_process_loop(void)
{
    ike_process_t* p = s_p_ike_process;
    if (p == NULL || ike_process_register_helper_event(p) != 0) {
        return -1;
    }
    if (ike_worker_pool_start(p->p_pool, (vkr_i32_t)global_config_get_worker_num(), VKR_FALSE) != 0) {
        ike_process_unregister_helper_event(p);
        return -1;
    }
    if (ike_process_start_timeout_loop(p) != 0) {
        ike_worker_pool_stop(p->p_pool);
        ike_process_unregister_helper_event(p);
        return -1;
    }
    /* The release store pairs with the acquire load of the waiting function, so a thread that sees
       1 also sees the start-up work done before it. */
    __atomic_store_n(&s_loop_running, 1, __ATOMIC_RELEASE);
    vkr_event_dispatch(IKE_PROCESS_MAIN_BASE);
    __atomic_store_n(&s_loop_running, 0, __ATOMIC_RELEASE);
    /* The time-out thread goes first because its handlers queue jobs to the pool; the events are
       freed last, when neither loop runs any more. */
    ike_process_stop_timeout_loop(p);
    ike_worker_pool_stop(p->p_pool);
    ike_process_unregister_helper_event(p);
    return 0;
}

/* Null members are skipped, so a failed start-up can use this too. Call it only once the loop
   function has returned or was never entered. */
void ike_process_runtime_final(void)
{
    ike_process_t* p = s_p_ike_process;
    if (p == NULL) {
        return;
    }
    /* Pending timers are bound to the time-out base, and signal events to the main base, so both
       sets are removed before their bases are deleted. */
    ike_process_timeout_job_map_final(p);
    if (p->handle_signal) {
        ike_process_unregister_signal_event(p);
    }
    if (p->p_timeout_base != NULL) {
        vkr_event_delete_base(IKE_PROCESS_TIMEOUT_BASE);
        p->p_timeout_base = NULL;
    }
    if (p->p_main_base != NULL) {
        vkr_event_delete_base(IKE_PROCESS_MAIN_BASE);
        p->p_main_base = NULL;
    }
    if (p->p_pool != NULL) {
        ike_worker_pool_delete(p->p_pool);
        p->p_pool = NULL;
    }
    ike_process_notify_final(p);
    /* the record is the caller's and may go now: nothing dispatches to it */
    s_p_ike_process = NULL;
}

/* The caller sets the signal option beforehand and hands in a record whose pointers are null,
   because the failure path releases every pointer that is not. */
vkr_result_t ike_process_runtime_init(ike_process_t* p)
{
    if (p == NULL) {
        return -1;
    }
    /* Published first, since the tear-down below finds the record through this pointer and not
       through an argument. */
    s_p_ike_process = p;
    p->graceful = VKR_FALSE;
    p->acquire_notifyed = VKR_FALSE;
    p->last_unsed_limit = 0;
    /* Gives the acquire throttle a starting point, so its first pass measures the time since
       start-up. */
    vkr_time_gettimeofday(&p->last_tv);
    if (ike_process_notify_init(p) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ike_process_notify_init error");
        return -1;
    }
    /* Each step runs only if the one before it succeeded. Every failing branch falls through to
       the common tear-down, and only the last one returns success. */
    if ((p->p_pool = ike_worker_pool_new(IKE_PROCESS_POOL_NAME)) == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "pool[%s] new error", IKE_PROCESS_POOL_NAME);
    } else if ((p->p_main_base = vkr_event_new_base(IKE_PROCESS_MAIN_BASE)) == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "event base %s new error", IKE_PROCESS_MAIN_BASE);
    } else if ((p->p_timeout_base = vkr_event_new_base(IKE_PROCESS_TIMEOUT_BASE)) == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "event base %s new error", IKE_PROCESS_TIMEOUT_BASE);
    } else if (p->handle_signal && ike_process_register_signal_event(p) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ike_process_register_signal_event error");
    } else if (ike_process_timeout_job_map_init(p) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ike_process_timeout_job_map_init error");
    } else {
        return 0;
    }
    ike_process_runtime_final();
    return -1;
}
