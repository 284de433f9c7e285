/*
 * Formats status messages and hands them to one callback set by the host program, and translates
 * status codes into Chinese or English text. Two language flags decide which ike_log calls get
 * through: a call marked with the language that is switched off is dropped before any formatting.
 * Without a callback nothing is delivered, so ike_log_set_callback has to come before the first
 * message that matters. The flags and the callback pointer are plain statics without a lock.
 */
#include "trace/ike_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct ike_ecode_text_st {
    const vkr_i8_t* english;
    const vkr_i8_t* chinese;
} ike_ecode_text_t;

/* Indexed directly by ike_ecode_e, so the rows must keep the order of the enum: row 55 belongs to
   IKE_E_UNABLE_TO_GET_ISSUER_CERT. */
static const ike_ecode_text_t s_ike_ecode_string[IKE_E_MAX + 1] = {
    {"", "通用信息"},
    {"", "通用警告"},
    {"", "通用错误"},
    {"", "创建IKE协商会话"},
    {"", "复用IKE协商会话"},
    {"", "IKE_SA协商成功"},
    {"", "IKE_SA重协商"},
    {"", "IKE_SA硬过期"},
    {"", "删除IKE协商会话"},
    {"", "创建CHILD协商会话"},
    {"", "CHILD_SA协商成功"},
    {"", "CHILD_SA重协商"},
    {"", "CHILD_SA硬过期"},
    {"", "删除CHILD协商会话"},
    {"", "动态策略下发"},
    {"", "动态策略删除"},
    {"", "迁移CHILD协商会话"},
    {"", "检查IKE协商会话唯一性"},
    {"", "未找到配置"},
    {"", "未找到IKE配置"},
    {"", "未找到CHILD配置"},
    {"", "解析主模式消息失败"},
    {"", "解析快速模式消息失败"},
    {"", "解析信息交换消息失败"},
    {"", "解析主模式消息1失败"},
    {"", "解析主模式消息2失败"},
    {"", "解析主模式消息3失败"},
    {"", "解析主模式消息4失败"},
    {"", "解析主模式消息5失败"},
    {"", "解析主模式消息6失败"},
    {"", "解析快速模式消息1失败"},
    {"", "解析快速模式消息2失败"},
    {"", "解析快速模式消息3失败"},
    {"", "验证加密证书失败"},
    {"", "验证签名证书失败"},
    {"", "非对称加密失败"},
    {"", "非对称解密失败"},
    {"", "非对称签名失败"},
    {"", "非对称验签失败"},
    {"", "对称加密失败"},
    {"", "对称解密失败"},
    {"", "杂凑验证失败"},
    {"", "IKE_SA删除通知"},
    {"", "CHILD_SA删除通知"},
    {"", "初始接触通知"},
    {"", "协商错误通知"},
    {"", "SPI重复"},
    {"", "主模式消息重传超过最大次数"},
    {"", "快速模式消息重传超过最大次数"},
    {"", "DPD请求消息超过最大次数仍未收到响应"},
    {"", "自动重连"},
    {"", "配置模块初始化失败"},
    {"", "网络模块初始化失败"},
    {"", "加载凭证信息失败"},
    {"", "解析mode-config消息失败"},
    {"unable to get issuer cert", "无法找到证书签发者"},
    {"cert not yet valid", "证书尚未生效"},
    {"cert has expired", "证书已经过期"},
    {"cert signature failure", "证书验证失败"},
    {"lifetime policy match failure", "生存期匹配失败"},
    {"add sa failure", "添加SA失败"},
};

static vkr_bool_t s_log_chinese = VKR_TRUE;
static vkr_bool_t s_log_english = VKR_FALSE;
static custom_log_callback s_p_log_callback = NULL;

void ike_log(vkr_bool_t english, vkr_i32_t priority, ike_ecode_e ecode, const vkr_i8_t* p_fmt, ...)
{
    va_list ap;
    char* text;
    int n;
    /* The english argument says which language this message is written in, not which one the host
       wants. */
    if ((english && !s_log_english) || (!english && !s_log_chinese)) {
        return;
    }
    if (s_p_log_callback == NULL || p_fmt == NULL) {
        return;
    }
    /* heap rather than stack: this runs on worker threads with small stacks */
    text = malloc(IKE_LOG_BUF_SIZE);
    if (text == NULL) {
        return;
    }
    va_start(ap, p_fmt);
    n = vsnprintf(text, IKE_LOG_BUF_SIZE, p_fmt, ap);
    va_end(ap);
    /* a message that does not fit is dropped, never sent cut short */
    if (n >= 0 && n < IKE_LOG_BUF_SIZE) {
        s_p_log_callback(priority, (int)ecode, text);
    }
    /* The buffer ends with this call, so a callback that needs the text later must copy it. */
    free(text);
}

/* Replaces the earlier callback; NULL switches delivery off. */
void ike_log_set_callback(custom_log_callback p_log_callback)
{
    s_p_log_callback = p_log_callback;
}

/* Keeps exactly one language on. An unknown value leaves the present choice as it is. */
void ike_log_set_language(vkr_i32_t language)
{
    if (language == LOG_LANG_CHN) {
        s_log_chinese = VKR_TRUE;
        s_log_english = VKR_FALSE;
    } else if (language == LOG_LANG_ENG) {
        s_log_chinese = VKR_FALSE;
        s_log_english = VKR_TRUE;
    }
}

/* The parameter is unsigned, so one comparison covers both ends: 60 is the last row, 61 gives the
   fallback, and a negative number converted to unsigned lands far above the table. */
const vkr_i8_t* ike_strerror(vkr_u32_t ecode)
{
    return ecode <= IKE_E_MAX ? s_ike_ecode_string[ecode].chinese : "未知";
}

const vkr_i8_t* ike_strerror_en(vkr_u32_t ecode)
{
    return ecode <= IKE_E_MAX ? s_ike_ecode_string[ecode].english : "unknown";
}

vkr_i32_t ike_log_init(void)
{
    return 0;
}

void ike_log_final(void)
{
}
