// The login credential record shared with the authentication core.
#ifndef CONFIG_USERCREDENTIAL_H
#define CONFIG_USERCREDENTIAL_H

#include <memory>
#include <string>

// The arrays need room for the terminator, so szUserName and szPin hold 63 characters each.
// strToken is a std::string: copy the record by assignment and do not clear it with memset.
struct _st_UserCredential {
    int nAuthType = 0;
    int nAutoLogin = 0;
    int nSvcType = 0;
    int nAuthState = 0;
    int nNetType = 0;
    int nMasterAuthServer = 0;
    char szUid[128] = {0};
    char szUserName[64] = {0};
    char szPassword[128] = {0};
    char szPin[64] = {0};
    char szInfoSaved[8] = {0};
    char szAdServer[128] = {0};
    char szUserUUID[128] = {0};
    char szDeviceID[128] = {0};
    char szFingerKey[256] = {0};
    char szPhone[32] = {0};
    char szSmsCode[32] = {0};
    char szFingerprintData[2048] = {0};
    char szSystemUserName[128] = {0};
    std::string strToken;
};

typedef std::shared_ptr<_st_UserCredential> UserCredentialPTR;

#endif
