// One connection accepted by a reverse-proxy listener: a gateway channel and
// its tunnel request to the published application, then the relay loops
// carry the bytes. On the way back, a response head that starts a block and
// carries a Location header is rewritten to point at the local listener, so
// that the application's redirects keep the browser on the proxy.
#ifndef APPPROXY_REVERSE_LOCALREVERSEPROXY_H
#define APPPROXY_REVERSE_LOCALREVERSEPROXY_H

#include <netinet/in.h>

#include <list>
#include <string>

#include "ProxyRelay.h"
#include "IAuthServer.h"
#include "LocalReverseProxyPolicy.h"

class CChannelBase;
class CReverseProxyService;

struct _Http_Message_Field_st_ {
    std::string sFieldName;
    std::string sFieldVaule;
};

struct HttpResponseHead_st {
    std::string sVersion;
    std::string sStatusCode;
    std::string sReason;
    std::list<_Http_Message_Field_st_> lstFields;
};

class CLocalReverseProxy : public IRelayFilter {
public:
    // Takes what it needs from the listener now: the listener may be gone
    // by the time the set-up runs.
    CLocalReverseProxy(CReverseProxyService* service, int socket);
    ~CLocalReverseProxy() override;

    // Connects and hands the connection to the relay, which then owns this
    // object; when the set-up fails the object deletes itself. Call it on
    // an object made with new, once. 0, or ConnGateWaySvr's result.
    int DoProxy();
    // 0, -3 no application policy, -4 no channel, -5 no session, -6 no
    // gateway address, -7 channel set-up failed, -8 tunnel request failed.
    int ConnGateWaySvr();
    // The tunnel request: 0, or a TUNNEL_* code (-6 refused).
    int SocksServerTreat();

    // The relay's look at each gateway block.
    int OnServerBlock(const char* data, int n, std::string& out) override;

    // Length of the response head at the start of data; 0 no complete head,
    // -1 not a response head. Fills the stored head.
    int ParseResponseHead(const char* data, int n);
    static void ParseMessageFields(const char* text, int length, std::list<_Http_Message_Field_st_>& list);
    // The stored head rebuilt into buffer: its length, or -1.
    int GetResponseHeadData(char* buffer, int size) const;
    int SetResponseHeadField(const std::string& name, const std::string& value);
    // Points an absolute http Location at this listener; true when rewritten.
    bool ReplaceHeaderLocation();
    static int GetHttpHeadLen(const char* data, int n);
    static bool IsValidHttpVersion(const std::string& text);
    int GetDomainType() const { return 3; }
    const HttpResponseHead_st& ResponseHead() const { return m_sResponseHeadInfo; }

private:
    void CloseProxy();

    CChannelBase* m_pCommClient = nullptr;
    int m_cfd;
    sockaddr_in m_saAddr{};
    HttpResponseHead_st m_sResponseHeadInfo;
    char m_szServerDataBuf[16384];
    std::shared_ptr<const LocalReverseProxyPolicy> pReverseProxy;
    CAuthServerRef pOwner;
    CAuthServerRef m_appSession;  // the session that serves the application
    int m_nLocalPort = 0;
};

#endif
