/* Starting the configured child configurations in batches: each one is an
 * acquire job for its outbound policy, the later batches after a growing
 * delay so that a large configuration does not start all at once. */
#include "ike_module.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/context/ike_process.h"
#include "app_ike/jobs/ike_conn_jobs.h"
#include "app_ike/module/ike_module_internal.h"
#include "app_ike/sp/secpolicy.h"
#include "trace/ike_debug.h"

/* Hands out start delays and turns configured children into acquire jobs. ike_module_start_config
   walks every peer's children with one running index and one running total; for each child it asks
   ike_module_batch_timeout for a delay and passes it to ike_module_start_one_config, which finds
   the outbound policy and dispatches the job. The delay is nonzero only at a positive multiple of
   the limit: with limit 2 and delay 5, indexes 0 to 4 get 0, 0, 5, 0, 10. A limit or delay of 0
   turns delays off. The first child that fails ends the walk. */
vkr_i32_t ike_module_batch_timeout(vkr_i32_t index, vkr_i32_t limit, vkr_i32_t delay, vkr_i32_t* p_total)
{
    if (index > 0 && limit != 0 && delay != 0 && index % limit == 0) {
        *p_total += delay;
        return *p_total;
    }
    return 0;
}

/* Returns 0 once the job is dispatched, which says nothing yet about the tunnel itself; a missing
   argument, address, selector, policy or job gives -1. */
int ike_module_start_one_config(struct peer_cfg_st* p_peer_cfg, struct child_cfg_st* p_child_cfg, int timeout)
{
    const ike_cfg_t* p_ike = p_peer_cfg != NULL ? peer_cfg_get_ike(p_peer_cfg) : NULL;
    if (!ike_module_is_initialised() || p_ike == NULL || p_child_cfg == NULL) {
        return -1;
    }
    host_t* p_local = host_new_from_string_and_port(p_ike->p_local, 0);
    host_t* p_remote = host_new_from_string_and_port(p_ike->p_remote, 0);
    /* Only the first local and first remote selector take part in the policy lookup and go into
       the job, even when the child lists several. */
    traffic_selector_t* p_tsi = ts_list_first(child_cfg_get_localtss(p_child_cfg));
    traffic_selector_t* p_tsr = ts_list_first(child_cfg_get_remotetss(p_child_cfg));
    secpolicy_t* p_sp = NULL;
    process_acq_job_t* p_job = NULL;
    int rc = -1;
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "child_name: %s", child_cfg_get_name(p_child_cfg));
    if (p_local != NULL && p_remote != NULL && p_tsi != NULL && p_tsr != NULL &&
        (p_sp = sp_lookup_by_ts(SP_DIR_OUT, p_local, p_remote, p_tsi, p_tsr)) != NULL) {
        /* the job takes the policy reference over, and releases it */
        if ((p_job = process_acq_job_new(p_sp, *p_tsi, *p_tsr)) == NULL) {
            /* No job exists to take the policy reference over, so it has to be given back here. */
            sp_delete(p_sp);
        } else if (ike_process_dispatch_timeout_job(&p_job->pub_job, timeout) != 0) {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "start config dispatch error: %s", child_cfg_get_name(p_child_cfg));
            /* A job that was not dispatched still belongs to this function; deleting it also
               releases the policy it took over. */
            ike_job_delete(&p_job->pub_job);
        } else {
            rc = 0;
        }
    }
    host_delete(p_local);
    host_delete(p_remote);
    return rc;
}

/* Starts at most num children, counted across all peers; 0 starts none, and a negative num never
   equals the index, so it sets no bound. A configuration without children returns 0. */
int ike_module_start_config(int num, int limit, int delay)
{
    if (!ike_module_is_initialised()) {
        return -1;
    }
    peer_cfg_enumerator_t* p_peers = ike_config_new_peer_cfg_enumerator(NULL, NULL, 0);
    peer_cfg_t* p_peer = NULL;
    vkr_i32_t index = 0;
    /* Kept outside both loops so that the delay goes on growing from one peer to the next. */
    vkr_i32_t total = 0;
    int rc = 0;
    /* The count is tested before the enumerator moves, so no further peer is fetched once num
       children have been started. */
    while (rc == 0 && index != num && p_peers != NULL && ike_config_enumerate_peer_cfg(p_peers, &p_peer)) {
        vkr_list_enumerator_t* p_children = peer_cfg_new_child_enumerator(p_peer);
        child_cfg_t* p_child = NULL;
        while (rc == 0 && index != num && p_children != NULL &&
               vkr_list_enumerator_enumerate(p_children, VKR_TRUE, (void**)&p_child)) {
            vkr_i32_t timeout = ike_module_batch_timeout(index, limit, delay, &total);
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "start child config %s", child_cfg_get_name(p_child));
            if (ike_module_start_one_config(p_peer, p_child, timeout) != 0) {
                IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "start child config %s error", child_cfg_get_name(p_child));
                /* Ends both loops through their rc test, while the enumerators are still deleted
                   below. Jobs dispatched for earlier children stay dispatched. */
                rc = -1;
            }
            index++;
        }
        if (p_children != NULL) {
            vkr_list_enumerator_delete(p_children);
        }
    }
    if (p_peers != NULL) {
        ike_config_delete_peer_cfg_enumerator(p_peers);
    }
    return rc;
}
