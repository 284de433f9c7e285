/* The acquire throttle: start-negotiation jobs wait in a short list and the
 * time-out loop releases them in batches sized by the connection load. */
#include "app_ike/context/ike_process.h"

#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_manager.h"

#include "pal/vkr_time.h"
#include "trace/ike_debug.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Smooths bursts of acquire jobs by parking them in a bounded list and passing them to the worker
   pool in batches. A producer appends a job and, unless a wake-up is already outstanding, sends a
   byte to the time-out loop. That loop sets a short timer whose expiry runs one pass, and the pass
   sets the timer again for as long as jobs remain. One mutex covers the list, the wake-up flag and
   the figures carried from pass to pass. */
#define IKE_PROCESS_ACQUIRE_BASE_BUDGET 20
#define IKE_PROCESS_ACQUIRE_LIGHT_LOAD 2000U

typedef struct ike_process_load_st {
    vkr_u32_t ike_count;
    vkr_u32_t half_open;
    vkr_u32_t child_count;
} ike_process_load_t;

static void ike_process_get_load(ike_process_load_t* p_load)
{
    memset(p_load, 0, sizeof(*p_load));
    p_load->ike_count = ike_conn_mgr_get_count();
    p_load->half_open = ike_conn_mgr_get_half_open_count(NULL);
    p_load->child_count = child_conn_mgr_get_count();
}

/* Up to 2000 connections the budget is a flat 20. Above that it shrinks with load and grows with
   elapsed time, capped at one second: 6000 connections and 600 ms give 0.3 * 20 * 600 / 1000 =
   3.6, cut to 3. An unused rest from the last pass replaces a smaller budget but is not added to
   it. */
vkr_i32_t ike_process_acquire_budget(vkr_u32_t ike_count, vkr_u32_t elapsed_ms, vkr_i32_t last_unused)
{
    vkr_i32_t budget = IKE_PROCESS_ACQUIRE_BASE_BUDGET;
    if (ike_count > IKE_PROCESS_ACQUIRE_LIGHT_LOAD) {
        static const struct {
            vkr_u32_t up_to;
            float factor;
        } s_factors[] = {{4000, 0.9f}, {5000, 0.6f}, {8000, 0.3f}, {10000, 0.2f}};
        /* Applies above 10000 connections, where no table row matches. */
        float factor = 0.1f;
        for (vkr_size_t i = 0; i < sizeof(s_factors) / sizeof(s_factors[0]); i++) {
            if (ike_count <= s_factors[i].up_to) {
                factor = s_factors[i].factor;
                break;
            }
        }
        float ms = (float)elapsed_ms;
        if (ms > 1000.0f) {
            ms = 1000.0f;
        }
        budget = (vkr_i32_t)(factor * (float)IKE_PROCESS_ACQUIRE_BASE_BUDGET * ms / 1000.0f);
    }
    return last_unused > budget ? last_unused : budget;
}

vkr_result_t ike_process_dispatch_acquire_job(ike_job_t* p_job)
{
    ike_process_t* p = ike_process_get();
    if (p == NULL || p_job == NULL || p->p_acquire_job_mutex == NULL) {
        return -1;
    }
    vkr_mutex_take(p->p_acquire_job_mutex, -1);
    /* A full list refuses the job, which stays with the caller; this bounds the backlog at 50. */
    if (vkr_list_len(p->p_acquire_job_list) >= IKE_PROCESS_ACQUIRE_MAX) {
        vkr_mutex_give(p->p_acquire_job_mutex);
        return -1;
    }
    vkr_list_iter_t* p_node = vkr_list_append(p->p_acquire_job_list, p_job);
    if (p_node == NULL) {
        vkr_mutex_give(p->p_acquire_job_mutex);
        return -1;
    }
    /* One byte is enough for many jobs: while the flag is set, later producers only append. The
       pass clears it under the same mutex. */
    while (!p->acquire_notifyed) {
        vkr_u8_t cmd = IKE_PROCESS_CMD_ACQUIRE;
        if (vkr_send(p->timeout_notify_pair[1], &cmd, 1, MSG_NOSIGNAL) == 1) {
            p->acquire_notifyed = VKR_TRUE;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            IKE_TRACE(MODULE_CTX, LEVEL_WARN, "vkr_send 2 error: %s", strerror(errno));
            struct timespec ts = {0, 50 * 1000 * 1000L};
            nanosleep(&ts, NULL);
        } else {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "vkr_send error: %s", strerror(errno));
            /* Takes back exactly the node appended above, so the caller can keep the job it still
               owns after -1. */
            vkr_list_iter_del(p_node);
            vkr_mutex_give(p->p_acquire_job_mutex);
            return -1;
        }
    }
    vkr_mutex_give(p->p_acquire_job_mutex);
    return 0;
}

void ike_process_acquire_pass(ike_process_t* p)
{
    ike_process_load_t load;
    vkr_timeval_t now;
    vkr_mutex_take(p->p_acquire_job_mutex, -1);
    /* Cleared before the list is looked at, so the next producer to get the mutex sends a new
       wake-up. */
    p->acquire_notifyed = VKR_FALSE;
    vkr_time_gettimeofday(&now);
    vkr_timeval_t diff = {now.tv_sec - p->last_tv.tv_sec, now.tv_usec - p->last_tv.tv_usec};
    /* The microsecond part may be negative, and unsigned wrap-around corrects it: from 10.9 s to
       11.1 s is 1 s and -800000 us, so 1000 - 800 = 200 ms. */
    vkr_u32_t elapsed_ms = (vkr_u32_t)diff.tv_sec * 1000U + (vkr_u32_t)(diff.tv_usec / 1000);
    ike_process_get_load(&load);
    vkr_i32_t budget = ike_process_acquire_budget(load.ike_count, elapsed_ms, p->last_unsed_limit);
    if (vkr_list_len(p->p_acquire_job_list) == 0) {
        ike_process_rearm_timeout_notify(p, NULL);
        vkr_mutex_give(p->p_acquire_job_mutex);
        return;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO,
              "ike_process_notify_event_handler acquire in: %u half: %u limit: %u ms: %ums ike_total: %u "
              "child_total: %u",
              (vkr_u32_t)vkr_list_len(p->p_acquire_job_list), load.half_open, (vkr_u32_t)budget, elapsed_ms,
              load.ike_count, load.child_count);
    /* Picks at random which end of the list is served first in this pass. */
    vkr_bool_t from_tail = (rand() & 1) != 0;
    vkr_i32_t count = 0;
    vkr_list_iter_t* p_node = from_tail ? vkr_list_rbegin(p->p_acquire_job_list) : vkr_list_begin(p->p_acquire_job_list);
    vkr_list_iter_t* p_end = from_tail ? vkr_list_rend(p->p_acquire_job_list) : vkr_list_end(p->p_acquire_job_list);
    while (p_node != p_end && p_node != NULL) {
        /* The neighbour is fetched before the node is deleted, as the node cannot be followed
           afterwards. */
        vkr_list_iter_t* p_next = from_tail ? vkr_list_iter_prev(p_node) : vkr_list_iter_next(p_node);
        ike_job_t* p_job = p_node->p_data;
        vkr_list_iter_del(p_node);
        if (ike_process_dispatch_job(p_job, NULL) != 0) {
            ike_job_delete(p_job);
        }
        p_node = p_next;
        /* Checked after the release, so even a budget of 0 lets one job through. */
        if (++count >= budget) {
            break;
        }
    }
    vkr_time_gettimeofday(&p->last_tv);
    /* With budget 20 and 5 jobs released, 15 are carried over. The first case covers a budget of 0
       with one job released. */
    p->last_unsed_limit = count > budget ? 0 : budget - count;
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "ike_process_notify_event_handler acquire out: %u",
              (vkr_u32_t)vkr_list_len(p->p_acquire_job_list));
    if (vkr_list_len(p->p_acquire_job_list) > 0) {
        /* The next pass follows in 80 to just under 130 ms. */
        vkr_timeval_t next = {0, 80000 + (rand() % 50000)};
        ike_process_rearm_timeout_notify(p, &next);
    } else {
        ike_process_rearm_timeout_notify(p, NULL);
    }
    vkr_mutex_give(p->p_acquire_job_mutex);
}
