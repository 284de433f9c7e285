/*
 * Carries the Mode-Config exchange over an established phase 1: it builds and seals requests and
 * replies, checks and opens incoming messages, and acts on the result. ike_mode_config_exchange
 * passes a message to parse_mode_config, which has parse_attribute fill the vip state, and then to
 * handle_mode_config, which branches on vip.type. vip.msg_id ties a reply to its request, and
 * vip.reply_due says that a request is still waiting for its answer. A message refused while
 * parsing is dropped, whereas a failure while handling closes the connection.
 */
#include "app_ike/modecfg/ike_mode_config.h"

#include "app_ike/config/global_config.h"
#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/info/ike_info_seal.h"
#include "app_ike/phase1/ike_timers.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>

/* The text is written to the connection's own log_str, which the attribute parser prints directly. */
static const vkr_i8_t* mode_config_log(ike_conn_t* p_ike_conn)
{
    return ike_conn_log_string(p_ike_conn, p_ike_conn->log_str, sizeof(p_ike_conn->log_str));
}

/* A request draws a new message id and remembers it; a reply goes out under the id that
   parse_mode_config stored from the peer's request. p_child matters only for a reply. Any other
   type is refused with -1. */
vkr_result_t send_mode_config(ike_conn_t* p_ike_conn, vkr_u32_t type, const child_cfg_t* p_child)
{
    vkr_u8_t body[IKE_MSG_BUF_SIZE];
    vkr_u8_t mid[4];
    vkr_i32_t len;
    if (p_ike_conn == NULL || p_ike_conn->p_ph1 == NULL) {
        return -1;
    }
    if (type == VIP_TYPE_REQUEST) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "Mode-Config封装请求消息,阶段一:%s", mode_config_log(p_ike_conn));
        if (ike_info_new_msg_id(mid) != 0) {
            return -1;
        }
        /* Copied as raw bytes here and compared as raw bytes on receipt, so the processor's byte
           order plays no part: an id sent as 00 00 00 2A is stored in just that order. */
        memcpy(&p_ike_conn->vip.msg_id, mid, 4);
        len = install_mode_config_request(body, p_ike_conn->vip.p_ts_reply);
    } else if (type == VIP_TYPE_REPLY) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "Mode-Config封装响应消息,阶段一:%s", mode_config_log(p_ike_conn));
        memcpy(mid, &p_ike_conn->vip.msg_id, 4);
        len = install_mode_config_reply(p_ike_conn, body, p_child);
    } else {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config封装消息类型错误,阶段一:%s", mode_config_log(p_ike_conn));
        return -1;
    }
    /* The builders report failure as a negative length, which must be caught before the cast to
       unsigned below. */
    if (len < 0) {
        return -1;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config封装消息时,消息总长度：%d,阶段一:%s", len, mode_config_log(p_ike_conn));
    if (ike_info_seal_send(p_ike_conn, IKE_EXCH_TRANSACTION, mid, IKE_NP_ATTR, body, (vkr_u32_t)len,
                           type == VIP_TYPE_REQUEST) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config封装消息时,加密失败,阶段一:%s", mode_config_log(p_ike_conn));
        return -1;
    }
    if (type == VIP_TYPE_REQUEST) {
        /* re-sent like a main-mode message, within the same limit */
        p_ike_conn->vip.reply_due = VKR_TRUE;
        /* Counting restarts at zero so that retransmissions spent during the phase 1 negotiation
           do not shorten the attempts left for this request. */
        p_ike_conn->p_ph1->retran_cnt = 0;
        add_recv_ph1(p_ike_conn);
    }
    return 0;
}

/* The plain header fields are checked before anything is allocated or opened. A return of 0 means
   the message was opened and accepted as a whole; it does not mean that each attribute in it was
   understood. */
vkr_result_t parse_mode_config(ike_conn_t* p_ike_conn, const vkr_u8_t* p_rx, vkr_u32_t len)
{
    ike_info_rx_t* p_info;
    vkr_i32_t rc;
    if (p_ike_conn == NULL || p_rx == NULL || len < IKE_HDR_LEN) {
        return -1;
    }
    /* Byte 19 of the header holds the flags, and the test wants the encryption bit alone: a value
       of 3, with the commit bit also set, is refused. */
    if (p_rx[19] != 1) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config消息未加密,放弃解析,阶段一:%s", mode_config_log(p_ike_conn));
        return -1;
    }
    /* Message id 0 belongs to the phase 1 negotiation itself, so a transaction exchange cannot use
       it. */
    if (ike_get32(p_rx + 20) == 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config消息msgid=0,放弃解析,阶段一:%s", mode_config_log(p_ike_conn));
        return -1;
    }
    if (p_ike_conn->status != PH1_STATUS_RUNNING && p_ike_conn->status != PH1_STATUS_EXPIRE) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config解析消息时阶段一未协商完成,放弃解析,阶段一:%s",
                  mode_config_log(p_ike_conn));
        return -1;
    }
    /* The hash has to come first because it covers the payload that follows it. */
    if (p_rx[16] != IKE_NP_HASH) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config解析消息时,ike头中np不为hash,放弃解析,阶段一:%s",
                  mode_config_log(p_ike_conn));
        return -1;
    }
    /* Applies only while a request is outstanding, and then to any message, including a request
       from the peer. At other times the id in the header is simply adopted further down. */
    if (p_ike_conn->vip.reply_due && memcmp(&p_ike_conn->vip.msg_id, p_rx + 20, 4) != 0) {
        /* a reply answers our request, under its message id */
        ike_log(VKR_FALSE, 2, IKE_E_PARSE_MODE_CONFIG_FAIL, "Mode-Config响应的消息ID与请求不一致,放弃解析,阶段一:%s",
                mode_config_log(p_ike_conn));
        ike_log(VKR_TRUE, 2, IKE_E_PARSE_MODE_CONFIG_FAIL,
                "Mode-Config reply with a message id other than the request's, ignored: %s", mode_config_log(p_ike_conn));
        return -1;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "Mode-Config解析消息时,消息总长度:%d,阶段一:%s", (vkr_i32_t)len,
              mode_config_log(p_ike_conn));
    /* From here on there is no early return: each outcome is recorded in rc and reaches the single
       vkr_free below. */
    if ((p_info = vkr_malloc(sizeof(*p_info))) == NULL) {
        return -1;
    }
    rc = ike_info_open(p_ike_conn, p_rx, len, p_info);
    if (rc == IKE_INFO_OPEN_OK &&
        p_info->body_len != p_info->avail) { /* the attribute payload fills the rest of the message */
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config解析消息时,ike头中长度或hash载荷头中长度有误,阶段一:%s",
                  mode_config_log(p_ike_conn));
        rc = IKE_INFO_OPEN_HASH_LEN;
    } else if (rc == IKE_INFO_OPEN_OK && p_info->hash_np != IKE_NP_ATTR) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config解析消息时,hash载荷下一个载荷错误:%d,阶段一:%s",
                  (vkr_i32_t)p_info->hash_np, mode_config_log(p_ike_conn));
        rc = IKE_INFO_OPEN_HASH;
    } else if (rc != IKE_INFO_OPEN_OK) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config解析消息失败(%d),阶段一:%s", rc, mode_config_log(p_ike_conn));
    }
    /* The vip state is written only past this test, so a refused message changes neither the
       stored id nor the attributes. */
    if (rc == IKE_INFO_OPEN_OK) {
        memcpy(&p_ike_conn->vip.msg_id, p_rx + 20, 4);
        /* attributes read before a refused one stay; the exchange goes on */
        (void)parse_attribute(p_info->p_body, p_info->body_len, p_ike_conn);
    }
    vkr_free(p_info);
    return rc == IKE_INFO_OPEN_OK ? 0 : -1;
}

/* The first child configuration of the peer that takes part in mode
 * configuration, in list order. */
static child_cfg_t* mode_config_child(ike_conn_t* p_ike_conn)
{
    /* Without a peer configuration the walk starts from a NULL list, which vkr_list_begin has to
       accept. */
    vkr_list_t* p_children = p_ike_conn->p_peer_cfg != NULL ? peer_cfg_get_childs(p_ike_conn->p_peer_cfg) : NULL;
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_children); p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
        child_cfg_t* p_child = p_it->p_data;
        if (child_cfg_get_client_mode_config(p_child) || child_cfg_get_server_mode_config(p_child)) {
            return p_child;
        }
    }
    return NULL;
}

/* For a request this side chooses an address and answers; for a reply it adjusts lifetimes and
   starts the waiting child negotiations. A return of -1 makes ike_mode_config_exchange close the
   connection. */
vkr_result_t handle_mode_config(ike_conn_t* p_ike_conn)
{
    virtual_ip_t* p_vip;
    if (p_ike_conn == NULL) {
        return -1;
    }
    p_vip = &p_ike_conn->vip;
    if (p_vip->type == VIP_TYPE_REQUEST) {
        child_cfg_t* p_child = mode_config_child(p_ike_conn);
        traffic_selector_t* p_ts;
        if (p_child == NULL || (p_ts = ts_new()) == NULL) {
            return -1;
        }
        /* The address offered is the built-in one as a /32, a single host; what the peer proposed
           in p_ts_request is not consulted here. */
        if (set_virtual_ip_ts(p_ts, MODE_CFG_SERVER_VIP, 32) != 0) {
            ts_delete(p_ts);
            return -1;
        }
        /* The old selector is given up only after the new one is complete, so a failure above
           leaves it in place. */
        ts_delete(p_vip->p_ts_reply);
        p_vip->p_ts_reply = p_ts;
        p_vip->life_time = global_config_get_mode_config_lifetime(MODE_CFG_SERVER_LIFETIME);
        /* The lifetime is only ever shortened: with 3600 for the address, a phase 1 of 86400 drops
           to 3600 and one of 1800 keeps its 1800. */
        if (p_ike_conn->life_time > p_vip->life_time) {
            p_ike_conn->life_time = p_vip->life_time;
        }
        if (send_mode_config(p_ike_conn, VIP_TYPE_REPLY, p_child) != 0) {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "Mode-Config发送错误,阶段一:%s", mode_config_log(p_ike_conn));
            return -1;
        }
        p_vip->server = VKR_TRUE;
        return 0;
    }
    if (p_vip->type == VIP_TYPE_REPLY) {
        /* The answer is in, so the message id test in parse_mode_config no longer applies. */
        p_vip->reply_due = VKR_FALSE;
        /* install_ip is set for a first or changed address, so a renewal with the same address
           does not raise the flag here. */
        if (p_vip->install_ip) {
            p_ike_conn->start_ph2_flag = 1;
        }
        /* Zero means no address lifetime is known, and phase 1 then keeps its own timing. */
        if (p_vip->life_time != 0 && p_ike_conn->life_time > p_vip->life_time) {
            /* the phase 1 lives no longer than the address */
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "Mode-Config重新定时阶段一更新以及删除,阶段一:%s", mode_config_log(p_ike_conn));
            p_ike_conn->life_time = p_vip->life_time;
            add_del_ph1_sec(p_ike_conn, p_vip->life_time);
            /* and is renewed before then: the successor asks for the
             * address again, and the tunnel goes on */
            add_upd_ph1(p_ike_conn);
        }
        if (p_ike_conn->start_ph2_flag) {
            /* Cleared before the tasks start, so a later reply does not start them again unless
               the flag is raised anew. */
            p_ike_conn->start_ph2_flag = 0;
            ike_conn_start_queued_child_tasks(p_ike_conn);
            p_vip->server = VKR_TRUE;
        }
        return 0;
    }
    p_vip->server = VKR_TRUE;
    return 0;
}

/* Returns 0 both for a handled message and for a dropped one; -1 is returned only once the
   connection has been closed. */
vkr_i32_t ike_mode_config_exchange(ike_conn_t* p_ike_conn, message_t* p_msg)
{
    const vkr_u8_t* p_rx = NULL;
    vkr_u32_t len = 0;
    if (p_ike_conn == NULL || !ike_info_message_bytes(p_ike_conn, p_msg, &p_rx, &len)) {
        return 0;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "(%s):Mode-Config解析消息.", mode_config_log(p_ike_conn));
    /* A message that fails before its HASH is proven may come from anyone
     * who saw the cookies: dropped, it does not close the connection. */
    if (parse_mode_config(p_ike_conn, p_rx, len) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "(%s):Mode-Config解析消息失败.", mode_config_log(p_ike_conn));
        return 0;
    }
    if (handle_mode_config(p_ike_conn) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "(%s):Mode-Config处理消息错误.", mode_config_log(p_ike_conn));
        (void)ike_conn_close(p_ike_conn);
        /* The connection is still written to after ike_conn_close, so that call must leave the
           object allocated. */
        p_ike_conn->del_flag = 1;
        return -1;
    }
    return 0;
}

vkr_result_t mode_config_start(ike_conn_t* p_ike_conn)
{
    if (p_ike_conn == NULL || p_ike_conn->p_ph1 == NULL) {
        return -1;
    }
    return send_mode_config(p_ike_conn, VIP_TYPE_REQUEST, NULL);
}
