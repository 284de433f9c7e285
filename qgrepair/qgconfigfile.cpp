/*
 * Loads the JSON configuration into memory under a lock, edits its gateway list, credential and
 * flags there, and replaces the file as a whole. LoadJsonConfFile has to succeed first: it fills
 * qg_conf and sets m_loaded, without which SaveJsonConfFile refuses. AddServer, UpdateAutoRunFlag
 * and UpdateSvrConfSM3 save by themselves, while DelServer and UpdateCredential change only the
 * document in memory. The exact texts read and written are kept beside it, so that Restore can
 * tell whether the file still holds an edit.
 */
#include "qgconfigfile.h"

#include "qgrepair.h"
#include "qguserfiles.h"

#include <AtomicFileWriter.h>
#include <ConfigDocText.h>
#include <ConfigFileLock.h>
#include <RegularFile.h>
#include <smalgo.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The configuration is a few kilobytes; a larger file is not ours to edit.
const size_t kConfFileCap = 1 << 20;
const mode_t kNewConfFileMode = 0600;
const size_t kSm3Size = 32;
const size_t kHashBytes = 16;

// Reads the whole file: 0, 1 when it does not exist, or QG_CONF_IO_FAILED.
int ReadConfText(const std::string& path, std::string& text)
{
    // A pipe in its place would block the tool.
    int fd = OpenRegularFile(path.c_str(), false);
    // errno is read before another call can change it; a missing file is a normal start, not a
    // failure.
    if (fd < 0) return errno == ENOENT ? 1 : QG_CONF_IO_FAILED;
    text.clear();
    int rc = ReadOpened(fd, kConfFileCap, text) ? 0 : QG_CONF_IO_FAILED;
    close(fd);
    return rc;
}

// The leading decimal digits of the port text, 0 when there are none.
int LeadingPort(const std::string& text)
{
    long port = 0;
    // The bound ends the loop before port can overflow: "443x" gives 443, and "99999999" stops at
    // 99999.
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9' && port <= 65535; ++i)
        port = port * 10 + (text[i] - '0');
    return static_cast<int>(port);
}

}  // namespace

UserCredential::~UserCredential()
{
    WipeText(szPassword);
    WipeText(szPinCode);
}

CConfigFile::CConfigFile() = default;
// Defined here, where CConfigFileLock is a complete type: the header only declares it, and
// unique_ptr needs the full type to delete it.
CConfigFile::~CConfigFile() = default;

std::string CConfigFile::ConfFilePath()
{
    char path[256];
    snprintf(path, sizeof(path), "%s%s", qg_getcfgdir(), "qg_config.json");
    return path;
}

int CConfigFile::LoadJsonConfFile()
{
    std::string path = ConfFilePath();
    // The lock stays in the member until the object goes, so a second load, as in Restore or
    // UpdateSvrConfSM3, reuses it rather than competing with itself. One that was not obtained is
    // dropped, so the next load tries again.
    if (!m_lock) {
        m_lock.reset(new CConfigFileLock(path));
        if (!m_lock->Held()) {
            m_lock.reset();
            return QG_CONF_LOCK_BUSY;
        }
    }
    qg_conf.Clear();
    m_loaded = false;
    m_loadedText.clear();
    m_loadedExisted = false;
    std::string text;
    int rc = ReadConfText(path, text);
    if (rc < 0) return rc;
    // Kept before the byte order mark is dropped, and set even when parsing fails below: Restore
    // compares the file's exact bytes.
    m_loadedText = text;
    m_loadedExisted = rc == 0;
    qgcfg::DropByteOrderMark(text);
    const std::string whole = text;
    // Up to the first NUL, as the file is text.
    text.resize(strnlen(text.c_str(), text.size()));
    // Nothing may follow the document, as for the service.
    if (rc == 0 && !text.empty() && (!qg_conf.Parse(text) || !qgcfg::TextAfterDocument(whole).empty())) {
        // Saving the edited sections alone would lose everything else.
        qg_conf.Clear();
        return QG_CONF_UNPARSABLE;
    }
    // A missing file (rc 1) gets here too, with an empty document that may be saved as a new file.
    m_loaded = true;
    return 0;
}

int CConfigFile::SaveJsonConfFile()
{
    if (!m_loaded || !m_lock) return QG_CONF_NOT_LOADED;
    std::string path = ConfFilePath();
    std::string text = qg_conf.ToFormattedString();
    struct stat st;
    // lstat does not follow a symbolic link, so a link counts as no regular file and the new file
    // gets the default mode.
    bool existed = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    int rc = WriteKeepingOwner(path, text, existed ? &st : nullptr);
    if (rc == 0) m_savedText = text;
    return rc;
}

int CConfigFile::WriteKeepingOwner(const std::string& path, const std::string& text, const struct stat* old)
{
    mode_t mode = old != nullptr ? (old->st_mode & 07777) : kNewConfFileMode;
    if (CAtomicFileWriter::WriteWhole(path.c_str(), text.data(), text.size(), mode) != 0) return QG_CONF_IO_FAILED;
    // The new file is ours; it keeps the old file's owner.
    if (old != nullptr && (old->st_uid != geteuid() || old->st_gid != getegid()) &&
        lchown(path.c_str(), old->st_uid, old->st_gid) != 0)
        return QG_CONF_IO_FAILED;
    return 0;
}

// Reloads the file under the lock and goes on only if its text equals written, so a later change
// by someone else is not overwritten. qg_conf still holds the reloaded document afterwards; load
// again before another save.
int CConfigFile::Restore(const std::string& written, const std::string& original, bool existed)
{
    int rc = LoadJsonConfFile();
    // Only the raw text matters here, and the load has stored it before parsing.
    if (rc == QG_CONF_UNPARSABLE) rc = 0;
    if (rc != 0) return rc;
    if (!m_loadedExisted || m_loadedText != written) return QG_CONF_CHANGED;
    std::string path = ConfFilePath();
    if (!existed) return unlink(path.c_str()) == 0 ? 0 : QG_CONF_IO_FAILED;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return QG_CONF_IO_FAILED;
    return WriteKeepingOwner(path, original, &st);
}

void CConfigFile::GetServerList(neb::CJsonObject& svrconf, neb::CJsonObject& list)
{
    if (!qg_conf.Get("svrconf", svrconf)) svrconf.Clear();
    if (!svrconf.Get("svrList", list)) list.Clear();
}

// svrconf must be the object GetServerList filled: it replaces the whole section, and the
// section's other members would be lost otherwise.
void CConfigFile::PutServerList(neb::CJsonObject& svrconf, neb::CJsonObject& list)
{
    if (list.IsEmpty()) {
        // An empty array, not an empty object.
        svrconf.Delete("svrList");
        svrconf.AddEmptySubArray("svrList");
    } else {
        svrconf.Update("svrList", list);
    }
    qg_conf.Update("svrconf", svrconf);
}

std::vector<std::string> CConfigFile::ServerIds()
{
    std::vector<std::string> ids;
    for (const auto& named : ServerNames()) ids.push_back(named.first);
    return ids;
}

std::vector<std::pair<std::string, std::string>> CConfigFile::ServerNames()
{
    neb::CJsonObject svrconf;
    neb::CJsonObject list;
    GetServerList(svrconf, list);
    std::vector<std::pair<std::string, std::string>> names;
    // Each entry taken from the front of this copy: reaching entry i walks
    // i entries, and the list may hold tens of thousands.
    for (int left = list.GetArraySize(); left > 0; --left) {
        neb::CJsonObject entry;
        std::string id;
        std::string alias;
        if (list.Get(0, entry)) {
            entry.Get("svr_id", id);
            entry.Get("alias", alias);
        }
        // The next entry moves to index 0: for a, b, c the passes read a, b and c in turn.
        list.Delete(0);
        names.emplace_back(id, alias);
    }
    return names;
}

int CConfigFile::AddServer(AuthServerInfo& server)
{
    neb::CJsonObject svrconf;
    neb::CJsonObject list;
    GetServerList(svrconf, list);
    int count = list.GetArraySize();
    for (int i = 0; i < count; ++i) {
        neb::CJsonObject entry;
        std::string id;
        std::string alias;
        if (!list.Get(i, entry)) continue;
        entry.Get("svr_id", id);
        entry.Get("alias", alias);
        // Both new names are checked against both old ones: a new id "gw-1" is refused if another
        // gateway's alias is "gw-1".
        for (const std::string* name : {&server.vpn_id, &server.vpn_name})
            if (*name == id || *name == alias) return QG_CONF_NAME_IN_USE;
    }
    neb::CJsonObject gateway;
    gateway.Add("alias", server.vpn_name);
    gateway.Add("svr_id", server.vpn_id);
    gateway.Add("protocol", std::string(StrAuthProtoCol(server.nProtocol)));
    neb::CJsonObject addr;
    addr.Add("ip", server.addr.szHost);
    addr.Add("port", LeadingPort(server.addr.port));
    neb::CJsonObject addrList;
    addrList.Add(addr);
    gateway.Add("addrList", addrList);
    list.Add(gateway);
    PutServerList(svrconf, list);
    return SaveJsonConfFile();
}

void CConfigFile::DelServer(AuthServerInfo& server)
{
    neb::CJsonObject svrconf;
    neb::CJsonObject list;
    GetServerList(svrconf, list);
    int count = list.GetArraySize();
    for (int i = 0; i < count; ++i) {
        neb::CJsonObject entry;
        std::string id;
        if (list.Get(i, entry) && !entry.Get("svr_id", id)) id.clear();
        if (id == server.vpn_id) {
            // Deleting shifts the later entries, so i and count no longer fit; the loop ends at
            // the first match.
            list.Delete(i);
            break;
        }
    }
    PutServerList(svrconf, list);
}

void CConfigFile::UpdateCredential(UserCredential& credential)
{
    neb::CJsonObject cred;
    if (!qg_conf.Get("userCredential", cred)) cred.Clear();
    cred.Update("svrID", credential.szUid);
    cred.Update("authType", credential.nAuthType);
    cred.Update("username", credential.szUserName);
    cred.Update("passwd", credential.szPassword);
    cred.Update("pinCode", credential.szPinCode);
    qg_conf.Update("userCredential", cred);
}

int CConfigFile::UpdateAutoRunFlag(bool flag)
{
    // The repeated argument selects the library's bool overload, which writes true or false rather
    // than a number.
    qg_conf.Update("AutoRun", flag, flag);
    return SaveJsonConfFile();
}

std::string CConfigFile::SvrConfHash(const neb::CJsonObject& svrconf)
{
    // Printed exactly as the service prints its copy.
    std::string text;
    if (!svrconf.IsEmpty()) text = svrconf.ToFormattedString();
    unsigned char digest[256] = {0};
    SM3_HASH(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), digest);
    static_assert(kSm3Size <= sizeof(digest), "digest room");
    // A digest that starts with 8 zero bytes is taken as failed, as the service does.
    static const unsigned char kZero[8] = {0};
    if (memcmp(digest, kZero, sizeof(kZero)) == 0) return std::string();
    // Half of the 32-byte digest is used: 16 bytes give 32 characters.
    return qg_bintohex(digest, kHashBytes);
}

// Reloading discards unsaved edits, so they must be saved before this call. The hash covers
// "svrconf" alone, so storing it at the top level does not change what was hashed.
int CConfigFile::UpdateSvrConfSM3()
{
    int rc = LoadJsonConfFile();
    if (rc != 0) return rc;
    neb::CJsonObject svrconf;
    if (!qg_conf.Get("svrconf", svrconf)) svrconf.Clear();
    std::string hash = SvrConfHash(svrconf);
    if (hash.empty()) return QG_CONF_IO_FAILED;
    qg_conf.Update("configFileHash", hash);
    return SaveJsonConfFile();
}
