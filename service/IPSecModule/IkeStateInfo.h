// One notice for an IPSec gateway session: a text of the IKE library or an
// event of the service itself, carried by the IKE driver's status queue.
#ifndef IPSECMODULE_IKESTATEINFO_H
#define IPSECMODULE_IKESTATEINFO_H

#include <string>

#include "IAuthServer.h"

class IPSecAuthServer;

enum IkeStateType {
    IKE_STATE_ERR = 0,    // a text of the IKE library
    IKE_STATE_EVENT = 1,  // an event of the service
};

// The service's own IPSec events, numbered after the library's codes.
enum ike_ecode_ex {
    IPSEC_E_CODE_START = 1000,
    IPSEC_E_POLICY_NOT_FOUND = 1001,
    IPSEC_E_VNIC_WRITE_FAIL = 1002,
    IPSEC_E_SA_NOT_FOUND = 1003,
    IPSEC_I_SA_EMPTY = 1004,
    IPSEC_I_SA_READY = 1005,
    IPSEC_I_SA_COMPLETE = 1006,
    IPSEC_I_SA_FAIL = 1007,
    IPSEC_I_SP_ADD = 1008,
    IPSEC_I_SP_REMOVE = 1009,
    WIN_UNLOCK = 1010,
};

// The library code whose notice empties the queue of waiting datagrams.
enum { IKE_E_INVALID_SPI_CODE = 64 };

typedef struct _IkeStateInfo {
    int iCode = 0;
    int iType = 0;
    std::string sInfo;
    IPSecAuthServer* pOwner = nullptr;
    CAuthServerRef ownerHold;  // pOwner stays valid while the record waits

    _IkeStateInfo() = default;
    // Without an owner, the session is looked up by the gateway address the
    // library text names; the message follows the type and the code.
    _IkeStateInfo(IPSecAuthServer* owner, int type, int code, const char* text);
    std::string tostring() const { return sInfo; }
} IkeStateInfo;

// sInfo from the library code: 0 for a code with its own message, -1 for a
// generated one, -180 for a null record.
int GetIkeErrorStr(_IkeStateInfo* state, const char* text);
// sInfo from the event code (1004 to 1007), then the text appended; 0 or -180.
int GetIkeEventStr(_IkeStateInfo* state, const char* text);
// The name of an IkeStateValue.
const char* StrIKEState(int state);

#endif
