/* The renewal jobs: a phase-1 connection named by its id, and a phase-2 SA
 * named by protocol, inbound SPI and local address, are rekeyed when their
 * soft lifetime is reached. Neither acts on an HA standby node. */
#ifndef IKE_REKEY_JOBS_H
#define IKE_REKEY_JOBS_H

#include "app_ike/jobs/ike_job.h"
#include "app_ike/public/ipsec_types.h"
#include "base/host.h"
#include "base/ike_conn_id.h"

VKR_BEGIN_DECLS

struct ike_conn_st;

typedef struct rekey_ike_conn_job_st {
    ike_job_t pub_job;
    ike_conn_id_t* p_ike_conn_id;   /* owned copy */
    struct ike_conn_st* p_ike_conn; /* while the job runs, not owned */
} rekey_ike_conn_job_t;

typedef struct rekey_child_conn_job_st {
    ike_job_t pub_job;
    struct ike_conn_st* p_ike_conn; /* not used */
    ipsec_protocol_x_e proto;
    vkr_u32_t spi;   /* inbound, as sent */
    host_t* p_dest;  /* owned copy of the local address */
} rekey_child_conn_job_t;

rekey_ike_conn_job_t* rekey_ike_conn_job_new(const ike_conn_id_t* p_ike_conn_id);
rekey_child_conn_job_t* rekey_child_conn_job_new(ipsec_protocol_x_e proto, vkr_u32_t spi, const host_t* p_dest);

VKR_END_DECLS

#endif
