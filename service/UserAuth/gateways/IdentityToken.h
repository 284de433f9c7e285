// The identity token a gateway issues after login, fetched on a channel of
// its own and kept for those who ask for it.
#ifndef USERAUTH_IDENTITYTOKEN_H
#define USERAUTH_IDENTITYTOKEN_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

class CChannelBase;
class IAuthServer;

class CIdentityToken {
public:
    explicit CIdentityToken(IAuthServer* ps) : m_pOwner(ps) {}
    ~CIdentityToken();

    int GetDomainType() const { return 32; }
    // 0 when a token was received; -1 channel not ready, -2 request not
    // written, -3 reply header not read, -4 key pair not made or error text
    // not read, -5 public key not read or token length out of range, -6
    // token not read, -7 the gateway refused.
    int GetIdentityToken();
    // The token's length after copying it, -1 for a null or short buffer, -2 without a token.
    int GetToken(char* pToken, unsigned long nBufLen);
    int ClearToken();
    static int ParserTokenXml(const char* pData, int nLen);
    static int ParserTicketXml(const char* pData, int nLen);

private:
    int Init();
    int Request();

    IAuthServer* m_pOwner;
    std::unique_ptr<CChannelBase> m_pCommClient;
    std::mutex m_lock;
    std::vector<char> m_pToken;
    uint32_t m_nTokenLen = 0;
};

#endif
