// The action "TAC_UI_LOGIN": logs the user in to one configured gateway and
// answers on the request's connection, at once or, when the gateway asks
// for an SMS code, after the code came (command 104) on the connection
// that brought it.
#ifndef UILOGINCMDHANDLER_H
#define UILOGINCMDHANDLER_H

#include "IAuthServer.h"
#include "ILoginReply.h"
#include "UICommandBaseHandler.h"

#include <atomic>
#include <memory>

struct _st_UserCredential;

class CUILoginCMDHandler : public CUICommandBaseHandler, public ILoginReply {
public:
    // Made when the request arrived whole: a logout of the gateway after
    // that ends the login, even one still waiting for a thread.
    CUILoginCMDHandler(const std::string& action, int fd)
        : CUICommandBaseHandler(action, fd), m_nTicket(IAuthServer::TakeTicket())
    {
    }
    // A numbered command that runs the same login.
    CUILoginCMDHandler(int cmd, int fd) : CUICommandBaseHandler(cmd, fd), m_nTicket(IAuthServer::TakeTicket()) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // The SMS prompt (-563) or the final answer of a login that went on.
    int ResponseToUI(int code, const char* text) override;
    int ConstructUasResponse(const char* action, const char* svrId, const char* token, std::string& out) override;

    // 0, or the refusal of a PIN (-313) or fingerprint feature (-180) longer
    // than its field (the field then empty).
    static int ParseLoginInfoJson(const unsigned char* data, int len, _st_UserCredential* cred);
    // The request's credentials; the action's body is the JSON login object.
    virtual int ParseRequest(const unsigned char* data, int len, _st_UserCredential* cred)
    {
        return ParseLoginInfoJson(data, len, cred);
    }
    // Sends an answer of the login: the action reply json on code 99 with
    // status; errText is the text of a failure.
    virtual int SendAnswer(int status, const char* errText, const std::string& json);
    int Login(_st_UserCredential* cred, char* text, int size);
    // The final answer of a login that went on has been sent.
    bool Answered() const { return m_bAnswered; }
    // The gateway id of a request (empty when it names none).
    std::string GatewayOf(const unsigned char* data, int len);

    std::string m_strUid;
    IAuthServer* m_pServer = nullptr;

private:
    // Who lets go last deletes the handler: after the command channel let
    // go of it (RETURNED) the login's last owner does; before, the channel.
    enum { RUNNING, RETURNED, RELEASED };
    struct CLastOwner {
        void operator()(CUILoginCMDHandler* h) const;
    };

    int RunLogin(IAuthServer* ps, CLoginClaim& claim, _st_UserCredential* cred, char* text, int size);

    CAuthServerRef m_server;
    const uint64_t m_nTicket;
    std::weak_ptr<CUILoginCMDHandler> m_self;
    std::atomic<int> m_nOwnership{RUNNING};
    std::atomic<bool> m_bAnswered{false};
    bool m_bWaitsForCode = false;
    bool m_bSmsRefused = false;
};

#endif
