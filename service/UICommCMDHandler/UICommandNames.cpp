/*
 * Turns a command code into a name for log lines by a binary search in a constant table. The
 * constructor does the lookup: a hit leaves m_name pointing at the table's literal, a miss leaves
 * it null and writes the decimal text into m_digits. c_str() chooses between the two on each call,
 * so a copied object reads its own digits. The pointer it returns may lie inside the object and
 * must not outlive it.
 */
#include "UICommandNames.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

struct CommandName {
    int code;
    const char* name;
};

// Sorted by code.
const CommandName kNames[] = {
    {1, "TAC_UI_GET_CONFIG"},
    {2, "TAC_UI_GET_STATE"},
    {3, "TAC_UI_UPDATE_CONFIG "},
    {6, "TAC_UI_RESTART"},
    {8, "TAC_UI_CHANGE_PWD"},
    {9, "TAC_UI_EXIT_SERVICE"},
    {10, "TAC_UI_GET_ONLINE_UPDATE_INFO"},
    {11, "TAC_UI_GETAD_ADDR"},
    {12, "TAC_UI_CHECK_KEY_EXIST"},
    {13, "TAC_UI_VISIT_PORTAL"},
    {14, "TAC_UI_GET_DESKTOP_LIST"},
    {15, "TAC_UI_UPDATE_STATUS"},
    {16, "TAC_UI_GET_PROXYS_LIST"},
    {17, "TAC_UI_QUERY_VPN_STATUS"},
    {18, "TAC_UI_QUERY_TRAFFIC"},
    {19, "TAC_UI_HEARTBEAT"},
    {20, "TAC_UI_LOGIN_CANCEL"},
    {21, "TAC_UI_QUERY_SERVER_AUTHINFO"},
    {22, "TAC_UI_QUERY_VERSION"},
    {23, "CUICMD::TAC_UI_OPEN_FINGER_AUTH"},
    {24, "TAC_UI_CLOSE_FINGER_AUTH"},
    {25, "TAC_UI_GET_CERTNAME"},
    {26, "TAC_UI_UPDATE_PACKET"},
    {27, "TAC_UI_CERT_ONLINE"},
    {28, "TAC_UI_QUERY_HAVE_CERT"},
    {29, "TAC_UI_RELOAD_ENGINE_CONFIG"},
    {51, "TAC_SERV_UPDATE_ROUTES"},
    {52, "TAC_SERV_APPEND_LOG"},
    {53, "TAC_SERV_NOTIFY_MESSAGE"},
    {54, "TAC_SERV_MOUTHMOVE_MESSAGE"},
    {55, "TAC_SERV_SET_PROXY"},
    {56, "TAC_SERV_UI_DO_ACTIONS"},
    {57, "TAC_SERV_NOTIFY_MESSAGE_BOX"},
    {58, "TAC_SERV_GW_NOTIFY_MESSAGE"},
    {99, "TAC_UI_JSON_ACTION"},
    {100, "TAC_ANDROID_UI_GET_CONFIG"},
    {101, "TAC_ANDROID_UI_GET_STATE"},
    {102, "TAC_ANDROID_UI_UPDATE_CONFIG"},
    {103, "TAC_ANDROID_UI_GET_ONLINE_UPDATE_INFO"},
    {104, "TAC_ANDROID_UI_MOBILE_MESSAGE"},
    {105, "TAC_UI_SYSTEM_EVENT_NOTIFY"},
    {201, "TAC_ACTIVE_GET_USERINFO"},
    {202, "TAC_ACTIVE_GET_TOKEN"},
    {203, "TAC_ACTIVE_GET_SIGN"},
    {204, "TAC_ACTIVE_GET_SSO"},
    {205, "TAC_ACTIVE_GET_GATEWAY_LIST"},
    {206, "TAC_ACTIVE_GET_USERCERT"},
    {207, "TAC_ACTIVE_GET_DRIVER"},
    {208, "TAC_ACTIVE_CTRL_COMMAND"},
    {209, "TAC_ACTIVE_GET_SIGNAND_CERT"},
    {210, "TAC_ACTIVE_GET_SIGNANDTOKEN"},
    {211, "TAC_ACTIVE_GET_ENCDATA"},
    {212, "TAC_ACTIVE_GET_DECDATA"},
    {213, "TAC_ACTIVE_GET_DNINFO"},
    {214, "TAC_ACTIVE_GET_USER_CERTINFO"},
    {215, "TAC_ACTIVE_GET_CLIENT_VERSION"},
    {216, "TAC_ACTIVE_QUERY_VPN_STATUS"},
    {217, "TAC_ACTIVE_HEART_BEAT"},
    {219, "TAC_ACTIVE_GET_UAS_TOKEN"},
    {220, "TAC_ACTIVE_CHANGE_UKEY_PIN"},
};

}  // namespace

CUICommandName::CUICommandName(int code)
{
    // The search relies on ascending codes: an entry out of order could make others unfindable. It
    // stops at the first code not below the wanted one, so 218 stops at 219 and 221 at the end.
    auto it = std::lower_bound(std::begin(kNames), std::end(kNames), code,
                               [](const CommandName& n, int c) { return n.code < c; });
    // Code 4 stops at the entry for 6, so it gets its digits. The longest int text, -2147483648,
    // has 11 characters and fills the 12 bytes with its NUL.
    if (it != std::end(kNames) && it->code == code)
        m_name = it->name;
    else
        snprintf(m_digits, sizeof(m_digits), "%d", code);
}
