// Vocabulary of the authentication core: authentication events, session
// status, authentication types, work modes and system events, with the names
// the logs and state texts use.
#ifndef USERAUTH_AUTHDEFS_H
#define USERAUTH_AUTHDEFS_H

#include <ModeHelper.h>

#include <string>

#include "AuthServerInfo.h"

// Values run without gaps from -1 to 27. StrAuthEvent uses them as a table position, and
// NotifyStateChange takes 0 to 25, with a gateway given, as session events. Renumbering or
// inserting a value therefore changes both the printed names and which events count as session
// events.
enum _EAUTHEVENT {
    AS_IDLE = -1,
    AS_LOGIN_SUCCESS = 0,
    AS_UNCONNECTED = 1,
    AS_RECONNECTED = 2,
    AS_CROWDING_OUT = 3,
    AS_FORCE_OFFLINE = 4,
    AS_AUTHING = 5,
    AS_SERVICE_RESTART = 6,
    AS_AUTH_FAIL = 7,
    AS_GET_NET_POLICY_FAILED = 8,
    AS_HEART_BEAT_FAILED = 9,
    AS_GET_POLICY_FAILED = 10,
    AS_AUTO_REAUTH = 11,
    AS_KEY_REMOVED = 12,
    AS_KEY_INSERTED = 13,
    AS_DOWNLOAD_POLICY = 14,
    AS_OPEN_VPN_SERVICE_FAILED = 15,
    AS_LOGOUTING = 16,
    AS_AUTH_SUCCESS = 17,
    AS_POLICY_DONE = 18,
    AS_REAUTH_EXCEED_MAX_THRESHOLD = 19,
    AS_IDLE_TIMEOUT = 20,
    AS_ENGINE_LOAD_FAILED = 21,
    AS_WIN_UNLOCK = 22,
    AS_TUNNEL_ERROR = 23,
    AS_LOGOUT = 24,
    AS_LOGOUTED = 25,
    AS_ENABLE_GATEWAY_MODE = 26,
    AS_TNFE_INIT_FAILED = 27
};

enum _E_SVR_AUTHSTATUS { E_SVR_AS_UNAUTHED = 0, E_SVR_AS_AUTHED = 1, E_SVR_AS_AUTHING = 2 };

// Work modes (QG_WM_NORMAL, QG_WM_STRENGTHEN, QG_WM_ISOLATION) come from the
// work-mode library.

enum _EAUTHTYPE {
    AUTH_CERTIFICATE = 1,
    AUTH_PASSWORD = 2,
    AUTH_ADDOMAIN = 3,
    AUTH_FINGERPRINT = 4,
    AUTH_THIRDPARTY = 5,
    AUTH_PC_FINGERPRINT = 6
};

// The values index the name table of StrDeviceSysEvent. CAutoAuthTrigger::WakeThread also switches
// on the bare numbers 1 to 5, so a renumbered event would change the pace of re-authentication
// without a compile error.
enum _MOBILE_END_SYS_EVENT {
    V4_DEVICE_SCREEN_IDLE = 0,
    V4_DEVICE_SCREEN_OFF = 1,
    V4_DEVICE_SCREEN_ON = 2,
    V4_DEVICE_NETWORK_ON = 3,
    V4_DEVICE_NETWORK_OFF = 4,
    V4_DEVICE_APP_ACTIVE = 5,
    V4_DEVICE_REMOVE = 6,
    V4_DEVICE_INSERT = 7,
    V4_WIN_LOGIN = 8,
    V4_WIN_LOGOFF = 9,
    V4_WIN_LOCK = 10,
    V4_WIN_UNLOCK = 11,
    V4_SYS_RESUME = 12
};

// Push codes to the desktop program.
enum {
    TAC_UI_UPDATE_STATUS = 15,
    TAC_UI_WORK_MODE = 32,
    // Shared by plain notices and warnings: ShowWarnMessage adds a "type" field to the JSON,
    // ShowMsgNotify sends none.
    TAC_SERV_NOTIFY_MESSAGE = 53,
    TAC_SERV_MOUTHMOVE_MESSAGE = 54,
    TAC_SERV_UI_DO_ACTIONS = 56,
    TAC_SERV_NOTIFY_MESSAGE_BOX = 57,
    TAC_SERV_GW_NOTIFY_MESSAGE = 58
};

// Sent as the number in the "type" field of a notice, for example 2 from ShowWarnMessage.
enum ENOTIFYTYPE { TAC_NOTIFY_MESSAGE = 1, TAC_NOTIFY_WARNING = 2, TAC_NOTIFY_ERROR = 3 };

std::string StrAuthEvent(int event);
std::string StrAuthProtoCol(int protocol);
std::string StrAuthType(int type);
std::string StrDeviceSysEvent(int event);

#endif
