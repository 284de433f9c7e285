#include "IPSecChannel.h"

#include <arpa/inet.h>
#include <string.h>

#include <memory>

#include "IkeMgr.h"
#include "v4_error.h"

namespace {

const int kEspOutRoom = 65536;

}  // namespace

void IPSecChannel::SetSp(IPSecEspSpPtr& sp)
{
    m_IPSecSp = sp;
    memset(&mRemoteAddr, 0, sizeof(mRemoteAddr));
    mRemoteAddr.sin_family = AF_INET;
    mRemoteAddr.sin_port = htons(4500);
    mRemoteAddr.sin_addr.s_addr = sp ? inet_addr(sp->dst) : INADDR_NONE;
}

int IPSecChannel::WriteData(const char* data, int len)
{
    if (data == nullptr || len <= 2) return V4_E_PARAMETER_INVALID;
    // Per call: two tunnel threads may write at once.
    thread_local std::unique_ptr<unsigned char[]> out(new unsigned char[kEspOutRoom]);
    int outLen = kEspOutRoom;
    unsigned char* packet = reinterpret_cast<unsigned char*>(const_cast<char*>(data)) + 2;
    int ret = IkeMgr::Inst()->PackEsp(packet, len - 2, out.get(), outLen, m_IPSecSp);
    if (ret != 0) return ret;
    ret = IkeMgr::Inst()->SendTunnelMessage(reinterpret_cast<sockaddr*>(&mRemoteAddr),
                                            reinterpret_cast<char*>(out.get()), outLen);
    return ret == 0 ? len : ret;
}
