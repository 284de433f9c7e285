// Domain (purpose) of a gateway channel, sent in the domain handshake.
#ifndef DOMAIN_DOMAINTYPE_H
#define DOMAIN_DOMAINTYPE_H

#include <string>

// The value travels as a single byte at the end of the handshake request, so it must stay within 0
// to 255 and agree with what the gateway expects; do not renumber.
class CDomainType {
public:
    enum {
        DOMAIN_TERMINAL_AUTH = 1,
        DOMAIN_TERMINAL_POLICY = 2,
        DOMAIN_SOCKS_PROXY = 3,
        DOMAIN_HTTP_PROXY = 4,
        DOMAIN_VNIC_PROXY = 6,
        DOMAIN_MULTI_CHANNEL = 7,
        // CDomainTreat reads no reply for this type.
        DOMAIN_LOGOUT_AUTH = 10,
        DOMAIN_CHANGE_AUTHED_USERPWD = 11,
        DOMAIN_CHANGE_UNAUTHED_USERPWD = 12,
        DOMAIN_APP_AUTH = 32,
        DOMAIN_PROBE_SERVER_PERFORMACE = 33,
        DOMAIN_AD_SERVICEADDR_REQUEST = 34,
        DOMAIN_GET_MASTERSVRADDR_REQUEST = 37,
        DOMAIN_MODIFY_CERT_USER_PIN = 38,
        DOMAIN_REQUEST_FINGERPRINT_KEY = 39,
        DOMAIN_DELETE_FINGERPRINT_KEY = 40,
        DOMAIN_REPORT_TERMINAL_INFO = 41
    };
    static std::string StrDomainType(int type);
};

#endif
