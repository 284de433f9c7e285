// Client library of the root service's loopback command socket: records and
// C functions. Every call is synchronous, opens its own connection to the
// service and returns an int result; the text of the last error is read
// with GetErrInfo.
//
// Result codes: 0 success; the service's status of a failed command (a
// negative number); -2001 no connection to the service, -2002 request not
// sent, -2003 reply header missing, -2004 reply not acceptable (announced
// length too large or another command echoed), -2005 reply body cut short;
// -1 a required pointer is null or an argument does not fit; 98 invalid
// arguments or a wrong application token; 99 the command could not be
// carried out.
#ifndef TAUTHCTRL_H
#define TAUTHCTRL_H

#ifdef __cplusplus
#include <list>
#endif

#if defined(__GNUC__)
#define TAC_API __attribute__((visibility("default")))
#else
#define TAC_API
#endif

// Root-owned file holding the application token (one line, a GUID of 36
// characters). Login, Logout, QueryQuillGateStatus and HeartBeat proceed
// only when the caller passes exactly this text; without a readable,
// root-owned file no token is accepted. Pages and bridges read the same file.
#define TAC_APP_TOKEN_FILE "/opt/velmar/etc/tac_app_token"
#define TAC_APP_TOKEN_LEN 36

// Largest JSON request JsonActionDeal sends and the reply buffer size it
// needs (the caller clears it: the reply is copied without a NUL).
#define TAC_MAX_REQUEST_BODY 16372
#define TAC_REPLY_BUFFER_SIZE 16384
#define TAC_ERROR_TEXT_SIZE 1024

enum _EAUTHTYPE { CERT_TYPE = 1, PWD_TYPE = 2, NONE_TYPE = 10 };

enum _ESERVICETYPE {
    SVC_IDLE = 0,
    SVC_SSL = 1,
    SVC_IPSEC = 2,
    SVC_UAS = 3,
    SVC_CERT_MANAGER = 4,
    SVC_END = 5
};

typedef struct _st_TAC_LoginInfo {
    int nAuthType;  // _EAUTHTYPE
    int nSvcType;   // _ESERVICETYPE
    char szUid[256];
    char szUserName[256];
    char szPassword[256];
    char szToken[256];  // application token
} TAC_LoginInfo;

typedef struct _st_TAC_UserInfo {
    int nAuthResult;  // non-zero when the user is logged in
    char szUserID[256];
    char szUserName[256];
    char szCertUserID[256];
    char szCertUserName[256];
} TAC_UserInfo;

typedef struct _st_TAC_UserCertInfo {
    int nVersion;
    char szUserName[41];
    char szUserID[257];
    char szDNCode[41];
    char szDisName[129];
    char szUniqueId[129];
    char szIssuerDisName[129];
    char szCertSerial[129];
    char szEMail[129];
    char szOrg[129];
    char szOrgUnit[129];
    char szCity[129];
    char szState[129];
    char szDescption[129];
    char szBeginTime[129];
    char szEndTime[129];
    char szDNStringAll[257];
} TAC_UserCertInfo;

typedef struct _st_TAC_UASToken {
    char szToken[16384];
    char szExpireDate[256];
} TAC_UASToken;

typedef struct _st_TAC_SignValAndToken {
    char szSignValAndToken[16384];
} TAC_SignValAndToken;

typedef struct _st_TAC_QuillgateStatus {
    int nAuthEvent;  // the service's authentication event
} TAC_QuillgateStatus;

typedef struct _st_TAC_GateWayIP {
    char szIp[16];
} TAC_GateWayIP;

typedef struct _st_TAC_UKPINInfo {
    int nOldLen;  // not read
    int nNewLen;  // not read
    char szOldPwd[256];
    char szNewPwd[256];
} TAC_UKPINInfo;

// Output of GetAppUserInfo: the user identifier in the first 257 bytes, the
// password right after them.
#define TAC_SSO_USERID_SIZE 257
#define TAC_SSO_PASSWORD_SIZE 257
#define TAC_SSO_OUTPUT_SIZE (TAC_SSO_USERID_SIZE + TAC_SSO_PASSWORD_SIZE)

#ifdef __cplusplus
extern "C" {
#endif

TAC_API int TAC_Init(void);
TAC_API int Login(TAC_LoginInfo* info);
TAC_API int Logout(const char* token);
TAC_API int QueryQuillGateStatus(const char* token, TAC_QuillgateStatus* status);
TAC_API int HeartBeat(const char* token);
TAC_API int GetUserInfo(TAC_UserInfo* info);
// ip: at most 15 characters; url: at most 255; out: TAC_SSO_OUTPUT_SIZE bytes.
TAC_API int GetAppUserInfo(const char* ip, short port, const char* url, void* out);
TAC_API int GetUASToken(TAC_UASToken* token);
TAC_API int GetSignAndToken(const char* random, TAC_SignValAndToken* out);
TAC_API int GetUserCertInfo(TAC_UserCertInfo* info);
TAC_API int ChangeUKeyPin(TAC_UKPINInfo* pin);
// reply: a cleared buffer of TAC_REPLY_BUFFER_SIZE bytes.
TAC_API int JsonActionDeal(const char* request, char* reply);
// The same for a reply of any length up to replySize - 1 bytes (the status
// of every gateway, say); the reply ends with a NUL. A longer reply fails
// with -2004.
TAC_API int JsonActionDealSized(const char* request, char* reply, int replySize);
// Copies the last error text into buf, writing at most len bytes (always
// NUL-ended).
TAC_API int GetErrInfo(char* buf, int len);
TAC_API int IsLogined(void);

#ifdef __cplusplus
}  // extern "C"

// C linkage with a C++ list, as the callers expect.
extern "C" TAC_API int GetWebServiceAddr(std::list<_st_TAC_GateWayIP>* list);
#endif

#endif
