// The IPSec channel (stand-in until it is built): it only keeps the policy
// and destination it is bound to, and carries nothing.
#ifndef SEAMS_IPSECCHANNEL_H
#define SEAMS_IPSECCHANNEL_H

#include "ChannelBase.h"
#include "IkeEspTypes.h"

#include <string>

class IPSecChannel : public CChannelBase {
public:
    IPSecChannel() = default;
    int Init(const char*, int, int, bool) override { return -1; }
    int GetServerIP(char*, int) override { return -1; }
    std::string GetLocalIp() override { return std::string(); }
    int WriteData(const char*, int) override { return -1; }
    int ReadData(char*, int) override { return -1; }
    int ReadNData(char*, int) override { return -1; }
    int WriteNData(const char*, int) override { return -1; }
    int SetBlock(int) override { return 0; }
    int GetErrno() override { return 0; }
    int GetSSLErrno(int) override { return 0; }
    int GetFd() override { return -1; }
    void Close() override {}
    int IsTimeout() override { return 0; }

    void SetSp(IPSecEspSpPtr& sp) { m_IPSecSp = sp; }

    std::string mHost;
    int mMask = 0;
    IPSecEspSpPtr m_IPSecSp;
};

#endif
