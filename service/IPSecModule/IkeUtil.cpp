/*
 * Reads, writes and copies files for the IPSec module, builds paths and subnet records, and
 * formats flows for the log. The file helpers report failure as -1, and those that return text
 * give an empty string. ReadLocFile chains the others: it builds the path, measures the file, then
 * reads it into a buffer of that size. Handles held in a FilePtr close on every return path, while
 * WriteLocFile closes its own because the result of the close counts. The helpers share one lazily
 * made object, whose only state is the last error text.
 */
#include "IkeUtil.h"

#include "ConfIPSecProvider.h"
#include "NetUtils.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <qg_lock.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// 100 KiB; CopyFile keeps this buffer on the heap, not on the stack.
const size_t kCopyChunk = 102400;

// Closes the file when it goes out of scope.
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f != nullptr) fclose(f);
    }
};
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

}  // namespace

// The first load avoids the lock once the object exists. The second, under the lock, stops two
// threads that both saw null from making two objects. The object is never deleted, so the pointer
// stays valid until the process ends.
IkeUtil* IkeUtil::Inst()
{
    static std::atomic<IkeUtil*> self{nullptr};
    static CMyMutex lock;
    if (self.load() == nullptr) {
        lock.Lock();
        if (self.load() == nullptr) self = new IkeUtil();
        lock.UnLock();
    }
    return self.load();
}

std::string NetDataText(const _NetDataInfo_st_& flow)
{
    // Ports are turned from network order: the bytes 01 F4 print as 500.
    return "[" + qgnet::int2ip(static_cast<unsigned int>(flow.sip)) + ":" + std::to_string(ntohs(flow.sport)) + "-->" +
           qgnet::int2ip(static_cast<unsigned int>(flow.dip)) + ":" + std::to_string(ntohs(flow.dport)) +
           ", proto:" + std::to_string(flow.proto) + "]";
}

std::string& IkeUtil::ReplaceStr(std::string& str, const std::string& pattern, const std::string& replacement)
{
    // An empty pattern is found at every position, so the loop below would never end.
    if (pattern.empty()) return str;
    // The search goes on behind the inserted text, so a replacement that contains the pattern is
    // not replaced again: "a" to "aa" turns "aba" into "aabaa".
    for (size_t at = str.find(pattern); at != std::string::npos;
         at = str.find(pattern, at + replacement.size())) {
        str.replace(at, pattern.size(), replacement);
    }
    return str;
}

// Keeps at most 1023 characters and the terminator. The buffer is cleared before formatting, so no
// argument may point into the text from GetErrInfo.
void IkeUtil::SetErrInfo(const char* fmt, ...)
{
    memset(mErrInfo, 0, sizeof(mErrInfo));
    va_list args;
    va_start(args, fmt);
    vsnprintf(mErrInfo, sizeof(mErrInfo), fmt, args);
    va_end(args);
}

std::string IkeUtil::GetLocIp(const char* remoteIp)
{
    if (remoteIp == nullptr || remoteIp[0] == '\0') return std::string();
    char local[64] = {0};
    // The leading :: selects the free function; without it the name would mean this method.
    if (::GetLocIp(local, sizeof(local), remoteIp) != 0 || local[0] == '\0') {
        TvnWriteLog(V4LOG_ERROR, "IPSec GetLocIp() get local ip failed!!!");
        return std::string();
    }
    return local;
}

void IkeUtil::DumpNetDataInfo(const _NetDataInfo_st_* info)
{
    if (info != nullptr && ConfIPSecProvider::Inst().Conf().iNetBufLogFlag != 0) {
        TvnWriteLog(V4LOG_INFO, "%s", NetDataText(*info).c_str());
    }
}

int IkeUtil::GetFileSize(const char* path)
{
    FilePtr f(path != nullptr ? fopen(path, "rb") : nullptr);
    if (!f || fseek(f.get(), 0, SEEK_END) != 0) return -1;
    return static_cast<int>(ftell(f.get()));
}

// Tests whether the file opens for reading, so one without read permission counts as absent.
int IkeUtil::FileExsit(const char* path)
{
    FilePtr f(path != nullptr ? fopen(path, "rb") : nullptr);
    return f ? 0 : -1;
}

// buf must hold the whole file, and no terminator is added. *len is set before buf is checked, so
// a call with a null buf returns -1 but still delivers the size.
int IkeUtil::ReadFile(const char* path, char* buf, int* len)
{
    int size = GetFileSize(path);
    if (size < 0) return -1;
    if (len != nullptr) *len = size;
    FilePtr f(fopen(path, "rb"));
    if (!f || buf == nullptr) return -1;
    return fread(buf, 1, size, f.get()) == static_cast<size_t>(size) ? 0 : -1;
}

// Opening with "wb" empties the file first, so size 0 leaves an empty file and returns 0.
int IkeUtil::WriteFile(const char* path, const char* data, int size)
{
    FilePtr f(path != nullptr ? fopen(path, "wb") : nullptr);
    if (!f || size < 0) return -1;
    if (size == 0) return 0;
    return data != nullptr && fwrite(data, 1, size, f.get()) == static_cast<size_t>(size) ? 0 : -1;
}

int IkeUtil::CopyFile(const char* src, const char* dst)
{
    // The source is opened first: if that fails, an existing destination is left untouched.
    FilePtr in(src != nullptr ? fopen(src, "rb") : nullptr);
    if (!in) {
        TvnWriteLog(V4LOG_ERROR, "open fail [%s], src:%s", strerror(errno), src ? src : "");
        return -1;
    }
    FilePtr out(dst != nullptr ? fopen(dst, "wb") : nullptr);
    if (!out) {
        TvnWriteLog(V4LOG_ERROR, "open fail [%s], src:%s", strerror(errno), dst ? dst : "");
        return -1;
    }
    std::vector<char> chunk(kCopyChunk);
    for (;;) {
        size_t n = fread(chunk.data(), 1, chunk.size(), in.get());
        // fread gives 0 both at the end and on an error; only ferror tells them apart.
        if (n == 0) {
            if (ferror(in.get())) {
                TvnWriteLog(V4LOG_ERROR, "fread fail [%s], src:%s", strerror(errno), src);
                return -1;
            }
            return 0;
        }
        if (fwrite(chunk.data(), 1, n, out.get()) != n) {
            TvnWriteLog(V4LOG_ERROR, "fwrite fail [%s], src:%s", strerror(errno), src);
            return -1;
        }
    }
}

FILE* IkeUtil::MyCreateFile(const char* path, const char* mode) { return fopen(path, mode); }

std::string IkeUtil::GetTmpPath(const char* name)
{
    char path[256];
    // No separator is put before "tmp/", so the module folder has to end in a slash. A path over
    // 255 characters is cut.
    snprintf(path, sizeof(path), "%stmp/%s", GetModuleDirPath(), name != nullptr ? name : "");
    return path;
}

std::string IkeUtil::GetLocPath(const char* name)
{
    char path[256];
    snprintf(path, sizeof(path), "%s%s", GetCfgDirPath(), name != nullptr ? name : "");
    return path;
}

std::string IkeUtil::ReadLocFile(const char* name)
{
    std::string path = GetLocPath(name);
    int size = GetFileSize(path.c_str());
    if (size < 0) return std::string();
    // The extra zero byte ends the text, since ReadFile adds none. The returned string stops at
    // the first zero byte in the file.
    std::vector<char> buf(static_cast<size_t>(size) + 1, 0);
    if (ReadFile(path.c_str(), buf.data(), nullptr) != 0) return std::string();
    return std::string(buf.data());
}

int IkeUtil::WriteLocFile(const char* name, const std::string& text)
{
    std::string path = GetLocPath(name);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return -1;
    // The bytes reach the disk only at the flush: a full disk shows there.
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fflush stands first in the condition so that it runs even after a short write; fclose below
    // is placed first for the same reason, so the file is closed either way.
    written = fflush(f) == 0 && written;
    return fclose(f) == 0 && written ? 0 : -1;
}

_tag_ike_subnet IkeUtil::CreateIkeNet(const char* net, int prefix, const char* gwSource)
{
    _tag_ike_subnet subnet;
    subnet.net = net != nullptr ? net : "";
    subnet.prefix = prefix;
    subnet.mask = qgnet::Len2Mask(prefix);
    // The gateway is derived with a fixed 24, whatever the subnet's own prefix; without gwSource
    // it stays empty.
    if (gwSource != nullptr) subnet.gw = qgnet::Ip2GwStr(gwSource, 24);
    return subnet;
}

_tag_ike_subnet IkeUtil::CreateIkeNet(const std::string& netWithPrefix, const char* gwSource)
{
    size_t slash = netWithPrefix.find('/');
    if (slash == std::string::npos || slash == 0) {
        TvnWriteLog(V4LOG_ERROR, "CreateIkeNet remoteNet error: %s", netWithPrefix.c_str());
        return _tag_ike_subnet();
    }
    int prefix = static_cast<int>(strtol(netWithPrefix.c_str() + slash + 1, nullptr, 10));
    return CreateIkeNet(netWithPrefix.substr(0, slash).c_str(), prefix, gwSource);
}
