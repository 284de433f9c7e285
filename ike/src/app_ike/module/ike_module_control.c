/* The host's requests about named child configurations: start, stop and
 * the tunnel's state, and the statistics trace. */
#include "ike_module.h"

#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_control.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/context/ike_process.h"
#include "app_ike/module/ike_module_internal.h"

#include <string.h>

/* Passes requests about a named child configuration to the connection manager and works out a
   tunnel's state from its connection. The entry points called by the host first check that the
   module is initialised; the two status helpers below them do not. A status query checks a
   connection out by child name, reads it and checks it in again, while the success count is left
   to a dispatched job. */
int ike_module_start_negotiation(char* p_name)
{
    return ike_module_is_initialised() ? ike_conn_mgr_start_config(p_name) : -1;
}

int ike_module_stop_negotiation(char* p_name)
{
    return ike_module_is_initialised() ? ike_conn_mgr_stop_config(p_name, 0) : -1;
}

/* Phase 1 is judged first, then the children of that name: one running child is enough for
   TUNNEL_COMPLETED, others give TUNNEL_PH2_NEGOTIATING, and no match gives TUNNEL_NOT_EXIST. The
   caller must hold the connection checked out. */
int ike_module_tunnel_status_of(ike_conn_t* p_conn, const char* p_name)
{
    /* A connection with rekey set skips this test, so its children are still looked at while its
       phase 1 is not running. */
    if (!p_conn->rekey && p_conn->status != PH1_STATUS_RUNNING) {
        return TUNNEL_PH1_NEGOTIATING;
    }
    tunnel_status_e status = TUNNEL_NOT_EXIST;
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_conn->p_child_conn_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        const child_conn_t* p_child = p_it->p_data;
        const vkr_i8_t* p_child_name = child_conn_get_name(p_child);
        if (p_child_name == NULL || strcmp(p_child_name, p_name) != 0) {
            continue;
        }
        if (p_child->status == PH2_STATUS_RUNNING) {
            return TUNNEL_COMPLETED;
        }
        /* The search goes on because several children can share the name: a negotiating one
           followed by a running one still yields TUNNEL_COMPLETED. */
        status = TUNNEL_PH2_NEGOTIATING;
    }
    return status;
}

int ike_module_tunnel_status_by_name(const char* p_name)
{
    ike_conn_t* p_conn = ike_conn_mgr_checkout_by_child_name(p_name);
    if (p_conn == NULL) {
        return TUNNEL_NOT_EXIST;
    }
    tunnel_status_e status = ike_module_tunnel_status_of(p_conn, p_name);
    /* Every successful checkout needs this checkin, and the connection is not touched after it,
       which is why the status is read beforehand. */
    ike_conn_mgr_checkin(p_conn);
    return status;
}

int ike_module_get_tunnel_status(char* p_name)
{
    return ike_module_is_initialised() ? ike_module_tunnel_status_by_name(p_name) : -1;
}

static vkr_result_t ike_module_success_count_job(vkr_void_t* p_data)
{
    (void)p_data;
    ike_conn_mgr_get_success_count(NULL);
    return 0;
}

/* Returns 0 on every path, so the result carries neither the count nor a failure; the work happens
   later in the job. */
int ike_module_get_success_count(void)
{
    if (!ike_module_is_initialised()) {
        return 0;
    }
    /* a high-priority job: the walk waits for every connection */
    ike_common_job_t* p_job = ike_common_job_new(ike_module_success_count_job, NULL);
    if (p_job == NULL) {
        return 0;
    }
    if (ike_process_dispatch_job(&p_job->pub_job, NULL) != 0) {
        /* A refused job was not taken over, so it is deleted here. */
        ike_job_delete(&p_job->pub_job);
    }
    return 0;
}
