// The service code as a library that logs in to a gateway and opens TLS
// connections through it to hosts behind it, without the service's
// listeners and event loops. Handles are opaque: a gateway handle is the
// gateway's session, a channel handle a gateway channel owned by the caller
// until qg_tls_close.
#ifndef RUNTIME_EMBEDDEDCLIENT_H
#define RUNTIME_EMBEDDEDCLIENT_H

#include <qg_export.h>

#include <engutil/QGSMInterface.h>
#include <stddef.h>
#include <stdint.h>

struct SSocksReq;
class CChannelBase;

enum _E_QG_AUTH_METHOD { E_QG_AUTH_METHOD_CERTIFICATE = 1, E_QG_AUTH_METHOD_USER_PASSWORD = 2 };

typedef struct _st_qg_serveraddr {
    char szHost[256];
    uint16_t nPort;
    uint8_t ipVersion;
    uint8_t resv;
} QG_ServerAddr;

typedef struct _st_qg_authserverinfo {
    char vpn_id[48];
    char vpn_name[48];
    int nPortocol;
    QG_ServerAddr serverAddr;
} QG_AuthServerInfo;

typedef struct _st_qg_usercredential {
    int nAuthType;
    union {
        char szPin[256];
        struct {
            char szUserName[32];
            char szPassword[224];
        } pwd;
    };
} QG_UserCredential;

typedef struct _st_qg_proxyinfo {
    char strServiceAddr[48];
    uint16_t nServicePort;
    uint8_t nServiceProto;
    uint8_t proxyProto;
} QG_ProxyInfo;

// The longest gateway host name a configured address holds.
const size_t kQgHostNameMax = 23;

extern "C" {
QG_EXPORT int qg_init(_st_qg_initconf* conf);
QG_EXPORT int qg_login(_st_qg_authserverinfo* gateway, _st_qg_usercredential* credential, void** gatewayHandle);
QG_EXPORT int qg_logout(void* gatewayHandle);
QG_EXPORT int qg_tls_connect(void* gatewayHandle, _st_qg_proxyinfo* destination, void** channelHandle);
QG_EXPORT int qg_tls_read(void* channel, char* buffer, size_t* length);
QG_EXPORT int qg_tls_write(void* channel, const char* data, int length);
QG_EXPORT int qg_get_fd(void* channel);
QG_EXPORT int qg_tls_close(void* channel);
QG_EXPORT int qg_get_error_desp(int code, char* buffer, size_t length);
}

// The connect exchange with the gateway on channel: 0 accepted; -1 request
// not sent or error number unreadable; -2 reply or text length unreadable;
// -3 text length out of range (1 to 10240); -5 text unreadable; -6 refused.
QG_EXPORT int SocksTreat(SSocksReq& request, CChannelBase* channel);

#endif
