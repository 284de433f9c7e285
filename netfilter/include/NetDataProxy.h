// Transparent relay of a capture daemon: accepts redirected connections on
// a local port and hands each, with the destination it was addressed to,
// to the SOCKS4 proxy at 127.0.0.1:1080.
#ifndef TNFE_NETDATAPROXY_H
#define TNFE_NETDATAPROXY_H

#include "TnfeTask.h"

#include <qg_export.h>

#include <netinet/in.h>
#include <string>

class QG_EXPORT CNetDataProxy : public CTask {
public:
    CNetDataProxy(short port, const char* address);
    // Listens and accepts for ever; ends only when the port cannot be opened.
    int Svc() override;

private:
    unsigned short m_port;
    std::string m_address;
};

// One relayed connection; it deletes itself when its thread ends.
class QG_EXPORT CNetConn : public CTask {
public:
    CNetConn(int socket, sockaddr_in client);
    ~CNetConn() override;
    int Svc() override;
    // Bound of each wait of the proxy handshake: a proxy that takes the
    // request and never answers would hold the connection and its thread.
    static constexpr int kProxyReplySeconds = 5;

private:
    bool Handshake(const std::string& client, int clientPort);
    void Relay();

    sockaddr_in m_client;
    sockaddr_in m_dest{};
    std::string m_proxyHost = "127.0.0.1";
    unsigned short m_proxyPort = 1080;
    int m_clientFd;
    int m_proxyFd = -1;
};

#endif
