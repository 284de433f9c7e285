/*
 * Turns the numeric codes for authentication events, protocols, authentication types and system
 * events into text for logs. Two of the four lookups index a name table and need a range check
 * first, while the other two use a switch with a default. The tables have to stay in the order of
 * the enums in the header.
 */
#include "AuthDefs.h"

namespace {

// Indexed by event + 1, because AS_IDLE is -1: AS_AUTHING (5) is read from slot 6. A new event
// needs its name in the matching slot, or later names shift.
const char* const kEventNames[] = {
    "AS_IDLE",
    "AS_LOGIN_SUCCESS",
    "AS_UNCONNECTED",
    "AS_RECONNECTED",
    "AS_CROWDING_OUT",
    "AS_FORCE_OFFLINE",
    "AS_AUTHING",
    "AS_SERVICE_RESTART",
    "AS_AUTH_FAIL",
    "AS_GET_NET_POLICY_FAILED",
    "AS_HEART_BEAT_FAILED",
    "AS_GET_POLICY_FAILED",
    "AS_AUTO_REAUTH",
    "AS_KEY_REMOVED",
    "AS_KEY_INSERTED",
    "AS_DOWNLOAD_POLICY",
    "AS_OPEN_VPN_SERVICE_FAILED",
    "AS_LOGOUTING",
    "AS_AUTH_SUCCESS",
    "AS_POLICY_DONE",
    "AS_REAUTH_EXCEED_MAX_THRESHOLD",
    "AS_IDLE_TIMEOUT",
    "AS_ENGINE_LOAD_FAILED",
    "AS_WIN_UNLOCK",
    "AS_TUNNEL_ERROR",
    "AS_LOGOUT",
    "AS_LOGOUTED",
};

const char* const kSysEventNames[] = {
    "AutoLogin Activate Event", "Screen Off Event", "Screen On Event", "Network On Event ", "Network Off Event",
    "QuillGate UI Actived",     "Usbkey removed",   "Usbkey inserted", "System Logined",    "System Logouted",
    "System locked",            "System unlocked",  "System resume",
};

}  // namespace

std::string StrAuthEvent(int event)
{
    // AS_ENABLE_GATEWAY_MODE (26) and AS_TNFE_INIT_FAILED (27) lie past the table and give an
    // empty string.
    if (event < AS_IDLE || event > AS_LOGOUTED) return std::string();
    return kEventNames[event + 1];
}

std::string StrAuthProtoCol(int protocol)
{
    switch (protocol) {
    case SVC_SSL: return "SSL";
    case SVC_IPSEC: return "IPSEC";
    case SVC_UAS: return "UAS";
    case SVC_CERT_MANAGER: return "TVN_CERT_MANAGER";
    default: return "PROTOCOL_UNKNOWN";
    }
}

std::string StrAuthType(int type)
{
    switch (type) {
    case 1:
    case 16: return "AUTH_CERTIFICATE";
    case 2: return "AUTH_PASSWORD";
    case 3: return "AUTH_ADDOMAIN";
    case 4: return "AUTH_FINGERPRINT";
    case 5: return "AUTH_THIRDPARTY";
    default: return "AUTH_UNKNOWN";
    }
}

std::string StrDeviceSysEvent(int event)
{
    // Here the values start at 0, so the event is the index itself.
    if (event < V4_DEVICE_SCREEN_IDLE || event > V4_SYS_RESUME) return "Unknown Event";
    return kSysEventNames[event];
}
