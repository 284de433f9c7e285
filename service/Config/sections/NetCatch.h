// socks.cfg, the net-capture rule file read by the network filter library.
// A batch (OpenFile .. CloseFile) is appended to the file's content and the
// file is replaced as a whole on CloseFile, so the reader never sees half a
// batch. Batches of all writers are serialised, and a batch belongs to the
// thread that opened it: another thread's writes, closes and clears neither
// touch nor cut it (a clear waits for it to end).
#ifndef CONFIG_NETCATCH_H
#define CONFIG_NETCATCH_H

#include <stdint.h>

#include <atomic>
#include <cstdio>
#include <list>
#include <string>
#include <thread>

class CAtomicFileWriter;

struct rule {
    char socks[8];
    int32_t socksport;
    char hostaddress[46];
    char address[46];
    char szMask[16];
    int32_t startport;
    int32_t endport;
    bool nIsIPV6;
};

struct BIND_MODULE {
    char bind_record[260];
};

struct EXCLUDE_MODULE {
    char exclude_record[260];
};

extern std::list<rule> rulelist;
extern std::list<BIND_MODULE> bindmodulelist;
extern std::list<EXCLUDE_MODULE> excludemodulelist;

class CNetCatch {
public:
    static CNetCatch* Instance();
    CNetCatch();
    ~CNetCatch();
    CNetCatch(const CNetCatch&) = delete;
    CNetCatch& operator=(const CNetCatch&) = delete;

    int OpenFile();
    int OpenFile(const char* path);
    int CloseFile();
    // Rules whose address, mask or ports are not valid are refused (false).
    bool InsertruleItem(const char* address, const char* mask, int first, int last, int socksport, bool ipv6);
    bool InsertExclude(const char* text);
    bool InsertBind(const char* text);
    bool InsertV3RuleItem(const char* address, const char* mask, int first, int last, int socksport);
    int WriteAllruleItem(std::list<rule>& rules);
    int WriteAllBind(std::list<BIND_MODULE>& binds);
    int WriteAllExclude(std::list<EXCLUDE_MODULE>& excludes);
    int ReadAllruleItem(std::list<rule>& rules);
    int ReadAllBind(std::list<BIND_MODULE>& binds);
    int ReadAllExclude(std::list<EXCLUDE_MODULE>& excludes);
    int ClearSPIAllItem();
    int ClearAllItem();
    int OpenV3SocksCFG() { return 0; }
    int ClearV3AllItem() { return 1; }

    static std::string FilePath();

private:
    bool WriteLine(const std::string& line);
    bool IsOpen() const { return m_owner.load() == std::this_thread::get_id(); }

    FILE* m_fp;
    CAtomicFileWriter* m_pWriter;
    std::atomic<std::thread::id> m_owner;  // the thread whose batch is open
};

#endif
