/*
 * Turns a code and text from the IKE library into a message for the user and finds the session
 * they concern. Constructing an _IkeStateInfo does both: it takes the given owner or looks one up
 * by the address marked in the text, then fills sInfo from the event or the error table according
 * to the type. Codes missing from the error table get a generated message that carries the number.
 * StrIKEState stands apart and only names state values.
 */
#include "IkeStateInfo.h"

#include "AuthClientService.h"
#include "IkeMgr.h"
#include "IPSecAuthServer.h"
#include "v4_error.h"

#include <TvnLog.h>

#include <cstdio>
#include <cstring>

namespace {

struct IkeCodeMessage {
    int code;
    const char* text;
};

// User messages of the IKE library's codes.
const IkeCodeMessage kIkeErrorMessages[] = {
    {18, "加载IPSEC配置文件失败"},
    {19, "解析IPSEC配置文件失败"},
    {20, "解析IPSEC配置文件失败"},
    {21, "解析主模式消息失败"},
    {22, "解析快速模式消息失败"},
    {23, "解析信息交换消息失败"},
    {24, "解析主模式消息1失败"},
    {25, "解析主模式消息2失败"},
    {26, "解析主模式消息3失败"},
    {27, "解析主模式消息4失败"},
    {28, "解析主模式消息5失败"},
    {29, "解析主模式消息6失败"},
    {30, "解析快速模式消息1失败"},
    {31, "解析快速模式消息2失败"},
    {32, "解析快速模式消息3失败"},
    {33, "用户证书(加密证书)无效"},
    {34, "用户证书(签名证书)无效"},
    {35, "非对称加密运算失败"},
    {36, "非对称解密运算失败"},
    {37, "数字签名失败"},
    {38, "数字签名校验失败"},
    {39, "对称加密运算失败"},
    {40, "对称解密运算失败"},
    {41, "杂凑验证失败"},
    {42, "认证服务器未配置移动接入策略或未支持使用物理IP作为本地保护地址"},
    {45, "接收到内部协商错误通知，请查看网关端策略是否被禁用"},
    {46, "SPI重复"},
    {47, "消息重传已超过最大阈值,请检查终端网络连接是否正常"},
    {48, "消息重传已超过最大阈值,请检查终端网络连接是否正常"},
    {49, "终端与网关服务器异常断开，正在尝试重连"},
    {50, "自动重连失败"},
    {51, "IKE模块初始化失败"},
    {52, "网络连接失败，请检查终端网络连接是否正常"},
    {53, "加载用户证书失败"},
    {54, "解析Mode-Config消息失败"},
    {55, "生存期匹配失败"},
    {56, "添加SA失败"},
    {57, "未知CA"},
    {58, "用户证书未生效"},
    {59, "用户证书已过期"},
    {60, "用户证书校验失败"},
    {61, "用户证书已被吊销"},
    {62, "证书撤销列表错误"},
    {64, "无效SPI"},
    {65, "认证服务器未配置接入策略"},
    {66, "认证服务器非对称解密失败"},
    {67, "用户证书无效"},
    {68, "用户终端与认证服务器的IKE版本不一致"},
    {69, "数字签名失败"},
    {71, "向认证服务器请求虚拟地址失败"},
    {72, "认证服务器不支持使用物理IP接入"},
    {IPSEC_E_POLICY_NOT_FOUND, "未找到匹配的策略"},
};

const IkeCodeMessage kIkeEventMessages[] = {
    {IPSEC_I_SA_EMPTY, "IPSec隧道策略已被清空"},
    {IPSEC_I_SA_READY, "IPSec已有可用隧道策略"},
    {IPSEC_I_SA_COMPLETE, "IPSec隧道策略创建成功"},
    {IPSEC_I_SA_FAIL, "IPSec隧道策略创建失败"},
};

// The array reference lets the compiler supply the table's size. Rows are searched in order, so
// the first of two rows with the same code wins; null means no row matched.
template <size_t N>
const char* FindMessage(const IkeCodeMessage (&table)[N], int code)
{
    for (const IkeCodeMessage& m : table) {
        if (m.code == code) return m.text;
    }
    return nullptr;
}

// The library code that the service also logs with the library's text.
const int kIkeNotifyError = 45;
// Codes up to this one are the library's notices, above it its errors.
const int kIkeLastNoticeCode = 17;

}  // namespace

_IkeStateInfo::_IkeStateInfo(IPSecAuthServer* owner, int type, int code, const char* text)
    : iCode(code), iType(type), pOwner(owner)
{
    if (pOwner != nullptr) {
        // Holds a reference for a given owner too, so both ways of construction keep the session
        // in ownerHold.
        ownerHold = CAuthServerRef(pOwner);
    } else {
        // Held from the lookup on: the gateway may be deleted meanwhile.
        std::string addr = IkeMgr::FindSvridByLog(text);
        // Text without a marked address skips the lookup; ownerHold stays empty and pOwner null.
        if (!addr.empty()) ownerHold = CAuthClientService::Instance()->GetAuthServerRefByAddr(addr);
        pOwner = dynamic_cast<IPSecAuthServer*>(ownerHold.get());
        // The server found may be of another kind. Its reference is dropped then, so a null pOwner
        // never goes with a held server.
        if (pOwner == nullptr) ownerHold = CAuthServerRef();
    }
    // Any type other than IKE_STATE_EVENT is handled as an error.
    if (iType == IKE_STATE_EVENT) {
        GetIkeEventStr(this, text);
    } else {
        GetIkeErrorStr(this, text);
    }
}

// Sets sInfo in either case; the result tells a table message (0) from a generated one (-1).
int GetIkeErrorStr(_IkeStateInfo* state, const char* text)
{
    if (state == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "GetIkeErrorStr invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    // Printing a null pointer with %s is undefined, so the log lines below get an empty text
    // instead.
    const char* libText = text != nullptr ? text : "";
    const char* message = FindMessage(kIkeErrorMessages, state->iCode);
    if (message != nullptr) {
        state->sInfo = message;
        if (state->iCode == kIkeNotifyError) {
            TvnWriteLog(V4LOG_ERROR, "IKE Message Notify [%d]:%s!", state->iCode, libText);
        }
        return 0;
    }
    char generated[128];
    // With no matching row, code 17 gives the eventcode wording and code 43 the errcode wording.
    if (state->iCode <= kIkeLastNoticeCode) {
        snprintf(generated, sizeof(generated), "IKE消息通知(eventcode=%d)", state->iCode);
        TvnWriteLog(V4LOG_DEBUG, "IKE消息通知(eventcode=%d):%s", state->iCode, libText);
    } else {
        snprintf(generated, sizeof(generated), "IKE内部错误(errcode=%d)", state->iCode);
        TvnWriteLog(V4LOG_DEBUG, "IKE内部错误(errcode=%d):%s", state->iCode, libText);
    }
    state->sInfo = generated;
    return -1;
}

int GetIkeEventStr(_IkeStateInfo* state, const char* text)
{
    if (state == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "GetIkeEventStr invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    const char* message = FindMessage(kIkeEventMessages, state->iCode);
    if (message != nullptr) state->sInfo = message;
    // Appends, so a known event reads as its message followed by the library's text, and an
    // unknown one shows the text alone. Unlike the error variant, this returns 0 for both.
    if (text != nullptr) state->sInfo += text;
    return 0;
}

const char* StrIKEState(int state)
{
    static const char* const kNames[] = {"IKE_SV_NONE",    "IKE_SV_INITING", "IKE_SV_INITED",
                                         "IKE_SV_RUNNING", "IKE_SV_SUSPEND", "IKE_SV_UNINIT"};
    // The names are found by position, so their order must follow the state values. 0 to 5 are
    // valid; -1 and 6 give the fallback.
    if (state < 0 || state >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "PROTOCOL_UNKNOWN";
    return kNames[state];
}

// Extracts what stands between "[[" and "||": "x [[gw1||lost" gives "gw1". Without the bars the
// rest of the text is taken, and without the brackets the result is empty.
std::string IkeMgr::FindSvridByLog(const char* text)
{
    if (text == nullptr) return std::string();
    const char* open = strstr(text, "[[");
    if (open == nullptr) return std::string();
    // Steps past the brackets, so bars in front of them are not mistaken for the end.
    open += 2;
    const char* bars = strstr(open, "||");
    return bars == nullptr ? std::string(open) : std::string(open, bars - open);
}
