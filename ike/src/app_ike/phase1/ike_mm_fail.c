/*
 * Turns a failed check of a main-mode message into a trace line, a Chinese and an English log
 * message, an error code and a notification for the peer, and hands the caller's result back
 * unchanged. A check number picks a row with the code, the notification and a general wording; the
 * negotiation's state supplies the message number. A second table is searched for wording special
 * to that message, and the general text is used when nothing fits. Certificate failures take a
 * separate entry with their own texts, since they carry the verifier's result. The tables are
 * constant; the one thing written in the negotiation is its pending notification.
 */
#include "app_ike/phase1/ike_mm_fail.h"

#include "app_ike/conn/ike_conn.h"
#include "base/ike_message.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Row codes besides the real ones: the message's own code (24 to 29), and
 * a failure that is traced only. */
#define MM_CODE_OF_MESSAGE 0
/* Negative, so it can be neither a real error code nor the 0 that asks for the message's code. The
   report functions test for it before they call ike_log. */
#define MM_CODE_TRACE_ONLY (-1)
/* The row's texts name the message being built rather than the one parsed. */
#define MM_ROW_BUILD 1
/* The local and remote addresses follow the text in brackets. */
#define MM_ROW_PAIR 2
/* In message 1 the failure is traced only: the connection goes silently. */
#define MM_ROW_QUIET_FIRST 4

/* Counted in bytes, not characters, and a Chinese character takes several. A longer text is cut by
   snprintf and still terminated. */
#define MM_TEXT_SIZE 256

/* How one check is reported whatever the message: what to tell the peer, which code to log, and
   the wording used when no row of s_mm_texts fits. */
typedef struct mm_check_row_st {
    vkr_u16_t notify; /* sent when no parser named its own; 0 none */
    /* A real IKE_E_ code, MM_CODE_OF_MESSAGE to have mm_code derive it from the state, or
       MM_CODE_TRACE_ONLY to keep the failure out of the log. */
    vkr_i16_t code;
    /* Lets one check report differently by side: MM_CK_HASH logs IKE_E_HASH_VERIFY_FAIL for
       message 5 but the message's own code for message 6. As 0 means "no odd code", this field
       cannot ask for MM_CODE_OF_MESSAGE. */
    vkr_i16_t code_odd; /* when not 0: the code in messages 1, 3 and 5 */
    /* MM_ROW_ bits. MM_ROW_PAIR also decides which arguments this check's rows in s_mm_texts are
       formatted with, so setting or clearing it means revisiting their conversions. */
    vkr_u8_t flags;
    /* Used as a format directly on the arguments given to ike_mm_fail, so its conversions must
       agree in number, type and order with what the callers pass. The English text reads the same
       arguments and needs the same conversions in the same order. */
    const vkr_i8_t* p_chn;
    const vkr_i8_t* p_eng;
} mm_check_row_t;

/* Indexed by the check number. A check added to the enum needs a row here: a missing one would be
   zero-filled and give vsnprintf a NULL format. */
static const mm_check_row_t s_mm_checks[MM_CK_COUNT] = {
    [MM_CK_LENGTH] = {0, MM_CODE_OF_MESSAGE, 0, MM_ROW_QUIET_FIRST, "实际消息长度[%u]和消息头中的长度值[%u]不一致",
                      "the packet length [%u] does not match the length [%u] declared in the header"},
    [MM_CK_HDR_NP] = {INFO_TYPE_INVALID_PAYLOAD_TYPE, MM_CODE_OF_MESSAGE, 0, 0, "消息头中下一个载荷是[%u],应该是[%u]",
                      "next payload in the header is [%u],but expect [%u]"},
    [MM_CK_HDR_FLAG] = {INFO_TYPE_INVALID_FLAGS, MM_CODE_OF_MESSAGE, 0, 0, "消息头中标志位是[%u],应该是[%u]",
                        "flag in the header is [%u],but expect [%u]"},
    [MM_CK_HDR_MSG_ID] = {INFO_TYPE_INVALID_MESSAGE_ID, MM_CODE_OF_MESSAGE, 0, 0, "消息头中消息ID是[%u],应该是[0]",
                          "message id in the header is [%u],but expect [0]"},
    [MM_CK_COOKIES] = {0, MM_CODE_OF_MESSAGE, 0, 0, "消息头中的cookie不属于本次协商",
                       "cookies in the header do not belong to this negotiation"},
    [MM_CK_SA_READ] = {0, MM_CODE_OF_MESSAGE, 0, MM_ROW_QUIET_FIRST, "解析SA载荷失败", "failed to parse SA payload"},
    [MM_CK_NO_PROPOSAL] = {INFO_TYPE_NO_PROPOSAL_CHOSEN, MM_CODE_OF_MESSAGE, 0, 0, "没有匹配的提议",
                           "no proposal chosen"},
    [MM_CK_LIFETIME] = {INFO_TYPE_NO_PROPOSAL_CHOSEN, IKE_E_IKE_LIFETIME_POLICY_FAIL, 0, 0,
                        "双方生存期策略为完全匹配，但双方生存期时间不一致",
                        "lifetime policy of both sides are completely matched, but the lifetime is inconsistent"},
    [MM_CK_SIGN_CERT_READ] = {0, MM_CODE_OF_MESSAGE, 0, 0, "解析签名证书载荷失败",
                              "failed to parse signature certificate payload"},
    [MM_CK_ENCR_CERT_READ] = {0, MM_CODE_OF_MESSAGE, 0, 0, "解析加密证书载荷失败",
                              "failed to parse encryption certificate payload"},
    [MM_CK_CERT_SUBJECTS] = {INFO_TYPE_INVALID_CERTIFICATE, MM_CODE_OF_MESSAGE, 0, 0,
                             "对端签名证书与加密证书的主题不一致",
                             "subjects of the remote signature cert and encryption cert differ"},
    [MM_CK_BUILD] = {0, MM_CODE_OF_MESSAGE, 0, MM_ROW_BUILD, "封装消息失败", "failed to build the message"},
    [MM_CK_NAT_D_UNEXPECTED] = {0, MM_CODE_OF_MESSAGE, 0, 0,
                                "不应该收到nat-d载荷，对方未使能nat或者本地未开启nat，放弃解析",
                                "NAT-D payload is abandoned, since NAT is not enabled locally or remotely"},
    [MM_CK_SK_SEAL] = {0, IKE_E_PK_ENCRYPT_FAIL, 0, MM_ROW_BUILD, "非对称密钥加密对称密钥失败",
                       "failed to do encryption with public key"},
    [MM_CK_SK_OPEN] = {INFO_TYPE_INVALID_KEY_INFORMATION, MM_CODE_OF_MESSAGE, IKE_E_PK_DECRYPT_FAIL, 0,
                       "解密对称密钥载荷失败", "failed to decrypt key exchange payload"},
    [MM_CK_NONCE_OPEN] = {0, MM_CODE_OF_MESSAGE, 0, 0, "解密NONCE载荷失败", "failed to decrypt NONCE payload"},
    [MM_CK_ID_READ] = {INFO_TYPE_INVALID_ID_INFORMATION, MM_CODE_OF_MESSAGE, 0, 0, "解析标识载荷失败",
                       "failed to parse identification payload"},
    [MM_CK_ID_NOT_CERT] = {INFO_TYPE_INVALID_ID_INFORMATION, MM_CODE_OF_MESSAGE, 0, 0, "对端标识与其签名证书主题不一致",
                           "the remote identity is not the subject of its signature cert"},
    [MM_CK_SIGNATURE] = {INFO_TYPE_INVALID_SIGNATURE, IKE_E_PK_VERIFY_FAIL, 0, MM_ROW_PAIR,
                         "载荷数据验签失败:", "failed to verify signature with pubkey:"},
    [MM_CK_KEYS] = {0, MM_CODE_TRACE_ONLY, 0, 0, "calc key error", "calc key error"},
    [MM_CK_HASH_SEAL] = {0, MM_CODE_TRACE_ONLY, 0, MM_ROW_BUILD, "enc failed", "enc failed"},
    [MM_CK_BODY_DECRYPT] = {INFO_TYPE_INVALID_HASH_INFORMATION, IKE_E_SK_DECRYPT_FAIL, 0, 0, "解密消息失败",
                            "failed to do decryption"},
    [MM_CK_BODY_PADDING] = {0, MM_CODE_OF_MESSAGE, 0, 0, "解密消息后去掉消息填充字节失败",
                            "failed to remove padding field after decryption"},
    [MM_CK_HASH] = {INFO_TYPE_INVALID_HASH_INFORMATION, MM_CODE_OF_MESSAGE, IKE_E_HASH_VERIFY_FAIL, MM_ROW_PAIR,
                    "哈希载荷校验失败:", "failed to do hash calibration:"},
    [MM_CK_NOTIFY_TYPE] = {0, MM_CODE_OF_MESSAGE, 0, 0, "解析到通知消息类型非INITIAL_CONTACT(24578)",
                           "information type of notification is NOT INITIAL_CONTACT(24578)"},
    [MM_CK_HASH_NP] = {0, MM_CODE_OF_MESSAGE, 0, 0, "HASH载荷下一个载荷是[%u],应该是空",
                       "next payload of HASH payload is [%u],but expect NULL"},
    [MM_CK_VENDOR_READ] = {0, MM_CODE_OF_MESSAGE, 0, 0, "解析厂商载荷失败", "failed to parse vendor payload"},
    /* the payload's name, then for the next payload what it names and what must follow */
    [MM_CK_PAYLOAD_READ] = {0, MM_CODE_OF_MESSAGE, 0, 0, "解析%s载荷失败", "failed to parse %s payload"},
    [MM_CK_NEXT_PAYLOAD] = {0, MM_CODE_OF_MESSAGE, 0, 0, "%s载荷下一个载荷是[%u],应该是[%u]",
                            "next payload of %s payload is [%u],but expect [%u]"},
    [MM_CK_LAST_NP] = {0, MM_CODE_OF_MESSAGE, 0, 0, "最后一个载荷的下一个载荷是[%u],应该是空[0]",
                       "next payload of the final payload is [%u],but expect [0]"},
    /* the negotiated ids of cipher and hash */
    [MM_CK_NO_CIPHER] = {INFO_TYPE_NO_PROPOSAL_CHOSEN, MM_CODE_OF_MESSAGE, 0, 0,
                         "本端无法创建协商的算法: 加密算法[%d] 哈希算法[%d]",
                         "the negotiated algorithms are not available here: cipher [%d] hash [%d]"},
    [MM_CK_NONCE_PADDING] = {0, MM_CODE_OF_MESSAGE, 0, 0, "解密后去掉NONCE载荷填充字节失败",
                             "failed to remove padding field in NONCE payload after decryption"},
    [MM_CK_ID_OPEN] = {INFO_TYPE_INVALID_ID_INFORMATION, MM_CODE_OF_MESSAGE, 0, 0, "解密ID载荷失败",
                       "failed to decrypt ID payload"},
    [MM_CK_ID_PADDING] = {0, MM_CODE_OF_MESSAGE, 0, 0, "解密后去掉ID载荷填充字节失败",
                          "failed to remove padding field in ID payload after decryption"},
    [MM_CK_NOTIFY_READ] = {0, MM_CODE_OF_MESSAGE, 0, 0, "解析通知载荷失败", "failed to parse notification payload"},
    [MM_CK_NONCE_SEAL] = {0, MM_CODE_TRACE_ONLY, 0, MM_ROW_BUILD, "sym enc nonce failed", "sym enc nonce failed"},
    [MM_CK_ID_SEAL] = {0, MM_CODE_TRACE_ONLY, 0, MM_ROW_BUILD, "sym enc id failed", "sym enc id failed"},
    [MM_CK_SIGN] = {0, MM_CODE_TRACE_ONLY, 0, MM_ROW_BUILD, "签名失败", "sign failed"},
};

/* A message's own wording of a check, when it has one: formats taking the
 * log string and then the check's received values, or the log string and
 * the address pair for the rows marked so. */
typedef struct mm_text_row_st {
    /* Number of the received message, or of the answer for checks marked MM_ROW_BUILD. A sealing
       failure while message 2 is being handled is therefore looked up under 3. */
    vkr_u8_t msg;
    /* An ike_mm_check_e value held in one byte, so check numbers must stay below 256. */
    vkr_u8_t check;
    /* A complete line including its "message N" heading, so it is printed without the heading
       mm_report adds. The first conversion, if there is one, must be a %s for the log string.
       Texts may use fewer conversions than there are arguments, because printf ignores the
       surplus. */
    const vkr_i8_t* p_chn;
    const vkr_i8_t* p_eng;
    /* Compared with strcmp, so it must be spelled just as the caller passes it; a different
       spelling falls through to the general wording. */
    const vkr_i8_t* p_name; /* the payload a per-payload check names; NULL any */
    vkr_u8_t want;          /* the next payload a next-payload check expects; 0 any */
} mm_text_row_t;

/* A text row's `want` for a payload that must be the message's last (the
 * expected next payload 0 would read as "any"). */
#define MM_WANT_LAST 0xFF

/* The first fitting row wins, so a row open to any name or any next payload must stand after
   narrower rows for the same message and check. Many texts spell the expected value out, such as
   [128] for the header of message 3, and print just the received one; if the expected value
   changes, the text has to change with it. */
static const mm_text_row_t s_mm_texts[] = {
    {2, MM_CK_NEXT_PAYLOAD, "解析阶段一消息2-(%s):SA头中下一个载荷是[%u],应该是证书载荷[6]",
     "PARSE-PH1-MSG2 -(%s):next payload in the header is[%u],but expect certificate payload[6]", "SA", 0},
    {2, MM_CK_NEXT_PAYLOAD, "解析阶段一消息2-(%s):证书载荷下一个载荷[%u]应该是证书载荷[6]",
     "PARSE-PH1-MSG2 -(%s):next payload of certificate payload is [%u],but expect certificate payload [6]", "CERT",
     IKE_NP_CERT},
    {3, MM_CK_NEXT_PAYLOAD, "解析阶段一消息3-(%s): 证书载荷下一个载荷[%u],应该是加密证书载荷[6]",
     "PARSE-PH1-MSG3 -(%s): next payload of certificate payload is [%u],but expect certificate payload [6]", "CERT",
     IKE_NP_CERT},
    {3, MM_CK_NEXT_PAYLOAD, "解析阶段一消息3-(%s): 证书载荷下一个载荷[%u],应该是签名载荷[9]",
     "PARSE-PH1-MSG3 -(%s): next payload of certificate payload is [%u],but expect signature payload[9]", "CERT",
     IKE_NP_SIG},
    {3, MM_CK_NEXT_PAYLOAD, "解析阶段一消息3-(%s): ID载荷下一个载荷是[%u],应该是证书载荷[6]",
     "PARSE-PH1-MSG3 -(%s): next payload of ID payload is [%u],but expect certificate payload [6]", "ID", 0},
    {3, MM_CK_NEXT_PAYLOAD, "解析阶段一消息3-(%s):对称密钥载荷下一个载荷[%u]应该是nonce载荷[10]",
     "PARSE-PH1-MSG3 -(%s):next payload of the SK payload is [%u],but expect nonce payload[10]", "SK", 0},
    {3, MM_CK_NEXT_PAYLOAD, "解析阶段一消息3-(%s):NONCE载荷下一个载荷[%d]应该是ID载荷[5]",
     "PARSE-PH1-MSG3 -(%s):next payload of NONCE payload is [%d],but expect ID payload[5]", "NONCE", 0},
    {3, MM_CK_NEXT_PAYLOAD, "解析阶段一消息3-(%s): NAT-D载荷下一个载荷[%u],应该是NAT-D[20]",
     "PARSE-PH1-MSG3 -(%s): next payload of NAT-D payload is [%u],but expect NAT-D[20]", "NAT-D", IKE_NP_NAT_D},
    {3, MM_CK_PAYLOAD_READ, "解析阶段一消息3-(%s): 解析对称密钥载荷错误",
     "PARSE-PH1-MSG3 -(%s): failed to parse SK payload", "SK", 0},
    {3, MM_CK_PAYLOAD_READ, "解析阶段一消息3-(%s): 解析签名载荷失败",
     "PARSE-PH1-MSG3 -(%s): failed to verify signature payload", "SIG", 0},
    {3, MM_CK_PAYLOAD_READ, "解析阶段一消息3-(%s): 解析NAT-D载荷失败",
     "PARSE-PH1-MSG3 -(%s): failed to parse NAT-D payload", "NAT-D", 0},
    {4, MM_CK_NEXT_PAYLOAD, "解析阶段一消息4-(%s): 对称密钥载荷下一个载荷[%u],应该是NONCE载荷[10]",
     "PARSE-PH1-MSG4 -(%s): next payload of key exchange payload is [%u],but expect NONCE payload[10]", "SK", 0},
    {4, MM_CK_NEXT_PAYLOAD, "解析阶段一消息4-(%s): NONCE载荷下一个载荷[%u]应该是ID载荷[5]",
     "PARSE-PH1-MSG4 -(%s): next payload of NONCE payload is [%u],but  expect ID payload[5]", "NONCE", 0},
    {4, MM_CK_NEXT_PAYLOAD, "解析阶段一消息4-(%s):ID载荷下一个载荷是[%u],应该是签名载荷[9]",
     "PARSE-PH1-MSG4 -(%s):next payload of ID payload is [%u],but expect signature payload[9]", "ID", 0},
    {4, MM_CK_NEXT_PAYLOAD, "解析阶段一消息4-(%s):NAT-D载荷下一个载荷[%u]应该是NAT-D载荷[20]",
     "PARSE-PH1-MSG4 - (%s):next payload of NAT-D payload is [%u], but expect NAT-D payload[20]", "NAT-D",
     IKE_NP_NAT_D},
    {4, MM_CK_PAYLOAD_READ, "解析阶段一消息4-(%s): 解析对称密钥载荷错误",
     "PARSE-PH1-MSG4 -(%s): failed to parse key exchange payload", "SK", 0},
    {4, MM_CK_PAYLOAD_READ, "解析阶段一消息4-(%s): 解析签名载荷失败",
     "PARSE-PH1-MSG4 -(%s): failed to parse signature payload", "SIG", 0},
    {4, MM_CK_PAYLOAD_READ, "解析阶段一消息4-(%s): 解析NAT-D载荷失败",
     "PARSE-PH1-MSG4 - (%s): failed to parse NAT-D payload", "NAT-D", 0},
    {1, MM_CK_HDR_NP, "解析阶段一消息1-(%s): 消息头中下一个载荷是[%u],应该是SA[1]载荷",
     "PARSE-PH1-MSG1 -(%s): next payload in the header is [%u],but expect SA payload[1]", NULL, 0},
    {1, MM_CK_HDR_FLAG, "解析阶段一消息1-(%s): 消息头中标志位是[%u],应该是[0]",
     "PARSE-PH1-MSG1 -(%s): flag in the header is[%u],but expect [0]", NULL, 0},
    {1, MM_CK_HDR_MSG_ID, "解析阶段一消息1-(%s): 消息头中消息ID是[%u]，应该是[0]",
     "PARSE-PH1-MSG1 -(%s): message id in the header is [%u]，but expect [0]", NULL, 0},
    {1, MM_CK_LIFETIME, "解析阶段一消息1-(%s):双方生存期策略为完全匹配，但双方生存期时间不一致",
     "PARSE-PH1-MSG1 -(%s):lifetime policy of both sides are completely matched, but the lifetime is inconsistent",
     NULL, 0},
    {1, MM_CK_VENDOR_READ, "解析阶段一消息1-(%s): 解析厂商载荷失败",
     "PARSE-PH1-MSG1 -(%s): failed to parse vendor payload", NULL, 0},
    {1, MM_CK_LAST_NP, "解析阶段一消息1-(%s): 最后一个载荷的下一个载荷是[%u],应该是空[0]",
     "PARSE-PH1-MSG1 -(%s): next payload of the final payload is [%u],but expect [0]", NULL, 0},
    {2, MM_CK_HDR_NP, "解析阶段一消息2-(%s):消息头中下一个载荷是[%u]，应该是SA[1]",
     "PARSE-PH1-MSG2 -(%s):next payload in the header is [%u]，but expect SA[1]", NULL, 0},
    {2, MM_CK_HDR_FLAG, "解析阶段一消息2-(%s):消息头中标志位是[%u]，应该是[0]",
     "PARSE-PH1-MSG2 -(%s):flag in the header is [%u]，but expect [0]", NULL, 0},
    {2, MM_CK_HDR_MSG_ID, "解析阶段一消息2-(%s):消息头中消息ID是[%u]，应该是[0]",
     "PARSE-PH1-MSG2 -(%s): ID in the header is [%u]，but expect [0]", NULL, 0},
    {2, MM_CK_SA_READ, "解析阶段一消息2-(%s): 解析SA载荷失败", "PARSE-PH1-MSG2-(%s): failed to parse SA payload", NULL,
     0},
    {2, MM_CK_LIFETIME, "解析阶段一消息2-(%s):双方生存期策略为完全匹配，但双方生存期时间不一致",
     "PARSE-PH1-MSG2 -(%s):lifetime policy of both sides are completely matched, but the lifetime is inconsistent",
     NULL, 0},
    {2, MM_CK_SIGN_CERT_READ, "解析阶段一消息2-(%s): 解析签名证书载荷失败",
     "PARSE-PH1-MSG2 -(%s): failed to parse signature certificate payload", NULL, 0},
    {2, MM_CK_ENCR_CERT_READ, "解析阶段一消息2-(%s): 解析加密证书载荷失败",
     "PARSE-PH1-MSG2 -(%s): failed to parse encrytion certificate payload", NULL, 0},
    {2, MM_CK_VENDOR_READ, "解析阶段一消息2-(%s): 解析厂商载荷失败",
     "PARSE-PH1-MSG2 -(%s): failed to parse vendor payload", NULL, 0},
    {2, MM_CK_LAST_NP, "解析阶段一消息2-(%s):最后一个载荷的下一个载荷[%u]应该是NULL",
     "PARSE-PH1-MSG2 -(%s):next payload of the final payload is [%u],but expect NULL", NULL, 0},
    {2, MM_CK_LENGTH, "解析阶段一消息2-(%s):实际消息长度[%u]和载荷头中的消息长度[%u]不一致",
     "PARSE-PH1-MSG2 -(%s):the packet length [%u] does not match the length [%u] declared in the header", NULL, 0},
    {3, MM_CK_HDR_NP, "解析阶段一消息3-(%s):消息头下一个载荷是[%u]应该是对称密钥载荷[128]",
     "PARSE-PH1-MSG3 -(%s):next payload of the header is [%u],but expect key exchange payload[128]", NULL, 0},
    {3, MM_CK_HDR_FLAG, "解析阶段一消息3-(%s):消息头标志位是[%u],应该是0",
     "PARSE-PH1-MSG3 -(%s):flag in the header is [%u],but expect 0", NULL, 0},
    {3, MM_CK_HDR_MSG_ID, "解析阶段一消息3-(%s):消息头消息ID[%u],应该是0",
     "PARSE-PH1-MSG3 -(%s): message id in the header is [%u],but expect 0", NULL, 0},
    {3, MM_CK_SK_OPEN, "解析阶段一消息3-(%s):非对称密钥解密对称密钥失败",
     "PARSE-PH1-MSG3 -(%s):failed to do decryption with private key", NULL, 0},
    {3, MM_CK_ID_READ, "解析阶段一消息3-(%s): 解析标识载荷失败",
     "PARSE-PH1-MSG3 - (%s): failed to parse identification payload", NULL, 0},
    {3, MM_CK_SIGN_CERT_READ, "解析阶段一消息3-(%s): 解析签名证书载荷失败",
     "PARSE-PH1-MSG3 -(%s): failed to parse signature certificate payload", NULL, 0},
    {3, MM_CK_ENCR_CERT_READ, "解析阶段一消息3-(%s): 解析加密证书载荷失败",
     "PARSE-PH1-MSG3 -(%s): failed to decrypt encryption certificate payload", NULL, 0},
    {3, MM_CK_SIGNATURE, "载荷数据验签失败: %s(%s)", "failed to verify signature with pubkey: %s(%s)", NULL, 0},
    {3, MM_CK_LENGTH, "解析阶段一消息3-(%s): 消息实际长度[%u]和载荷头中的消息长度[%u]不一致",
     "PARSE-PH1-MSG3 -(%s): message length [%u] does not match with the length[%u] declared in the header", NULL, 0},
    {4, MM_CK_HDR_NP, "解析阶段一消息4-(%s): 消息头下一个载荷[%u]应该是对称密钥[128]",
     "PARSE-PH1-MSG4 -(%s): next payload in the header is [%u], but expect key exchange payload[128]", NULL, 0},
    {4, MM_CK_HDR_FLAG, "解析阶段一消息4-(%s): 消息头中标志位是[%u],应该是[0]",
     "PARSE-PH1-MSG4 -(%s): flag in the header is [%u],but expect [0]", NULL, 0},
    {4, MM_CK_HDR_MSG_ID, "解析阶段一消息4-(%s): 消息头中消息ID是[%u],应该是[0]",
     "PARSE-PH1-MSG4 - (%s): message id in the header is [%u],but expect [0]", NULL, 0},
    {4, MM_CK_SK_OPEN, "解析阶段一消息4-(%s): 解密对称密钥载荷失败",
     "PARSE-PH1-MSG4-(%s): failed to decrypt key exchange payload", NULL, 0},
    {4, MM_CK_NONCE_OPEN, "解析阶段一消息4-(%s): 解密NONCE载荷失败",
     "PARSE-PH1-MSG4 -(%s): failed to decrypt NONCE payload", NULL, 0},
    {4, MM_CK_ID_READ, "解析阶段一消息4-(%s): 解析标识载荷失败",
     "PARSE-PH1-MSG4 -(%s): failed to parse identification payload", NULL, 0},
    {4, MM_CK_SIGNATURE, "解析阶段一消息4-(%s): 载荷数据验签失败:(%s)",
     "PARSE-PH1-MSG4-(%s): failed to verify signature with pubkey:(%s)", NULL, 0},
    {4, MM_CK_NAT_D_UNEXPECTED,
     "解析阶段一消息4-(%s): 解析ph1-msg4时不应该收到nat-d载荷，对方未使能nat或者本地为开启nat，放弃解析",
     "PARSE-PH1-MSG4 -(%s): NAT-D payload is abandoned, since NAT is not enabled locally or remotely", NULL, 0},
    {4, MM_CK_LENGTH, "解析阶段一消息4-(%s):消息实际长度[%u]和消息头中的长度值[%u]不一致",
     "PARSE-PH1-MSG4 -(%s):message length [%u] does not match the length[%u] declared in the header", NULL, 0},
    {5, MM_CK_HDR_NP, "解析阶段一消息5-(%s):消息头下一个载荷是[%u],应该是HASH载荷[8]",
     "PARSE-PH1-MSG5 -(%s): next payload declared in the header is [%u],but expect HASH payload[8]", NULL, 0},
    {5, MM_CK_HDR_FLAG, "解析阶段一消息5-(%s):消息头标志位是[%u],应该是[1]",
     "PARSE-PH1-MSG5 -(%s):flag in the header is [%u], but expect [1]", NULL, 0},
    {5, MM_CK_HDR_MSG_ID, "解析阶段一消息5-(%s):消息头消息ID是[%u],应该是[0]",
     "PARSE-PH1-MSG5 -(%s):message id is [%u],but expect[0]", NULL, 0},
    {5, MM_CK_BODY_DECRYPT, "解析阶段一消息5-(%s):解密消息失败", "PARSE-PH1-MSG5 -(%s):failed to do decryption", NULL,
     0},
    {5, MM_CK_BODY_PADDING, "解析阶段一消息5-(%s):解密后去掉消息填充字节失败",
     "PARSE-PH1-MSG5 -(%s):failed to remove padding field after decryption", NULL, 0},
    {5, MM_CK_HASH, "解析阶段一消息5-(%s):哈希载荷校验失败:(%s)",
     "PARSE-PH1-MSG5 -(%s):failed to hash calibration:(%s)", NULL, 0},
    {5, MM_CK_NOTIFY_TYPE, "解析阶段一消息5-(%s): 解析到通知消息类型非INITIAL_CONTACT(24578)",
     "PARSE-PH1-MSG5 -(%s): information type of notification is NOT INITIAL_CONTACT(24578)", NULL, 0},
    {5, MM_CK_HASH_NP, "解析阶段一消息5-(%s):HASH载荷下一个载荷是[%u],应该是空",
     "PARSE-PH1-MSG5 -(%s):next payload of HASH payload is [%u],but expect NULL", NULL, 0},
    {5, MM_CK_LENGTH, "解析阶段一消息5-(%s):消息实际长度[%u]和消息头中的长度值[%u]不一致",
     "PARSE-PH1-MSG5 - (%s):message length [%u] does not match length [%u] declared in the header", NULL, 0},
    {6, MM_CK_HDR_NP, "解析阶段一消息6-(%s): 消息头中下一个载荷[%u]应该是HASH载荷[8]",
     "PARSE-PH1-MSG6 -(%s): next payload in the header is[%u], but expect HASH payload[8]", NULL, 0},
    {6, MM_CK_HDR_FLAG, "解析阶段一消息6-(%s): 消息头中标志[%u]，应该是1",
     "PARSE-PH1-MSG6 -(%s): flag in the header is [%u]，but expect 1", NULL, 0},
    {6, MM_CK_HDR_MSG_ID, "解析阶段一消息6-(%s): 消息头中消息ID是[%u],应该是0",
     "PARSE-PH1-MSG6 -(%s): message id in the header is [%u],but expect 0", NULL, 0},
    {6, MM_CK_BODY_DECRYPT, "解析阶段一消息6-(%s): 解密消息失败", "PARSE-PH1-MSG6 -(%s): failed to do decryption", NULL,
     0},
    {6, MM_CK_BODY_PADDING, "解析阶段一消息6-(%s): 解密消息后去掉消息填充字节失败",
     "PARSE-PH1-MSG6 -(%s): failed to remove padding field after decryption", NULL, 0},
    {6, MM_CK_HASH, "解析阶段一消息6-(%s):哈希载荷校验失败: (%s)",
     "PARSE-PH1-MSG6 -(%s):failed to do hash calibration: (%s)", NULL, 0},
    {6, MM_CK_LENGTH, "解析阶段一消息6-(%s): 消息实际长度[%u]与消息头中的长度值[%u]不一致",
     "PARSE-PH1-MSG6 -(%s): message length [%u] does not match the length[%u] declared in the header", NULL, 0},
    /* the last payload of messages 3 and 4 */
    {3, MM_CK_NEXT_PAYLOAD, "解析阶段一消息3-(%s): NAT-D载荷下一个载荷[%u],应该是空",
     "PARSE-PH1-MSG3 -(%s): next payload of NAT-D payload is [%u],but expect NULL", "NAT-D", MM_WANT_LAST},
    {3, MM_CK_NEXT_PAYLOAD, "解析阶段一消息3-(%s): 签名载荷下一个载荷[%u],应该是空",
     "PARSE-PH1-MSG3 -(%s): next payload of signature payload is [%u],but expect NULL", "SIG", MM_WANT_LAST},
    {4, MM_CK_NEXT_PAYLOAD, "解析阶段一消息4-(%s):NAT-D载荷下一个载荷[%u]应该是空",
     "PARSE-PH1-MSG4 -(%s):next payload of NAT-D payload is [%u],but expect NULL", "NAT-D", MM_WANT_LAST},
    {4, MM_CK_NEXT_PAYLOAD, "解析阶段一消息4-(%s):签名载荷下一个载荷[%u]应该是空",
     "PARSE-PH1-MSG4 -(%s):next payload of signature payload is [%u],but expect NULL", "SIG", MM_WANT_LAST},
    /* the sealed nonce and identity of messages 3 and 4 */
    {3, MM_CK_NONCE_OPEN, "解析阶段一消息3-(%s): 对称密钥解密Nonce载荷失败",
     "PARSE-PH1-MSG3 -(%s): failed to decrypt Nonce payload with SK", NULL, 0},
    {3, MM_CK_NONCE_PADDING, "解析阶段一消息3-(%s): 解密后去掉NONCE载荷填充字节失败",
     "PARSE-PH1-MSG3 -(%s): failed to remove padding field after decryption", NULL, 0},
    {3, MM_CK_PAYLOAD_READ, "解析阶段一消息3-(%s):解析NONCE载荷失败",
     "PARSE-PH1-MSG3 -(%s):failed to parse NONCE payload", "NONCE", 0},
    {3, MM_CK_ID_OPEN, "解析阶段一消息3-(%s): 对称密钥解密ID载荷失败",
     "PARSE-PH1-MSG3 -(%s): failed to decrypt ID payload with SK", NULL, 0},
    {3, MM_CK_ID_PADDING, "解析阶段一消息3-(%s): 解密后去掉ID载荷填充字节失败",
     "PARSE-PH1-MSG3 - (%s): failed to remove padding field of ID payload after decryption", NULL, 0},
    {4, MM_CK_NONCE_PADDING, "解析阶段一消息4-(%s): 解密后去掉NONCE载荷填充字节失败",
     "PARSE-PH1-MSG4 -(%s): failed to remove padding field in NONCE payload after decryption", NULL, 0},
    {4, MM_CK_PAYLOAD_READ, "解析阶段一消息4-(%s):解析NONCE载荷失败",
     "PARSE-PH1-MSG4 -(%s): failed to parse NONCE payload", "NONCE", 0},
    {4, MM_CK_ID_OPEN, "解析阶段一消息4-(%s):解密ID载荷失败", "PARSE-PH1-MSG4 - (%s): failed to decrypt ID payload",
     NULL, 0},
    {4, MM_CK_ID_PADDING, "解析阶段一消息4-(%s):解密后去掉ID载荷填充字节失败",
     "PARSE-PH1-MSG4 -(%s): failed to remove padding field in ID payload after decryption", NULL, 0},
    {5, MM_CK_NOTIFY_READ, "解析阶段一消息5-(%s):解析通知载荷失败",
     "PARSE-PH1-MSG5 -(%s):failed to parse notification payload", NULL, 0},
    {4, MM_CK_KEYS, "parse ph1 msg4 failed,calc key error", "parse ph1 msg4 failed,calc key error", NULL, 0},
    /* messages being built: the number is the built message's */
    {3, MM_CK_SK_SEAL, "封装阶段一消息3-(%s): 非对称密钥加密对称密钥失败",
     "BUILD-PH1-MSG3 -(%s):failed to do encryption with public key", NULL, 0},
    {4, MM_CK_SK_SEAL, "封装阶段一消息4-(%s): 非对称密钥加密对称密钥失败",
     "BUILD-PH1-MSG4 -(%s):failed to do encryption with public key", NULL, 0},
    {3, MM_CK_NONCE_SEAL, "install ph1 msg3 sym enc nonce failed", "install ph1 msg3 sym enc nonce failed", NULL, 0},
    {4, MM_CK_NONCE_SEAL, "PH1-MSG4-(%s): install ph1 msg4 sym enc nonce failed",
     "PH1-MSG4-(%s): install ph1 msg4 sym enc nonce failed", NULL, 0},
    {3, MM_CK_ID_SEAL, "install ph1 msg3 sym enc id failed", "install ph1 msg3 sym enc id failed", NULL, 0},
    {4, MM_CK_ID_SEAL, "PH1-MSG4-(%s): install ph1 msg4 sym enc id failed",
     "PH1-MSG4-(%s): install ph1 msg4 sym enc id failed", NULL, 0},
    {3, MM_CK_SIGN, "BUILD-PH1-MSG3 签名失败", "BUILD-PH1-MSG3 签名失败", NULL, 0},
    {4, MM_CK_SIGN, "BUILD-PH1-MSG4 签名失败", "BUILD-PH1-MSG4 签名失败", NULL, 0},
    {5, MM_CK_HASH_SEAL, "PH1-MSG5-(%s): ph1_msg45_sub_fsm_4 enc failed",
     "PH1-MSG5-(%s): ph1_msg45_sub_fsm_4 enc failed", NULL, 0},
};

/* Finds the special wording for a check, or NULL when the general one is to be used. For example,
   message 3 with MM_CK_NEXT_PAYLOAD, "CERT" and expected payload 9 passes over the row that wants
   IKE_NP_CERT and returns the next, which wants IKE_NP_SIG. */
static const mm_text_row_t* mm_text_of(vkr_u32_t msg, ike_mm_check_e check, const vkr_i8_t* p_name, vkr_u32_t want)
{
    for (size_t i = 0; i < sizeof(s_mm_texts) / sizeof(s_mm_texts[0]); i++) {
        const mm_text_row_t* p_row = &s_mm_texts[i];
        /* All three conditions must hold: message and check, then name, then expected payload. An
           expected payload of 0 is matched by a row with want 0 or MM_WANT_LAST, so "NAT-D" as the
           last payload of message 3 skips the IKE_NP_NAT_D row and reaches the one saying the next
           payload should be empty. */
        if (p_row->msg == msg && p_row->check == (vkr_u8_t)check &&
            (p_row->p_name == NULL || (p_name != NULL && strcmp(p_row->p_name, p_name) == 0)) &&
            (p_row->want == 0 || p_row->want == want || (p_row->want == MM_WANT_LAST && want == IKE_NP_NONE))) {
            return p_row;
        }
    }
    /* No special wording, as for MM_CK_LENGTH in message 1; ike_mm_fail then formats the text from
       s_mm_checks. */
    return NULL;
}

/* How many unsigned values a check's caller passes. */
static int mm_value_count(ike_mm_check_e check)
{
    /* The count serves the rows of s_mm_texts, which receive their values through an array. The
       general wording reads the argument list itself, which is why MM_CK_NO_CIPHER is not listed
       although its text prints two numbers. A check that gains a special text with numbers must be
       listed here, or that text prints 0. */
    switch (check) {
    case MM_CK_LENGTH:
    case MM_CK_HDR_NP:
    case MM_CK_HDR_FLAG:
    /* The received value comes first and the expected one second. For MM_CK_NEXT_PAYLOAD the
       second also selects the text row. */
    case MM_CK_NEXT_PAYLOAD: return 2;
    case MM_CK_HDR_MSG_ID:
    case MM_CK_LAST_NP:
    /* These pass the received value alone, since their expected value is fixed in the text. */
    case MM_CK_HASH_NP: return 1;
    /* Reading an argument the caller did not pass is undefined behaviour, so an unlisted check
       reads none. */
    default: return 0;
    }
}

/* The number of the message received in the negotiation's state (1 to 6),
 * 0 outside main mode. */
static vkr_u32_t mm_message(const ike_ph1_t* p_ph1)
{
    /* Relies on the main-mode states being numbered consecutively in message order: state value 2
       means that message 3 is being handled. The number stays that of the received message while
       the answer is built, so callers add 1 for the built one. */
    return (p_ph1->status >= PH1_STATUS_INIT && p_ph1->status < PH1_STATUS_RUNNING) ? (vkr_u32_t)p_ph1->status + 1 : 0;
}

/* Picks the code to log for a row, given the number of the received message. */
static vkr_i32_t mm_code(const mm_check_row_t* p_row, vkr_u32_t msg)
{
    /* Outside main mode msg is 0, which is even, so the odd code is not taken there. */
    vkr_i32_t code = (msg % 2 == 1 && p_row->code_odd != 0) ? p_row->code_odd : p_row->code;
    if (code != MM_CODE_OF_MESSAGE) {
        /* Covers both a real code and MM_CODE_TRACE_ONLY, which the caller has to test for before
           logging. */
        return code;
    }
    /* The codes of the six messages must be consecutive: with message 1 at 24, message 4 gives 24
       + 4 - 1 = 27. Outside main mode the general main-mode code is used. */
    return msg != 0 ? IKE_E_PARSE_MAIN_MSG1_FAIL + (vkr_i32_t)msg - 1 : IKE_E_PARSE_MAIN_MSG_FAIL;
}

/* One trace line and, unless traced only, the two log messages. */
static void mm_report(const ike_ph1_t* p_ph1, vkr_bool_t build, vkr_i32_t code, const vkr_i8_t* p_chn,
                      const vkr_i8_t* p_eng)
{
    /* The text names the built message while the code still belongs to the received one.
       MM_CK_BUILD during message 3 is reported as building message 4 but logged with the code of
       message 3, which is 26. */
    vkr_u32_t msg = mm_message(p_ph1) + (build ? 1 : 0);
    const vkr_i8_t* p_log = ike_ph1_log(p_ph1);
    const vkr_i8_t* p_chn_head = build ? "封装阶段一消息" : "解析阶段一消息";
    /* A trace-only failure gets a warning line in Chinese and returns before ike_log, so it leaves
       no log entry in either language. */
    if (code == MM_CODE_TRACE_ONLY) {
        IKE_TRACE(MODULE_LOG, LEVEL_WARN, "%s%u-(%s): %s", p_chn_head, msg, p_log, p_chn);
        return;
    }
    IKE_TRACE(MODULE_LOG, LEVEL_ERROR, "%s%u-(%s): %s", p_chn_head, msg, p_log, p_chn);
    /* The first argument goes with the language: VKR_FALSE accompanies the Chinese text and
       VKR_TRUE the English one. Both entries carry the same code. */
    ike_log(VKR_FALSE, 1, (ike_ecode_e)code, "%s%u-(%s): %s", p_chn_head, msg, p_log, p_chn);
    ike_log(VKR_TRUE, 1, (ike_ecode_e)code, "%s%u -(%s): %s", build ? "BUILD-PH1-MSG" : "PARSE-PH1-MSG", msg, p_log,
            p_eng);
}

/* Appends "(local-remote)" to a text. */
static void mm_add_pair(const ike_ph1_t* p_ph1, vkr_i8_t* p_text, size_t size)
{
    /* Room for two host strings and the few characters around them. */
    vkr_i8_t pair[2 * HOST_STRING_SIZE + 4];
    /* The pair is added after formatting because the callers of these checks do not pass the
       addresses; the general text of such a row ends in a colon and expects them here. */
    size_t used = strlen(p_text);
    host_pair_string(&p_ph1->local, &p_ph1->remote, pair, sizeof(pair));
    /* Keeps size - used from wrapping around. When the text has already filled the buffer, the
       pair is cut or dropped and the text stays terminated. */
    if (used < size) {
        (void)snprintf(p_text + used, size - used, "(%s)", pair);
    }
}

/* Records which notification the peer should get; nothing is sent here. A row whose notify is 0
   leaves the field at "none", and of several failures the first to name a notification keeps it
   for as long as the field is not 0. */
static void mm_ask_notify(ike_ph1_t* p_ph1, vkr_u16_t notify)
{
    /* a parser's own notification goes first */
    if (p_ph1->pending_notify == 0) {
        p_ph1->pending_notify = notify;
    }
}

/* The check in the received message's own words: log string, then the
 * received values, or the address pair where the text ends in it. */
static void mm_fail_in_words(ike_ph1_t* p_ph1, const mm_check_row_t* p_row, const mm_text_row_t* p_text,
                             const vkr_u32_t* p_values)
{
    vkr_i8_t chn[MM_TEXT_SIZE];
    vkr_i8_t eng[MM_TEXT_SIZE];
    const vkr_i8_t* p_log = ike_ph1_log(p_ph1);
    /* Taken from the received message even when the text speaks of the one being built, just as in
       mm_report. */
    vkr_i32_t code = mm_code(p_row, mm_message(p_ph1));
    /* Both kinds of row start with the log string but differ in what follows: here a string, in
       the other branch two unsigned numbers. A text whose conversions belong to the other kind
       would make snprintf read an argument of the wrong type. */
    if (p_row->flags & MM_ROW_PAIR) {
        vkr_i8_t pair[2 * HOST_STRING_SIZE + 4];
        host_pair_string(&p_ph1->local, &p_ph1->remote, pair, sizeof(pair));
        (void)snprintf(chn, sizeof(chn), p_text->p_chn, p_log, pair);
        (void)snprintf(eng, sizeof(eng), p_text->p_eng, p_log, pair);
    } else {
        (void)snprintf(chn, sizeof(chn), p_text->p_chn, p_log, p_values[0], p_values[1]);
        (void)snprintf(eng, sizeof(eng), p_text->p_eng, p_log, p_values[0], p_values[1]);
    }
    /* Applies the silent treatment of message 1 to special texts as well, so adding such a text
       for a marked check does not start logging it. */
    if ((p_row->flags & MM_ROW_QUIET_FIRST) && mm_message(p_ph1) == 1) {
        code = MM_CODE_TRACE_ONLY;
    }
    /* Reached by checks such as MM_CK_KEYS and MM_CK_SIGN, whose rows ask for a trace and no log
       entry. */
    if (code == MM_CODE_TRACE_ONLY) {
        IKE_TRACE(MODULE_LOG, LEVEL_WARN, "%s", chn);
        return;
    }
    /* The finished text goes in as an argument, not as the format, so a percent sign inside the
       log string is not interpreted. */
    IKE_TRACE(MODULE_LOG, LEVEL_ERROR, "%s", chn);
    ike_log(VKR_FALSE, 1, (ike_ecode_e)code, "%s", chn);
    ike_log(VKR_TRUE, 1, (ike_ecode_e)code, "%s", eng);
}

/* Reports a failed check and returns rc as given, so a caller can report and leave in one
   statement. The arguments after check must be those the row's text takes: the payload name first
   for MM_CK_PAYLOAD_READ and MM_CK_NEXT_PAYLOAD, then the numbers as 32-bit values. The compiler
   does not check them, and a wrong count or type is undefined behaviour. */
vkr_i32_t ike_mm_fail(ike_ph1_t* p_ph1, vkr_i32_t rc, ike_mm_check_e check, ...)
{
    const mm_check_row_t* p_row;
    const mm_text_row_t* p_text;
    const vkr_i8_t* p_name = NULL;
    /* Zeros stand in for values the check does not pass, since mm_fail_in_words hands both to
       snprintf whatever the check. */
    vkr_u32_t values[2] = {0, 0};
    vkr_i8_t chn[MM_TEXT_SIZE];
    vkr_i8_t eng[MM_TEXT_SIZE];
    va_list ap;
    /* Tested before check is used as an index. With no negotiation or an unknown check nothing is
       reported, but the caller still gets its result. */
    if (p_ph1 == NULL || check < 0 || check >= MM_CK_COUNT) {
        return rc;
    }
    p_row = &s_mm_checks[check];
    /* the arguments as the row's text takes them: the payload's name for
     * the per-payload checks, then the received and the expected value */
    va_start(ap, check);
    /* The name must be taken first, because va_arg can only walk forward and the numbers follow
       it. */
    if (check == MM_CK_PAYLOAD_READ || check == MM_CK_NEXT_PAYLOAD) {
        p_name = va_arg(ap, const vkr_i8_t*);
    }
    for (int i = 0; i < mm_value_count(check); i++) {
        values[i] = va_arg(ap, vkr_u32_t);
    }
    va_end(ap);
    /* values[1] is passed as the expected payload for every check. For MM_CK_LENGTH it is really
       the declared length, which does no harm because the rows with a non-zero want all belong to
       MM_CK_NEXT_PAYLOAD. */
    p_text = mm_text_of(mm_message(p_ph1) + ((p_row->flags & MM_ROW_BUILD) ? 1u : 0u), check, p_name, values[1]);
    if (p_text != NULL) {
        /* The payload name is not handed on; a special text already has it written out. */
        mm_fail_in_words(p_ph1, p_row, p_text, values);
        mm_ask_notify(p_ph1, p_row->notify);
        return rc;
    }
    /* The list is started afresh for each use: the selection above consumed it, and after
       vsnprintf its position is indeterminate, so the English text needs another start too. */
    va_start(ap, check);
    (void)vsnprintf(chn, sizeof(chn), p_row->p_chn, ap);
    va_end(ap);
    va_start(ap, check);
    (void)vsnprintf(eng, sizeof(eng), p_row->p_eng, ap);
    va_end(ap);
    /* Has to follow the formatting, since the pair is appended to the finished text. */
    if (p_row->flags & MM_ROW_PAIR) {
        mm_add_pair(p_ph1, chn, sizeof(chn));
        mm_add_pair(p_ph1, eng, sizeof(eng));
    }
    /* A check marked MM_ROW_QUIET_FIRST is traced only in message 1, whatever its row's code says:
       a wrong length there leaves a warning and no log entry. Otherwise mm_code decides, and it
       too may answer trace only. */
    mm_report(p_ph1, (p_row->flags & MM_ROW_BUILD) != 0,
              (p_row->flags & MM_ROW_QUIET_FIRST) && mm_message(p_ph1) == 1 ? MM_CODE_TRACE_ONLY
                                                                               : mm_code(p_row, mm_message(p_ph1)),
              chn, eng);
    mm_ask_notify(p_ph1, p_row->notify);
    return rc;
}

/* The certificate checks of messages 2 and 3 in their own words: log
 * string, peer address, the result's text. */
static const vkr_i8_t* const s_mm_cert_texts[2][2][2] = {
    /* message 2: signing, encryption; each Chinese, English */
    {{"解析阶段一消息2-(%s): 对端(%s)签名证书验证失败: %s",
      "PARSE-PH1-MSG2-(%s): remote(%s) signature cert verify failed: %s"},
     {"解析阶段一消息2-(%s): 对端(%s)加密证书验证失败: %s",
      "PARSE-PH1-MSG2-(%s): remote(%s) encryption cert verify failed: %s"}},
    {{"解析阶段一消息3-(%s): 对端(%s)签名证书验证失败: %s",
      "PARSE-PH1-MSG3-(%s): remote(%s) signature cert verify failed: %s"},
     {"解析阶段一消息3-(%s): 对端(%s)加密证书验证失败: %s",
      "PARSE-PH1-MSG3-(%s): remote(%s) encryption cert verify failed: %s"}},
};

/* Reports a peer certificate that failed verification; signing tells the signature certificate
   from the encryption one. The result is used twice: as the reason in the text and, when it is a
   certificate code, as the logged code. The value returned is rc, not result. */
vkr_i32_t ike_mm_fail_cert(ike_ph1_t* p_ph1, vkr_i32_t rc, vkr_bool_t signing, vkr_i32_t result)
{
    vkr_i8_t peer[HOST_STRING_SIZE] = "";
    vkr_i8_t chn[MM_TEXT_SIZE];
    vkr_i8_t eng[MM_TEXT_SIZE];
    const vkr_i8_t* p_why_chn;
    const vkr_i8_t* p_why_eng;
    const vkr_i8_t* const* p_texts;
    vkr_u32_t msg;
    vkr_i32_t code = result;
    if (p_ph1 == NULL) {
        return rc;
    }
    msg = mm_message(p_ph1);
    host_ip_string(&p_ph1->remote, peer, sizeof(peer));
    /* Results below 1 are not looked up: a negative one would turn into a huge number when cast to
       unsigned. They get a fixed word instead. */
    p_why_chn = result >= 1 ? ike_strerror((vkr_u32_t)result) : "未定义";
    p_why_eng = result >= 1 ? ike_strerror_en((vkr_u32_t)result) : "unknown";
    /* a result outside the certificate codes still names the message */
    if (result < IKE_E_UNABLE_TO_GET_ISSUER_CERT || result > IKE_E_CERT_SIGNATURE_FAILURE) {
        /* The row is borrowed for its MM_CODE_OF_MESSAGE setting, so message 2 gives 25 and
           message 3 gives 26. Giving that row a code of its own would change what is logged here
           too. */
        code = mm_code(&s_mm_checks[MM_CK_CERT_SUBJECTS], msg);
    }
    /* only messages 2 and 3 carry certificates */
    p_texts = s_mm_cert_texts[msg == 3 ? 1 : 0][signing ? 0 : 1];
    (void)snprintf(chn, sizeof(chn), p_texts[0], ike_ph1_log(p_ph1), peer, p_why_chn);
    (void)snprintf(eng, sizeof(eng), p_texts[1], ike_ph1_log(p_ph1), peer, p_why_eng);
    /* Unlike the checks in s_mm_checks, a certificate failure has no trace-only case; it goes to
       the log in both languages. */
    IKE_TRACE(MODULE_LOG, LEVEL_ERROR, "%s", chn);
    ike_log(VKR_FALSE, 1, (ike_ecode_e)code, "%s", chn);
    ike_log(VKR_TRUE, 1, (ike_ecode_e)code, "%s", eng);
    /* Requested whatever the result was, unless an earlier step has already named a notification. */
    mm_ask_notify(p_ph1, INFO_TYPE_INVALID_CERTIFICATE);
    return rc;
}
