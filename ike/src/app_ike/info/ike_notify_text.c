/*
 * Turns an IKE notify number into readable text, in Chinese or in English. Both public lookups
 * share one search over a constant table and differ only in the column they return. The table is
 * never written, so the lookups need no set-up and no lock.
 */
#include "app_ike/info/ike_info.h"

typedef struct notify_type_st {
    vkr_u32_t type;
    const vkr_i8_t* p_en_string;
    const vkr_i8_t* p_string;
} notify_type_t;

/* The rows are not in numeric order (24578 follows 36137), so a search that relies on sorted
   numbers would miss entries. A new row needs both strings, because a null one would be handed to
   the caller as it stands. */
static const notify_type_t notify_types[] = {
    {1, "INVALID_PAYLOAD_TYPE", "无效的载荷类型"},
    {2, "DOI_NOT_SUPPORTED", "不支持的DOI"},
    {3, "SITUATION_NOT_SUPPORTED", "不支持的SITUATION"},
    {4, "INVALID_COOKIE", "无效的COOKIE"},
    {5, "INVALID_MAJOR_VERSION", "无效的主版本"},
    {6, "INVALID_MINOR_VERSION", "无效的微版本"},
    {7, "INVALID_EXCHANGE_TYPE", "无效的交换类型"},
    {8, "INVALID_FLAGS", "无效的标志"},
    {9, "INVALID_MESSAGE_ID", "无效的消息ID"},
    {10, "INVALID_PROTOCOL_ID", "无效的协议号"},
    {11, "INVALID_SPI", "无效的SPI"},
    {12, "INVALID_TRANSFORM_ID", "无效的变换号"},
    {13, "ATTRIBUTES_NOT_SUPPORTED", "不支持的属性"},
    {14, "NO_PROPOSAL_CHOSEN", "建议不被接受"},
    {15, "BAD_PROPOSAL_SYNTAX", "错误的建议语法"},
    {16, "PAYLOAD_MALFORMED", "错误的载荷格式"},
    {17, "INVALID_KEY_INFORMATION", "无效的密钥信息"},
    {18, "INVALID_ID_INFORMATION", "无效的ID信息"},
    {19, "INVALID_CERT_ENCODING", "无效的证书编码"},
    {20, "INVALID_CERTIFICATE", "无效的证书"},
    {21, "CERT_TYPE_UNSUPPORTED", "不支持的证书类型"},
    {22, "INVALID_CERT_AUTHORITY", "无效的证书机构"},
    {23, "INVALID_HASH_INFORMATION", "无效的HASH信息"},
    {24, "AUTHENTICATION_FALIED", "失败的鉴别"},
    {25, "INVALID_SIGNATURE", "无效的签名"},
    {26, "ADDRESS_NOTIFICATION", "地址通知"},
    {27, "NOTIFY_SA_LIFETIME", "安全联盟生存期通知"},
    {28, "CERTFICATE_UNAVAILABLE", "证书不可用"},
    {29, "UNSUPPORTED_EXCHANGE_TYPE", "不支持的交换类型"},
    {30, "UNEQUAL_PAYLOAD_LENGTHS", "错误的载荷长度"},
    {36136, "DPD_R_U_THERE", "DPD请求"},
    {36137, "DPD_R_U_THERE_ACK", "DPD响应"},
    {24578, "INITIAL_CONTACT", "初始交换"},
};

static const notify_type_t* notify_type_find(notify_type_e type)
{
    for (vkr_u32_t i = 0; i < sizeof(notify_types) / sizeof(notify_types[0]); i++) {
        if (notify_types[i].type == (vkr_u32_t)type) {
            return &notify_types[i];
        }
    }
    return NULL;
}

const vkr_i8_t* notify_string(notify_type_e type)
{
    const notify_type_t* p_row = notify_type_find(type);
    /* A number without a row, such as 31, gets a fixed text instead of null, so the result can go
       straight into a %s. It points to constant storage and must not be freed. */
    return p_row != NULL ? p_row->p_string : "未知通知类型";
}

const vkr_i8_t* notify_string_en(notify_type_e type)
{
    const notify_type_t* p_row = notify_type_find(type);
    return p_row != NULL ? p_row->p_en_string : "UNKNOWN NOTIFY TYPE";
}
