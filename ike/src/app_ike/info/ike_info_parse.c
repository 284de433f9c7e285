/*
 * Takes a received informational message apart and acts on it. ike_info_exchange fetches the bytes
 * and parse_info_msg splits by the header flags: a plaintext message goes to info_plain, an
 * encrypted one is opened by ike_info_open and passed by payload type to parse_dpd, info_notify or
 * parse_del. The payload checkers give the payload length or -1. Code that wants the connection
 * ended sets del_flag, and it is that flag, not a parse failure, that makes ike_info_exchange
 * return -1.
 */
#include "app_ike/info/ike_info.h"

#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_control.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/info/ike_info_seal.h"
#include "app_ike/phase1/ike_ph1.h"
#include "ike_module.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>

#define INFO_NOTIFY_HDR_LEN 12

/* Formats into the connection's own log_str, so a later call writes over the text of an earlier
   one. */
static const vkr_i8_t* info_log(ike_conn_t* p_ike_conn)
{
    return ike_conn_log_string(p_ike_conn, p_ike_conn->log_str, sizeof(p_ike_conn->log_str));
}

vkr_i32_t parse_notify_msg(const vkr_u8_t* p_addr, vkr_u32_t avail)
{
    vkr_u32_t len;
    vkr_u32_t type;
    /* The order matters: avail must cover 12 bytes before the length and SPI size are read. With a
       4-byte SPI the length must be at least 16, which lets callers read the SPI without a check
       of their own. */
    if (p_addr == NULL || avail < INFO_NOTIFY_HDR_LEN || (len = ike_get16(p_addr + 2)) < INFO_NOTIFY_HDR_LEN ||
        len > avail || len < INFO_NOTIFY_HDR_LEN + (vkr_u32_t)p_addr[9]) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息/载荷时，载荷长度有误, len");
        return -1;
    }
    /* A following payload is refused, so the NOTIFY has to be the last one. */
    if (p_addr[0] != IKE_NP_NONE) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "通知消息/载荷np不是空，放弃解析");
        return -1;
    }
    if (p_addr[1] != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息/载荷时，通用载荷头保留字段有误，rev");
        return -1;
    }
    if (ike_get32(p_addr + 4) != IKE_DOI_IPSEC) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息/载荷时，doi有误，doi");
        return -1;
    }
    /* No SPI, one AH or ESP SPI, or the two 8-byte cookies. */
    if (p_addr[9] != 0 && p_addr[9] != 4 && p_addr[9] != 16) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息/载荷时，spi长度有误, spi_len");
        return -1;
    }
    type = ike_get16(p_addr + 10);
    /* The DPD types lie above this range and are refused here, so parse_info_msg has to pick them
       out first. */
    if (type > INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS && type != INFO_TYPE_INITIAL_CONTACT) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息/载荷时，通知消息类型(%u)有误, info_type", type);
        return -1;
    }
    return (vkr_i32_t)len;
}

/* The outputs are written only for a 4-byte SPI and otherwise keep the caller's values, which is
   why info_notify starts both at 0. */
vkr_i32_t parse_notify_msg_fix(const vkr_u8_t* p_addr, vkr_u32_t avail, vkr_u8_t* p_protocol, vkr_u32_t* p_spi)
{
    vkr_i32_t len = parse_notify_msg(p_addr, avail);
    if (len >= 0 && p_addr[9] == 4 && p_protocol != NULL && p_spi != NULL) {
        *p_protocol = p_addr[8];
        memcpy(p_spi, p_addr + INFO_NOTIFY_HDR_LEN, 4);
    }
    return len;
}

/* Needs at least 16 bytes, the 12-byte header and the SPI. Unlike parse_notify_msg it looks
   neither at the notify type nor at the next-payload byte. */
vkr_i32_t parse_info_ph2(const vkr_u8_t* p_addr, vkr_u32_t avail)
{
    vkr_u32_t len;
    if (p_addr == NULL || avail < INFO_NOTIFY_HDR_LEN + 4 || (len = ike_get16(p_addr + 2)) < INFO_NOTIFY_HDR_LEN + 4 ||
        len > avail || p_addr[1] != 0 || ike_get32(p_addr + 4) != IKE_DOI_IPSEC ||
        (p_addr[8] != IKE_PROTO_AH && p_addr[8] != IKE_PROTO_ESP) || p_addr[9] != 4) {
        return -1;
    }
    return (vkr_i32_t)len;
}

static void info_log_error_notify(ike_conn_t* p_ike_conn, vkr_u32_t type)
{
    ike_log(VKR_FALSE, 1, IKE_E_NOTIFY_ERROR, "收到错误通知-(%s): %s", notify_string((notify_type_e)type),
            info_log(p_ike_conn));
    ike_log(VKR_TRUE, 1, IKE_E_NOTIFY_ERROR, "receive error notification-(%s): %s",
            notify_string_en((notify_type_e)type), info_log(p_ike_conn));
}

/* An authenticated NOTIFY other than DPD. */
static vkr_i32_t info_notify(ike_conn_t* p_ike_conn, const ike_info_rx_t* p_rx)
{
    vkr_u8_t protocol = 0;
    vkr_u32_t spi = 0;
    vkr_u32_t type;
    child_conn_t* p_child;
    if (parse_notify_msg_fix(p_rx->p_body, p_rx->avail, &protocol, &spi) < 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息失败: %s", info_log(p_ike_conn));
        return -1;
    }
    type = ike_get16(p_rx->p_body + 10);
    if (type == INFO_TYPE_INITIAL_CONTACT) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "解析通知消息，收到INITIAL_CONTACT通知: %s", info_log(p_ike_conn));
        /* Set before the uniqueness check, which receives this same connection. The return keeps
           the notice off the error path below, where a child could be deleted or del_flag set. */
        p_ike_conn->initial_contact_flag = 1;
        (void)ike_conn_mgr_check_uniqueness(p_ike_conn, VKR_TRUE);
        return 0;
    }
    info_log_error_notify(p_ike_conn, type);
    /* The child is looked up through this connection only; an SPI it does not find removes
       nothing. */
    if (p_rx->p_body[9] == 4 && (protocol == IKE_PROTO_AH || protocol == IKE_PROTO_ESP) &&
        (p_child = ike_conn_find_child_conn(p_ike_conn, protocol, spi)) != NULL) {
        (void)ike_conn_delete_child_conn(p_ike_conn, p_child);
    }
    /* Reached with or without an SPI. When the lookup finds no child configuration the connection
       is marked for deletion, and ike_info_exchange returns -1 although this function returns 0. */
    if (!ike_conn_find_exist_child_cfg(p_ike_conn, NULL, VKR_FALSE)) {
        p_ike_conn->del_flag = 1;
    }
    return 0;
}

/* In the clear: checked and reported, never acted on once keys exist. */
static vkr_i32_t info_plain(ike_conn_t* p_ike_conn, const vkr_u8_t* p_rx, vkr_u32_t len)
{
    if (p_rx[16] != IKE_NP_NOTIFY) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "通知消息未加密，放弃解析: %s", info_log(p_ike_conn));
        return -1;
    }
    /* parse_info_msg has already checked that len covers the header, so the subtraction cannot
       wrap. */
    if (parse_notify_msg(p_rx + IKE_HDR_LEN, len - IKE_HDR_LEN) < 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息载荷失败");
        return -1;
    }
    /* Anyone who knows the cookies could send this: with phase-1 keys the
     * peer protects what it means, so an unprotected notice changes nothing. */
    IKE_TRACE(MODULE_CTX, LEVEL_WARN, "(%s): unprotected notification %s ignored", info_log(p_ike_conn),
              notify_string_en((notify_type_e)ike_get16(p_rx + IKE_HDR_LEN + 10)));
    if (p_ike_conn->p_ph1 != NULL && p_ike_conn->p_ph1->keymat_ready) {
        return -1;
    }
    info_log_error_notify(p_ike_conn, ike_get16(p_rx + IKE_HDR_LEN + 10));
    /* Before keys exist the notice ends the connection through del_flag. The -1 then causes no
       parse-failure log, because ike_info_exchange skips that log when the flag is set. */
    p_ike_conn->del_flag = 1;
    return -1;
}

vkr_i32_t parse_info_msg(ike_conn_t* p_ike_conn, const vkr_u8_t* p_rx, vkr_u32_t len)
{
    /* Indexed by the negated result of ike_info_open, so the order must follow
       ike_info_open_err_e: -4 picks the decryption text. Each text used takes exactly one string. */
    static const vkr_i8_t* const open_errors[] = {
        "", "(%s): no phase-1 keys", "(%s):parse info msg, length err", "(%s):parse info msg, iv err",
        "解密通知消息失败: %s", "(%s):parse info msg dec pkg unfill failed", "(%s):parse info msg, hash len err",
        "(%s):解析通知消息时，解析hash失败"};
    ike_info_rx_t* p_info;
    vkr_i32_t rc;
    if (p_ike_conn == NULL || p_rx == NULL || len < IKE_HDR_LEN) {
        return -1;
    }
    IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_rx, len, "PARSE-INFO-MSG: %s", info_log(p_ike_conn));
    /* The flags byte must be exactly 1: a value of 3 also has the encryption bit but takes the
       plaintext path. */
    if (p_rx[19] != 1) {
        return info_plain(p_ike_conn, p_rx, len);
    }
    if (p_rx[16] != IKE_NP_HASH) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息时，ike头中np不为hash，放弃解析: %s", info_log(p_ike_conn));
        return -1;
    }
    /* Holds the whole decrypted message, and p_body points into it, so it may be freed only after
       the handler has returned. */
    p_info = vkr_malloc(sizeof(*p_info));
    if (p_info == NULL) {
        return -1;
    }
    rc = ike_info_open(p_ike_conn, p_rx, len, p_info);
    if (rc != IKE_INFO_OPEN_OK) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, open_errors[-rc], info_log(p_ike_conn));
        vkr_free(p_info);
        return -1;
    }
    switch (p_info->hash_np) {
    case IKE_NP_NOTIFY:
        /* The type sits at bytes 10 and 11, hence the avail test first; a shorter payload falls
           through to info_notify, which refuses it. */
        if (p_info->avail >= INFO_NOTIFY_HDR_LEN && (ike_get16(p_info->p_body + 10) == INFO_TYPE_DPD_R_U_THERE ||
                                                     ike_get16(p_info->p_body + 10) == INFO_TYPE_DPD_R_U_THERE_ACK)) {
            rc = parse_dpd(p_info->p_body, p_info->avail, p_ike_conn) < 0 ? -1 : 0;
            if (rc != 0) {
                IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析DPD消息失败: %s", info_log(p_ike_conn));
            }
        } else {
            rc = info_notify(p_ike_conn, p_info);
        }
        break;
    case IKE_NP_DELETE:
        IKE_TRACE(MODULE_DMN, LEVEL_INFO, "(%s):解析删除通知消息", info_log(p_ike_conn));
        (void)parse_del(p_info->p_body, p_info->avail, p_ike_conn);
        rc = 0;
        break;
    default:
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "(%s):信息交换中载荷类型错误: %d", info_log(p_ike_conn),
                  (vkr_i32_t)p_info->hash_np);
        rc = -1;
        break;
    }
    vkr_free(p_info);
    return rc;
}

vkr_i32_t ike_info_exchange(ike_conn_t* p_ike_conn, message_t* p_msg)
{
    const vkr_u8_t* p_rx = NULL;
    vkr_u32_t len = 0;
    if (p_ike_conn == NULL || !ike_info_message_bytes(p_ike_conn, p_msg, &p_rx, &len)) {
        return 0;
    }
    if (parse_info_msg(p_ike_conn, p_rx, len) != 0 && !p_ike_conn->del_flag) {
        ike_log(VKR_FALSE, 2, IKE_E_PARSE_INFO_MSG_FAIL, "解析信息交换消息失败: %s", info_log(p_ike_conn));
        ike_log(VKR_TRUE, 2, IKE_E_PARSE_INFO_MSG_FAIL, "failed to parse information msg: %s", info_log(p_ike_conn));
    }
    /* Read whatever the parse result was: a NOTIFY taken with 0 can still end the connection, and
       a refused message alone cannot. */
    return p_ike_conn->del_flag ? -1 : 0;
}
