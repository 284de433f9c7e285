#include "IkeMgr.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

IkeMgr* IkeMgr::Inst()
{
    static IkeMgr* self = new IkeMgr();
    return self;
}

int IkeMgr::DetectServer(const char* localIp, const char* remoteIp)
{
    if (remoteIp == nullptr) return -1;
    // Without the IKE library no server can answer.
    int ret = -1;
    TvnWriteLog(V4LOG_INFO, "IkeMgr::DetectServer ,local ip=%s, remote ip=%s, nRet = %d", localIp ? localIp : "",
                remoteIp, ret);
    return ret;
}

void IkeMgr::Release() { m_nReleases++; }

IkeUtil* IkeUtil::Inst()
{
    static IkeUtil* self = new IkeUtil();
    return self;
}

std::string IkeUtil::GetLocIp(const char* remoteIp)
{
    sockaddr_in to{};
    if (remoteIp == nullptr || inet_pton(AF_INET, remoteIp, &to.sin_addr) != 1) return std::string();
    to.sin_family = AF_INET;
    to.sin_port = htons(500);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::string();
    std::string local;
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &me.sin_addr, text, sizeof(text)) != nullptr) local = text;
    }
    close(fd);
    return local;
}
