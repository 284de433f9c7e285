/* The older SA parsers the library still exports: a received SA payload is
 * decoded by the shared SA parser (sa_payload.h), then each proposal and
 * transform is checked here, the values gathered are matched against the
 * configured sets (ike_prop_match.h) and recorded in the connection. A
 * refusal sends its notification to the peer (send_notify) and gives -1.
 *
 * The SA parsers take the bytes of the received message from the payload's
 * first byte on: a child connection holds no receive buffer to bound them. */
#ifndef IKE_SA_OLDER_H
#define IKE_SA_OLDER_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/config/ike_cfg.h"
#include "app_ike/conn/child_conn.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/payload/sa_payload.h"

VKR_BEGIN_DECLS

/* Proposals and transforms taken from one payload; more is refused. */
#define SA_OLDER_PROP_MAX 8
#define SA_OLDER_TRAN_MAX 32

#define SA_OLDER_PH1_LIFE_MAX 86400u
#define SA_OLDER_PH2_LIFE_MAX 3600u

/* Attributes a transform carried, as bits for get_missing_attr_*. */
#define SA_ATTR_ENCR 0x01u
#define SA_ATTR_HASH 0x02u
#define SA_ATTR_AUTH 0x04u
#define SA_ATTR_LIFE_TYPE 0x08u
#define SA_ATTR_LIFE 0x10u
#define SA_ATTR_ASYM 0x20u
#define SA_ATTR_MODE 0x40u

/* What one transform offered: the set to match and, in phase 2, its
 * encapsulation mode. */
typedef struct sa_older_tran_st {
    ike_prop_set_t ph1;
    child_prop_set_t ph2;
    vkr_u8_t mode;
} sa_older_tran_t;

/* The transforms of one proposal (phase 2 matches proposal by proposal) or
 * of all proposals (phase 1), and the notification of a refusal. */
typedef struct sa_older_acc_st {
    sa_older_tran_t trans[SA_OLDER_TRAN_MAX];
    vkr_u32_t count;
    vkr_u16_t notify;
} sa_older_acc_t;

/* Main mode: the responder reads the offer of message 1, the initiator the
 * echo of message 2 (one proposal, one transform). The payload's length,
 * or -1. */
vkr_i32_t parse_sa_msg1_ph1(const vkr_u8_t* p_sa, vkr_u32_t avail, ike_conn_t* p_ike_conn);
vkr_i32_t parse_sa_msg2_ph1(const vkr_u8_t* p_sa, vkr_u32_t avail, ike_conn_t* p_ike_conn);
/* Quick mode: the responder reads the offer of message 1, the initiator the
 * echo of message 2 (one transform per proposal). The child records the
 * protocol, mode, algorithms, lifetimes and the peer's SPI of the accepted
 * proposal. */
vkr_i32_t parse_sa_msg1_ph2(const vkr_u8_t* p_sa, vkr_u32_t avail, child_conn_t* p_child);
vkr_i32_t parse_sa_msg2_ph2(const vkr_u8_t* p_sa, vkr_u32_t avail, child_conn_t* p_child);

/* One decoded proposal: its header checked and its transforms added to
 * p_acc. The proposal's length, or -1 with p_acc->notify set. */
vkr_i32_t parse_prop_msg1_ph1(const proposal_substructure_t* p_prop, ike_conn_t* p_ike_conn, sa_older_acc_t* p_acc);
vkr_i32_t parse_prop_msg2_ph1(const proposal_substructure_t* p_prop, ike_conn_t* p_ike_conn, sa_older_acc_t* p_acc);
vkr_i32_t parse_prop_msg1_ph2(const proposal_substructure_t* p_prop, child_conn_t* p_child, sa_older_acc_t* p_acc);
vkr_i32_t parse_prop_msg2_ph2(const proposal_substructure_t* p_prop, child_conn_t* p_child, sa_older_acc_t* p_acc);

/* One decoded transform into p_out. The transform's length, or -1 with
 * *p_notify set. The phase-2 ones take the proposal's protocol (2 AH, 3 ESP). */
vkr_i32_t parse_tran_msg1_ph1(const transform_substructure_t* p_tran, ike_conn_t* p_ike_conn, sa_older_tran_t* p_out,
                              vkr_u16_t* p_notify);
vkr_i32_t parse_tran_msg2_ph1(const transform_substructure_t* p_tran, ike_conn_t* p_ike_conn, sa_older_tran_t* p_out,
                              vkr_u16_t* p_notify);
vkr_i32_t parse_tran_msg1_ph2(const transform_substructure_t* p_tran, vkr_u8_t protocol, child_conn_t* p_child,
                              sa_older_tran_t* p_out, vkr_u16_t* p_notify);
vkr_i32_t parse_tran_msg2_ph2(const transform_substructure_t* p_tran, vkr_u8_t protocol, child_conn_t* p_child,
                              sa_older_tran_t* p_out, vkr_u16_t* p_notify);

/* The text of the first mandatory attribute missing from `present` (SA_ATTR_
 * bits), or NULL when none is. Phase 2 asks for the integrity attribute of
 * ESP only (AH's is its transform id). */
const vkr_i8_t* get_missing_attr_ph1(vkr_u32_t present);
const vkr_i8_t* get_missing_attr_ph2(vkr_u32_t present, vkr_u8_t protocol);

VKR_END_DECLS

#endif
