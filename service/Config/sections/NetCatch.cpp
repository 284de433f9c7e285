/*
 * Reads and writes the rule file in batches owned by one thread. OpenFile takes a process-wide
 * lock, copies the old content into an atomic writer and opens the old file for reading; the
 * Insert methods build one line each and pass it to WriteLine; CloseFile commits the writer and
 * frees the lock. m_owner ties the batch to its thread, so calls from other threads find the
 * object not open. The read methods see the file as it stood when the batch began, not the lines
 * added since.
 */
#include "NetCatch.h"

#include <TvnLog.h>
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <vector>

#include "AtomicFileWriter.h"
#include "qg_lock.h"
#include "ConfigLock.h"
#include "ConfigText.h"

std::list<rule> rulelist;
std::list<BIND_MODULE> bindmodulelist;
std::list<EXCLUDE_MODULE> excludemodulelist;

namespace {

const size_t kLineMax = 1024;

// Held from a successful OpenFile to CloseFile: one batch at a time.
CMyMutex& FileLock()
{
    static CMyMutex lock;
    return lock;
}

// Guards the three process-wide lists: logouts of different gateways clear
// them from their own threads.
CMyMutex& ListsLock()
{
    static CMyMutex lock;
    return lock;
}

// inet_pton returns 1 only for well-formed text of the given family. The buffer has the IPv6 size
// of 16 bytes, which also holds the 4 bytes of an IPv4 address.
bool IsAddress(int family, const char* text)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return text != nullptr && inet_pton(family, text, buf) == 1;
}

bool IsDecimalIn(const char* text, long low, long high)
{
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // strtol stops at the first character it can't use, so "24x" leaves end at the x and is
    // refused; "129" is refused by the range when high is 128.
    return *end == '\0' && v >= low && v <= high;
}

bool IsPort(int port)
{
    return port >= 0 && port <= 65535;
}

// Text up to its first line end: free text must not start a rule line.
std::string OneLine(const char* text, size_t max)
{
    std::string s = text != nullptr ? std::string(text, strnlen(text, max)) : std::string();
    size_t nl = s.find_first_of("\r\n");
    return nl == std::string::npos ? s : s.substr(0, nl);
}

}  // namespace

CNetCatch* CNetCatch::Instance()
{
    static CMyMutex createLock;
    static CNetCatch* self = nullptr;
    // Serialises creation, so two first callers can't both build an object. After a failed
    // allocation self stays null and the next call tries again.
    CScopedLock<CMyMutex> g(createLock);
    if (self == nullptr) self = new (std::nothrow) CNetCatch();
    return self;
}

CNetCatch::CNetCatch() : m_fp(nullptr), m_pWriter(nullptr), m_owner() {}

CNetCatch::~CNetCatch()
{
    // Commits a batch left open. CloseFile acts only for the owning thread, so the object must be
    // destroyed on the thread that opened the batch.
    CloseFile();
}

std::string CNetCatch::FilePath()
{
    char path[260];
    snprintf(path, sizeof(path), "%ssocks.cfg", GetCfgDirPath());
    return path;
}

int CNetCatch::OpenFile()
{
    std::string path = FilePath();
    TvnWriteLog(V4LOG_DEBUG, "CNetCatch::OpenFile file path=%s", path.c_str());
    if (OpenFile(path.c_str()) == 1) return 1;
    TvnWriteLog(V4LOG_ERROR, "NetCatch openfile %s failed", path.c_str());
    return 0;
}

int CNetCatch::OpenFile(const char* path)
{
    // A second open by the owner joins the running batch, whatever path it names. Opens are not
    // counted: the first CloseFile ends the batch.
    if (IsOpen()) return 1;
    if (path == nullptr) return 0;
    FileLock().Lock();
    std::string current;
    qgcfg::ReadWholeFile(path, current);
    m_pWriter = new (std::nothrow) CAtomicFileWriter(path, 0600);
    // The old content goes in first, so new lines follow it and Commit can replace the whole file.
    // On failure the lock must be given back here, because m_owner is not set yet and CloseFile
    // would return early.
    if (m_pWriter == nullptr || !m_pWriter->Open() || !m_pWriter->Write(current.data(), current.size())) {
        delete m_pWriter;
        m_pWriter = nullptr;
        FileLock().UnLock();
        return 0;
    }
    // Opens the old file, since the writer's output takes its place only at Commit. A null m_fp
    // does not fail the open: the read methods then return 1 and add nothing.
    m_fp = fopen(path, "r");
    m_owner = std::this_thread::get_id();
    return 1;
}

int CNetCatch::CloseFile()
{
    if (!IsOpen()) return 1;
    if (m_fp != nullptr) {
        fclose(m_fp);
        m_fp = nullptr;
    }
    if (m_pWriter->Commit() != 0) TvnWriteLog(V4LOG_ERROR, "NetCatch write %s failed", FilePath().c_str());
    delete m_pWriter;
    m_pWriter = nullptr;
    // Cleared while FileLock is still held. After the unlock another thread may open a batch on
    // this same object, and a late reset would wipe the id it had stored.
    m_owner = std::thread::id();
    FileLock().UnLock();
    return 1;
}

bool CNetCatch::WriteLine(const std::string& line)
{
    if (!IsOpen()) return false;
    // A cut line keeps its line end: the next line must stay a line of its own.
    std::string cut = line;
    // Keeps a line within the 1023 characters that fgets can take into a kLineMax buffer, so the
    // readers get it in one piece. A 1500-character line with a line end is cut to 1022 plus the
    // line end; without one it is cut to 1023.
    if (cut.size() >= kLineMax) {
        bool ended = cut.back() == '\n';
        cut.resize(kLineMax - (ended ? 2 : 1));
        if (ended) cut += '\n';
    }
    m_pWriter->Write(cut.data(), cut.size());
    return true;
}

bool CNetCatch::InsertruleItem(const char* address, const char* mask, int first, int last, int socksport, bool ipv6)
{
    if (!IsOpen()) return false;
    // An IPv4 mask must be a dotted address, while an IPv6 mask may be a prefix length from 0 to
    // 128 or an address. A refused rule writes nothing and leaves the batch open for the next one.
    bool valid = ipv6 ? IsAddress(AF_INET6, address) &&
                            (IsDecimalIn(mask, 0, 128) || IsAddress(AF_INET6, mask))
                      : IsAddress(AF_INET, address) && IsAddress(AF_INET, mask);
    if (!valid || !IsPort(first) || !IsPort(last) || !IsPort(socksport)) {
        TvnWriteLog(V4LOG_ERROR, "CNetCatch refused rule address=%s mask=%s ports=%d-%d socks=%d",
                    address != nullptr ? address : "(null)", mask != nullptr ? mask : "(null)", first, last,
                    socksport);
        return false;
    }
    char line[kLineMax];
    snprintf(line, sizeof(line), "%s @=%s:%d %s %s %d %d\n", ipv6 ? "SOCKD5" : "SOCKD4", ipv6 ? "::1" : "127.0.0.1",
             socksport, address, mask, first, last);
    return WriteLine(line);
}

// This line form carries no port range: it ends in a fixed GE 0 whatever the two middle arguments
// are.
bool CNetCatch::InsertV3RuleItem(const char* address, const char* mask, int, int, int socksport)
{
    if (!IsOpen()) return false;
    bool valid = (IsAddress(AF_INET, address) && IsAddress(AF_INET, mask)) ||
                 (IsAddress(AF_INET6, address) && IsDecimalIn(mask, 0, 128));
    if (!valid || !IsPort(socksport)) {
        TvnWriteLog(V4LOG_ERROR, "CNetCatch refused rule address=%s mask=%s socks=%d",
                    address != nullptr ? address : "(null)", mask != nullptr ? mask : "(null)", socksport);
        return false;
    }
    char line[kLineMax];
    snprintf(line, sizeof(line), "SOCKD5 @=127.0.0.1:%d %s %s GE 0\n", socksport, address, mask);
    return WriteLine(line);
}

bool CNetCatch::InsertExclude(const char* text)
{
    if (!IsOpen()) return false;
    return WriteLine("#" + OneLine(text, 509) + "\n");
}

bool CNetCatch::InsertBind(const char* text)
{
    if (!IsOpen()) return false;
    // The record is at most 1011 characters, its line end included.
    return WriteLine("BIND-MODULE " + OneLine(text, 1010) + "\n");
}

int CNetCatch::WriteAllruleItem(std::list<rule>& rules)
{
    for (rule& r : rules) InsertruleItem(r.address, r.szMask, r.startport, r.endport, r.socksport, false);
    return 1;
}

int CNetCatch::WriteAllBind(std::list<BIND_MODULE>& binds)
{
    for (BIND_MODULE& b : binds) InsertBind(b.bind_record);
    return 1;
}

int CNetCatch::WriteAllExclude(std::list<EXCLUDE_MODULE>& excludes)
{
    for (EXCLUDE_MODULE& e : excludes) InsertExclude(e.exclude_record);
    return 1;
}

int CNetCatch::ReadAllruleItem(std::list<rule>& rules)
{
    if (!IsOpen()) return 0;
    if (m_fp == nullptr) return 1;
    char line[kLineMax];
    // Reads on from where m_fp stands, and nothing rewinds it, so one batch serves one full pass
    // over the file.
    while (fgets(line, sizeof(line), m_fp) != nullptr) {
        if (line[0] == '#') continue;
        std::istringstream in(line);
        std::string socks, host, address, mask, first, last;
        if (!(in >> socks >> host >> address >> mask >> first >> last)) continue;
        size_t eq = host.find('=');
        // The last colon is the one before the port, which matters for IPv6: "@=::1:1080" has eq 1
        // and colon 5, giving host "::1" and port 1080.
        size_t colon = host.rfind(':');
        if (eq == std::string::npos || colon == std::string::npos || colon <= eq) continue;
        rule r;
        memset(&r, 0, sizeof(r));
        qgcfg::CopyField(r.socks, socks);
        qgcfg::CopyField(r.hostaddress, host.substr(eq + 1, colon - eq - 1));
        r.socksport = atoi(host.c_str() + colon + 1);
        qgcfg::CopyField(r.address, address);
        qgcfg::CopyField(r.szMask, mask);
        r.startport = atoi(first.c_str());
        r.endport = atoi(last.c_str());
        r.nIsIPV6 = strcmp(r.hostaddress, "::1") == 0;
        rules.push_back(r);
    }
    return 1;
}

namespace {

// Records of the lines whose first token is keyword, line end included.
template <class T, size_t N>
void ReadRecords(FILE* fp, const char* keyword, std::list<T>& out, char (T::*field)[N])
{
    char line[kLineMax];
    size_t klen = strlen(keyword);
    while (fgets(line, sizeof(line), fp) != nullptr) {
        // The space test keeps a longer word that merely begins with the keyword from matching.
        // The record then starts at klen + 1, just after that space.
        if (line[0] == '#' || strncmp(line, keyword, klen) != 0 || line[klen] != ' ') continue;
        T record;
        memset(&record, 0, sizeof(record));
        qgcfg::CopyField(record.*field, line + klen + 1);
        out.push_back(record);
    }
}

}  // namespace

int CNetCatch::ReadAllBind(std::list<BIND_MODULE>& binds)
{
    if (!IsOpen()) return 0;
    if (m_fp != nullptr) ReadRecords(m_fp, "BIND-MODULE", binds, &BIND_MODULE::bind_record);
    return 1;
}

int CNetCatch::ReadAllExclude(std::list<EXCLUDE_MODULE>& excludes)
{
    if (!IsOpen()) return 0;
    if (m_fp != nullptr) ReadRecords(m_fp, "EXCLUDE-MODULE", excludes, &EXCLUDE_MODULE::exclude_record);
    return 1;
}

int CNetCatch::ClearSPIAllItem()
{
    // Ends this thread's own batch first, so its lines are committed before the file is emptied.
    // Taking FileLock below then waits for a batch held by another thread.
    CloseFile();
    TvnWriteLog(V4LOG_DEBUG, "Clear spi all item!");
    std::string path = FilePath();
    CScopedLock<CMyMutex> g(FileLock());
    if (CAtomicFileWriter::WriteWhole(path.c_str(), "", 0, 0600) != 0) {
        TvnWriteLog(V4LOG_DEBUG, "Clear SPI Item failed,openfile %s failed", path.c_str());
        return 0;
    }
    return 1;
}

int CNetCatch::ClearAllItem()
{
    {
        // The scope ends before the file step, so ListsLock is not held while ClearSPIAllItem
        // waits for another thread's batch.
        CScopedLock<CMyMutex> g(ListsLock());
        rulelist.clear();
        bindmodulelist.clear();
        excludemodulelist.clear();
    }
    ClearSPIAllItem();
    return 1;
}
