/*
 * Turns a gateway's JSON document of security requirements into lists and keeps the lists and the
 * document hash apart, in two maps keyed by server id. Update reads the document through the small
 * helpers into a local record and swaps it in under the lock, so GetInfo hands out either the old
 * set or the new one. SetHash and GetHash work on the other map under the same mutex, and neither
 * map's entry implies one in the other. The caller therefore has to store the hash itself after a
 * successful Update.
 */
#include "TerminalSecCheckPolicy.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <cstring>

#include "AuthClientService.h"
#include "ConfigFile.h"
#include "IAuthServer.h"
#include "v4_error.h"

namespace {

// A member that is missing leaves v empty, so the record gets an empty field instead of being
// dropped.
std::string Text(neb::CJsonObject& o, const char* key)
{
    std::string v;
    o.Get(key, v);
    return v;
}

// The elements of an array member; none when it is missing or no array.
template <class F>
void EachElement(neb::CJsonObject& o, const char* key, F f)
{
    // The array is read into a local object that outlives the loop, since f receives references to
    // its elements.
    neb::CJsonObject arr;
    if (!o.Get(key, arr) || !arr.IsArray()) return;
    int n = arr.GetArraySize();
    // The cast picks the index overload of operator[], not the one taking a member name.
    for (int i = 0; i < n; i++) f(arr[(unsigned)i]);
}

// Appends to out without clearing it, so the caller passes a fresh list.
void Texts(neb::CJsonObject& o, const char* key, std::list<std::string>* out)
{
    neb::CJsonObject arr;
    if (!o.Get(key, arr) || !arr.IsArray()) return;
    int n = arr.GetArraySize();
    for (int i = 0; i < n; i++) {
        std::string v;
        // An element that cannot be read as text is skipped, and the ones after it are still
        // taken.
        if (arr.Get(i, v)) out->push_back(v);
    }
}

void NameLists(neb::CJsonObject& doc, const char* key, TERMINAL_NAMELISTS* out)
{
    neb::CJsonObject o;
    // The two lists are members of an object; an array under this key leaves both empty.
    if (!doc.Get(key, o) || o.IsArray()) return;
    Texts(o, "whitelist", &out->lstWhitelist);
    Texts(o, "blacklist", &out->lstBlacklist);
}

}  // namespace

CTerminalSecCheckPolicy* CTerminalSecCheckPolicy::Instance()
{
    static CTerminalSecCheckPolicy s_store;
    return &s_store;
}

bool CTerminalSecCheckPolicy::GetHash(IAuthServer* server, std::string* out)
{
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CTerminalSecCheckPolicy::GetHash inpara is null");
        return false;
    }
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_pTerminalSecCheckHashMap.find(server->server_id());
    if (it == m_pTerminalSecCheckHashMap.end()) return false;
    // A copy: another download may replace the entry once the lock is gone.
    *out = it->second;
    return true;
}

void CTerminalSecCheckPolicy::SetHash(IAuthServer* server, const char* hash, bool save)
{
    if (server == nullptr || hash == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CTerminalSecCheckPolicy::SetHash inpara is null");
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // At most 31 characters are kept, and strnlen stops there, so a 31-byte hash without a
        // closing zero is not read past its end.
        m_pTerminalSecCheckHashMap[server->server_id()] = std::string(hash, strnlen(hash, 31));
    }
    // Runs after the block above has released m_mutex: the mutex is not recursive, so a saver that
    // asks GetHash for the value could not get it otherwise.
    if (save) CConfigFile::Instance()->SaveHashXml(server);
}

// The last parameter is unnamed because nothing is cached here: the lists live in memory only.
int CTerminalSecCheckPolicy::Update(IAuthServer* server, const char* json, int len, bool)
{
    if (json == nullptr || len <= 0) {
        TvnWriteLog(V4LOG_ERROR, "Parse TerminalSecCheck Json Failed!");
        CAuthClientService::Instance()->ShowMsgNotify("解析终端安全检查结构失败");
        return V4_E_INNER_DATA_ERROR;
    }
    neb::CJsonObject doc(std::string(json, (size_t)len));
    // Filled without the lock, so readers wait only for the final assignment.
    TERMINAL_SECCHECKINFO info;
    EachElement(doc, "os", [&](neb::CJsonObject& e) {
        TermianlOSNode n{Text(e, "name"), Text(e, "major"), Text(e, "minor"), {}};
        Texts(e, "patch", &n.lstOsPatch);
        info.lstOSInfo.push_back(n);
    });
    EachElement(doc, "antivirus", [&](neb::CJsonObject& e) {
        info.lstAntivirusInfo.push_back(AntivirusNode{Text(e, "name"), Text(e, "lastupddate")});
    });
    EachElement(doc, "regedit", [&](neb::CJsonObject& e) {
        TermianlRegeditNode n{Text(e, "path"), {}};
        EachElement(e, "key-value", [&](neb::CJsonObject& kv) {
            n.lstValue.push_back(RegeditKeyValueNode{Text(kv, "key"), Text(kv, "type"), Text(kv, "value")});
        });
        info.lstRegeditInfo.push_back(n);
    });
    EachElement(doc, "files", [&](neb::CJsonObject& e) {
        info.lstFileInfo.push_back(FileNode{Text(e, "path"), Text(e, "checksum")});
    });
    NameLists(doc, "processes", &info.stProcessesInfo);
    NameLists(doc, "services", &info.stServicesInfo);
    // Each gateway's document replaces what that gateway sent before.
    std::lock_guard<std::mutex> g(m_mutex);
    // Without a session the lists go under the empty id, where GetInfo(nullptr) finds them;
    // HoldsInfo(nullptr) still answers false.
    m_stTerminaSecCheckInfo[server ? server->server_id() : std::string()] = info;
    return 0;
}

bool CTerminalSecCheckPolicy::HoldsInfo(IAuthServer* server)
{
    if (server == nullptr) return false;
    std::lock_guard<std::mutex> g(m_mutex);
    return m_stTerminaSecCheckInfo.count(server->server_id()) != 0;
}

TERMINAL_SECCHECKINFO CTerminalSecCheckPolicy::GetInfo(IAuthServer* server)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_stTerminaSecCheckInfo.find(server ? server->server_id() : std::string());
    return it != m_stTerminaSecCheckInfo.end() ? it->second : TERMINAL_SECCHECKINFO();
}
