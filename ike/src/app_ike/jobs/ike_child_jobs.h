/* The timed jobs of one phase-2 connection: its removal at expiry, found by
 * unique id (or by protocol, SPI and destination), and the delayed install
 * of a rekeyed SA's outbound half, found by unique id. Each checks out the
 * phase-1 connection that holds the child wherever it has moved. */
#ifndef IKE_CHILD_JOBS_H
#define IKE_CHILD_JOBS_H

#include "app_ike/jobs/ike_job.h"
#include "app_ike/public/ipsec_types.h"
#include "base/host.h"

VKR_BEGIN_DECLS

typedef struct close_child_conn_job_st {
    ike_job_t pub_job;
    vkr_u32_t unique_id; /* 0: found by the next three */
    ipsec_protocol_e proto;
    vkr_u32_t spi;
    host_t* p_dest; /* owned copy, may be null */
} close_child_conn_job_t;

typedef struct delay_install_child_sa_job_st {
    ike_job_t pub_job;
    vkr_u32_t unique_id;
} delay_install_child_sa_job_t;

/* Null when memory runs out; the host is copied. */
close_child_conn_job_t* close_child_conn_job_new(ipsec_protocol_e proto, vkr_u32_t spi, const host_t* p_dest);
close_child_conn_job_t* close_child_conn_job_new_by_id(vkr_u32_t unique_id);
delay_install_child_sa_job_t* delay_install_child_sa_job_new(vkr_u32_t unique_id);

VKR_END_DECLS

#endif
