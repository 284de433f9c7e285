// The channel of one outbound ESP security policy: the tunnel's send path
// writes the policy's packets into it, and it seals each into an ESP packet
// and sends them together to the gateway's UDP port 4500. It reads nothing:
// inbound ESP comes through the IKE library's callbacks.
#ifndef IPSECMODULE_IPSECCHANNEL_H
#define IPSECMODULE_IPSECCHANNEL_H

#include <netinet/in.h>

#include <string>

#include "ChannelBase.h"
#include "IkeEspTypes.h"

class IPSecChannel : public CChannelBase {
public:
    IPSecChannel() = default;
    ~IPSecChannel() override = default;

    int Init(const char*, int, int, bool) override { return 0; }
    int GetServerIP(char*, int) override { return 0; }
    std::string GetLocalIp() override { return std::string(); }
    // data is one or more tunnel records: two length bytes (host order),
    // then the IP packet. Each record leaves as one ESP packet, in order.
    // len when all were sent or queued; V4_E_PARAMETER_INVALID, with nothing
    // sent, when a record does not lie whole in data.
    int WriteData(const char* data, int len) override;
    int ReadData(char*, int) override { return 0; }
    int ReadNData(char*, int) override { return 0; }
    int WriteNData(const char*, int) override { return 0; }
    int SetBlock(int) override { return 0; }
    int GetErrno() override { return mErrno; }
    int GetSSLErrno(int) override { return 0; }
    int GetFd() override { return 0; }
    void Close() override {}
    int IsTimeout() override { return 0; }

    void SetSp(IPSecEspSpPtr& sp);
    void CleanSp() { m_IPSecSp.reset(); }
    const sockaddr_in& RemoteAddr() const { return mRemoteAddr; }

    IPSecEspSpPtr m_IPSecSp;
    std::string mHost;
    int mMask = 0;
    int mErrno = 0;
    sockaddr_in mRemoteAddr{};
};

#endif
