// Helpers of the IPSec module: files in the service's folders, the local
// address towards a gateway, remote-subnet records and debug output.
#ifndef IPSECMODULE_IKEUTIL_H
#define IPSECMODULE_IKEUTIL_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "NetPacket.h"

typedef struct _tag_ike_subnet {
    std::string net;
    std::string gw;
    std::string mask;
    int prefix = 0;
} ike_subnet;

// One flow for debug output (the packet parser's record, ports in network
// order): "[sip:sport-->dip:dport, proto:N]".
std::string NetDataText(const _NetDataInfo_st_& flow);

class IkeUtil {
public:
    static IkeUtil* Inst();

    void StartLocalVpnService() {}
    void StopLocalVpnService() {}
    std::string& ReplaceStr(std::string& str, const std::string& pattern, const std::string& replacement);
    void SetErrInfo(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    const char* GetErrInfo() const { return mErrInfo; }
    // The local IPv4 address the system uses towards remoteIp; empty when none.
    std::string GetLocIp(const char* remoteIp);
    void DumpNetDataInfo(const _NetDataInfo_st_* info);
    void DumpBuf(const char*, const void*, int) {}

    int GetFileSize(const char* path);
    int FileExsit(const char* path);
    int ReadFile(const char* path, char* buf, int* len);
    int WriteFile(const char* path, const char* data, int size);
    int CopyFile(const char* src, const char* dst);
    FILE* MyCreateFile(const char* path, const char* mode);
    std::string CheckFilePath(const std::string& path) { return path; }
    std::string GetTmpPath(const char* name);
    std::string GetLocPath(const char* name);
    std::string ReadLocFile(const char* name);
    int WriteLocFile(const char* name, const std::string& text);

    _tag_ike_subnet CreateIkeNet(const char* net, int prefix, const char* gwSource);
    _tag_ike_subnet CreateIkeNet(const std::string& netWithPrefix, const char* gwSource);

private:
    IkeUtil() = default;
    char mErrInfo[1024] = {0};
};

#endif
