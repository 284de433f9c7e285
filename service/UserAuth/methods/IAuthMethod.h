// A login factor: one method object holds its own copy of the credential,
// runs its records on the session's authentication channel and leaves the
// result, the error text and the gateway's word on a further factor.
#ifndef USERAUTH_IAUTHMETHOD_H
#define USERAUTH_IAUTHMETHOD_H

#include <stdint.h>

#include <memory>

#include "ILoginReply.h"
#include "UserCredential.h"

class IAuthServer;
class CChannelBase;

// The head of a method's final reply.
struct SAuthResponseHeader {
    int32_t nErrNo = 0;
    uint8_t nAuthProcessState = 0;
    uint8_t nAuthType = 0;
};

class IAuthMethod {
public:
    explicit IAuthMethod(const _st_UserCredential* cred, int authType);
    // The credential copy holds the user's secrets.
    virtual ~IAuthMethod();
    virtual int VerifyCredential();
    virtual int DoAuth(IAuthServer* server);

    int getAuthType() const { return m_authType; }
    _st_UserCredential* getUserCredInfo() { return m_pCredinfo; }
    // Copies text (cut to 255 bytes) into m_ErrorBuf and sets m_ErrorNo.
    void setErrorInfo(const char* errBuf, int errNo);

    int m_authType;
    int m_authCompleteState = 0;
    int m_NextAuthType = 0;
    char m_ErrorBuf[256] = {0};
    int m_ErrorNo = 0;
    _st_UserCredential m_Credinfo;
    _st_UserCredential* m_pCredinfo;
    // Who waits for this login's answer; none for an automatic login.
    std::shared_ptr<ILoginReply> m_pReply;
    // When the login was asked for (IAuthServer::TakeTicket); 0: when it
    // starts. A logout after that ends it.
    uint64_t m_nTicket = 0;

    int Fail(int code, const char* text);
    // false for a channel that carries records without TLS: no method
    // sends a secret in the clear over it.
    static bool ChannelHidesSecrets(CChannelBase* ch);

protected:
    // What a login shows when the gateway's connection is gone.
    static constexpr const char* kServerGone = "服务器断开";
    // How a method reads its final reply.
    struct SReplyRules {
        // For a gateway number the error table lacks.
        int unknownError;
        // For a reply the protocol does not allow: a process state other than
        // 0 and 1 (further factors only) or a next factor this one cannot name.
        int protocolError;
        // First methods get the environment-check flag with next type 18.
        bool readsEnvFlag;
        // A refusal carries its text (the token-like methods send none).
        bool errorText;
    };

    // Reads the final reply of an exchange into resp and sets
    // m_authCompleteState and m_NextAuthType. A gateway refusal gives the
    // error table's code with the gateway's text in m_ErrorBuf and its number
    // in m_ErrorNo; a broken read -704. Only the further factors 16 to 18
    // may follow, never the method's own type.
    int ReadFinalReply(CChannelBase* ch, const SReplyRules& rules, SAuthResponseHeader& resp);
    // The rules of the first methods (password, certificate, ...).
    int ReadFinalReply(CChannelBase* ch, int unknownError, SAuthResponseHeader& resp);
};

typedef std::shared_ptr<IAuthMethod> IAuthMethodPTR;

#endif
