/*
 * Loads the configuration document, hands its sections to the settings objects, and merges and
 * saves changes to it. A load first reads and checks the file into qg_conf, then passes the same
 * text to UpdateConfig, which parses it again into a document of its own and applies that. A save
 * also goes through UpdateConfig, but first merges selected keys into qg_conf and writes the file.
 * Where both locks are needed, the document lock is taken before the file lock; keep that order to
 * avoid a deadlock.
 */
#include "ConfigFile.h"
#include "ConfigFileLock.h"

#include <TvnLog.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "AtomicFileWriter.h"
#include "BaseConfigStorage.h"
#include "ConfigDocText.h"
#include "ConfigFileKeptAside.h"
#include "ConfigHooks.h"
#include "ConfigJson.h"
#include "ConfigLock.h"
#include "ConfigText.h"
#include "IpsecConfigStorage.h"
#include "LocalProxyConfigStorage.h"
#include "RegularFile.h"
#include "ServerConfigStorage.h"

namespace {

typedef CScopedLock<CMyMutex> Guard;

// The file may hold a saved credential: owner only.
const mode_t kConfFileMode = 0600;

// The hook is optional; while it is not set, the service counts as not isolated.
bool IsWorkModeNetIsolation()
{
    return ConfigHooks().isWorkModeNetIsolation && ConfigHooks().isWorkModeNetIsolation();
}

// The JSON library's parse error text ends with the rest of the text from
// where parsing stopped, which may hold a saved password or PIN: the log
// names the position instead.
std::string ParseErrorWithoutText(const std::string& error, const std::string& text)
{
    // Measured once, by parsing a text known to fail, so the length follows the wording of the
    // library in use.
    static const size_t prefix = [] {
        neb::CJsonObject probe;
        probe.Parse("!");
        const std::string& msg = probe.GetErrMsg();
        return msg.empty() ? 0 : msg.size() - 1;  // the probe's rest is "!"
    }();
    if (error.size() < prefix) return error;
    // What exceeds the fixed part is the unparsed rest. With a prefix of 20, an error of 50 and a
    // text of 100 bytes, the rest is 30 and the log says byte 70.
    size_t rest = error.size() - prefix;
    // A rest longer than the text does not fit the expected form, so only the fixed part is given.
    if (rest > text.size()) return error.substr(0, prefix);
    return error.substr(0, prefix) + "byte " + std::to_string(text.size() - rest);
}

}  // namespace

using qgcfg::GetSection;

// The first load avoids the lock once the object exists; the second, under the lock, keeps two
// threads from creating one each. Returns null when memory runs out, and the next call tries
// again. The object is never deleted.
CConfigFile* CConfigFile::Instance()
{
    static CMyMutex createLock;
    static std::atomic<CConfigFile*> self{nullptr};
    CConfigFile* p = self.load();
    if (p == nullptr) {
        Guard g(createLock);
        p = self.load();
        if (p == nullptr) {
            p = new (std::nothrow) CConfigFile();
            self.store(p);
        }
    }
    return p;
}

// These are settings of libxml2, not of this object. Dropping blank nodes while parsing is what
// lets the library indent the XML it writes.
CConfigFile::CConfigFile()
{
    xmlKeepBlanksDefault(0);
    xmlIndentTreeOutput = 1;
}

std::string CConfigFile::ConfFilePath() const
{
    // The directory must end with its separator, since none is added here. A path over 255 bytes
    // is cut.
    char path[256];
    snprintf(path, sizeof(path), "%s%s", GetCfgDirPath(), "qg_config.json");
    return path;
}

int CConfigFile::LoadJsonConfFile()
{
    std::string text;
    if (ReadConfFile(text) != 0) return -1;
    // Applied without the document lock: the settings objects call into the
    // client service, whose threads may be waiting for that lock.
    return UpdateConfig(text.c_str(), (int)text.size(), false);
}

int CConfigFile::ReadConfFile(std::string& text)
{
    Guard g(m_ConfLock);
    std::string path = ConfFilePath();
    {
        // A save that was killed leaves its temporary file, which may hold
        // the remembered password; with the writers' lock none is under way.
        CConfigFileLock writers(path, 0);
        // When another writer holds the lock, its temporary file may be in use, so the cleanup is
        // left to a later load.
        int removed = writers.Held() ? CAtomicFileWriter::RemoveLeftovers(path.c_str()) : 0;
        if (removed > 0) TvnWriteLog(V4LOG_WARN, "LoadJsonConfFile removed %d unfinished saves", removed);
    }
    struct stat st;
    // lstat looks at the entry itself: a symbolic link counts as present even when its target is
    // missing, and the mode change below skips it because it is not a regular file.
    bool present = lstat(path.c_str(), &st) == 0;
    // The mask picks the group and other bits: 0644 leaves 0044 and is tightened to 0600, while
    // 0600 leaves 0 and is not touched.
    if (present && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) {
        // A file left readable by others (an older installation, a copy by hand).
        if (chmod(path.c_str(), kConfFileMode) == 0)
            TvnWriteLog(V4LOG_WARN, "LoadJsonConfFile %s was mode %03o, now owner only", path.c_str(),
                        static_cast<unsigned>(st.st_mode & 0777));
    }
    // stat follows a link, unlike the check above. An empty file holds nothing worth keeping, so
    // it is not set aside.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        TvnWriteLog(V4LOG_ERROR, "LoadJsonConfFile GetFileSize for  %s failed,ret %d", path.c_str(), 0);
        return -1;
    }
    std::string raw;
    // Not a regular file (a folder, a pipe that would block the reader), not
    // readable or too large: there is nothing to load, but the entry is kept.
    int err = present ? ReadRegularFile(path.c_str(), qgcfg::kConfDocMaxBytes, raw, true) : ENOENT;
    if (err != 0) {
        if (!present) {
            TvnWriteLog(V4LOG_ERROR, "LoadJsonConfFile %s is not exist", path.c_str());
        } else if (err == EFBIG) {
            // The size in this text repeats kConfDocMaxBytes (32 << 20, or 33554432 bytes); change
            // them together.
            KeepUnusableFile(path, "is larger than 32 MiB");
        } else {
            KeepUnusableFile(path, "cannot be read");
        }
        return -1;
    }
    qgcfg::DropByteOrderMark(raw);
    text = raw.c_str();  // up to the first zero byte
    if (!qg_conf.Parse(text)) {
        std::string why = "is not valid JSON (" + ParseErrorWithoutText(qg_conf.GetErrMsg(), text) + ")";
        // Leaves no partial document behind that a later save could write out.
        qg_conf.Clear();
        // Every byte of the file is kept, also those behind a zero byte.
        KeepUnusableFile(path, why.c_str());
        // The text still holds the invalid content. LoadJsonConfFile passes it on, and the parse
        // in UpdateConfig refuses it, so the load as a whole returns -1.
        return 0;
    }
    // Checks raw rather than text, so that bytes behind a zero byte are noticed too. A file of {}
    // followed by a zero byte and more is refused with byte 2.
    std::string after = qgcfg::TextAfterDocument(raw);
    if (!after.empty()) {
        qg_conf.Clear();
        KeepUnusableFile(path, after.c_str());
        return -1;
    }
    return 0;
}

// An empty result from KeepAside means the move failed; the notice then names the original path.
// Only the latest file is remembered, for AddSetAsideNotice.
void CConfigFile::KeepUnusableFile(const std::string& path, const char* why)
{
    std::string kept = qgcfg::KeepAside(path);
    m_setAsidePath = kept.empty() ? path : kept;
    m_setAsideReason = std::string(why) + (kept.empty() ? ", keeping it aside failed" : "");
    if (!kept.empty()) {
        TvnWriteLog(V4LOG_ERROR, "LoadJsonConfFile %s %s, kept as %s", path.c_str(), why, kept.c_str());
    } else {
        TvnWriteLog(V4LOG_ERROR, "LoadJsonConfFile %s %s, keeping it aside failed: %d", path.c_str(), why, errno);
    }
}

// The document lock is taken only where the document or the digest is
// touched, never around the settings objects and the neighbours they call.
int CConfigFile::UpdateConfig(const char* text, int len, bool save)
{
    TvnWriteLog(V4LOG_INFO, "ConfFile update config begin!update flag %s", save ? "true" : "false");
    std::vector<std::string> sessions;
    // A null text skips all of the applying and still returns 0.
    if (text != nullptr) {
        neb::CJsonObject doc;
        if (!doc.Parse(text)) {
            TvnWriteLog(V4LOG_ERROR, "CConfigFile::UpdateConfig conf parse error:%s",
                        ParseErrorWithoutText(doc.GetErrMsg(), text).c_str());
            return -1;
        }
        std::string hash;
        std::string previousHash;
        {
            // The digest has to be in place before ApplyGatewayList checks the list against it.
            // The old value is kept for a save that fails.
            Guard g(m_ConfLock);
            previousHash = m_strConfFileHash;
            if (doc.Get("configFileHash", hash)) m_strConfFileHash = hash;
        }
        // A save is all or nothing: the file takes the change first, and the
        // settings only once it holds it.
        if (save) {
            TvnWriteLog(V4LOG_INFO, "Desktop App save config to qg_config.json, update true");
            if (UpdateConfigFile(doc) != 0) {
                Guard g(m_ConfLock);
                // UpdateConfigFile restores the digest it found on entry, which is already the one
                // from the new text. Only this brings back the one before it.
                m_strConfFileHash = previousHash;
                TvnWriteLog(V4LOG_ERROR, "CConfigFile::UpdateConfig not saved, nothing changed");
                return kNotSaved;
            }
        }
        int32 editorType = 0;
        doc.Get("editorType", editorType);

        CBaseConfigStorage::Instance()->LoadBaseConfig(doc, save);
        neb::CJsonObject section;
        if (doc.Get("engineConf", section)) {
            // Set for a save alone, not for a load, and stays set until ResetEngineConfigUpdate.
            if (save) m_isEngineConfigUpdate = true;
            CBaseConfigStorage::Instance()->UpdateEngineInfo(section, save);
        }
        if (doc.Get("localproxy", section)) CLocalProxyConfigStorage::Instance()->LoadProxyConfig(section, save);
        if (doc.Get("userCredential", section)) LoadAutoLoginUserCred(section);
        if (doc.Get("IPSecConf", section)) CIpsecConfigStorage::Instance()->UpdateDataJson(section, save);
        // The list in place: a copy of a long one prints and parses it again.
        neb::CJsonObject& svrconf = doc["svrconf"];
        // A missing or empty list is skipped; it is not applied as a request to remove the
        // gateways.
        if (!svrconf.IsEmpty()) ApplyGatewayList(svrconf, save, editorType, sessions);
        if (!save) TvnWriteLog(V4LOG_INFO, "Mobile App don't save config to qg_config.json, update %s", "false");
    }
    // With the document freed: a long list's sessions take its memory rather
    // than fresh memory.
    CServerConfigStorage::Instance()->MakeSessions(sessions);
    TvnWriteLog(V4LOG_INFO, "ConfFile update config end!");
    CBaseConfigStorage* base = CBaseConfigStorage::Instance();
    TvnWriteLog(V4LOG_DEBUG,
                "Config function option: IsEnableSM4SoftEncrpty:%d; IsTunWriteDirect:%d; IsLogDebugLevel:%d; "
                "IsEnableDebugLevel2:%d;  ",
                base->IsEnableSM4SoftEncrpty(), base->IsTunWriteDirect(), base->IsOpenDebugLog(),
                base->IsEnableDebugLevel2());
    return 0;
}

// Decides whether a list is accepted. Without isolation it is applied as it comes; under isolation
// a save counts only with editorType 1, and a load only when the digest matches.
void CConfigFile::ApplyGatewayList(neb::CJsonObject& svrconf, bool save, int editorType,
                                   std::vector<std::string>& sessions)
{
    CServerConfigStorage* servers = CServerConfigStorage::Instance();
    if (!IsWorkModeNetIsolation()) {
        servers->ParseSvrConfList(svrconf, save, sessions);
    } else if (save) {
        // UpdateConfigFile tests the same condition before it stores the list. Keep the two alike,
        // or the file and the records would accept different lists.
        if (editorType == 1) servers->ParseSvrConfList(svrconf, true, sessions);
    } else if (CheckSvrConfSM3(svrconf)) {
        servers->ParseSvrConfList(svrconf, false, sessions);
    } else {
        if (ConfigHooks().showWarnMessage) {
            ConfigHooks().showWarnMessage("检测到网关服务器配置信息被篡改，将清空网关服务器配置。");
        }
        TvnWriteLog(V4LOG_ERROR, "CConfigFile::UpdateConfig svrconf verify error, clear svrconf");
        Guard g(m_ConfLock);
        // Removes the list from the file as well, so after a successful save the next load finds
        // no svrconf and has nothing to check.
        qg_conf.Delete("svrconf");
        SaveJsonConfFile();
    }
}

// Only the keys handled here reach the file; the rest of the update, such as userCredential, is
// left out of it. Keys that the update does not mention keep their stored values.
int CConfigFile::UpdateConfigFile(const neb::CJsonObject& update)
{
    // Asked before the lock is taken, because hooks must not be called while it is held.
    bool isolation = IsWorkModeNetIsolation();
    Guard g(m_ConfLock);
    // Put back when the file cannot take the merge.
    const neb::CJsonObject before(qg_conf);
    const std::string beforeHash = m_strConfFileHash;
    std::string text;
    if (update.Get("tid", text)) qg_conf.Update("tid", text);
    for (const char* key : {"AutoRun", "OpenMainPage", "OpenPanel", "OpenDebugLog"}) {
        bool on;
        if (update.Get(key, on)) qg_conf.Update(key, on, on);
    }
    neb::CJsonObject from;
    neb::CJsonObject into;
    // Both are working copies, so the change takes effect only once Replace puts the section back.
    // When either side lacks the section, nothing is merged and none is created.
    if (GetSection(update, "Upgrade", from) && GetSection(qg_conf, "Upgrade", into)) {
        bool check;
        if (from.Get("CheckNewVersion", check)) into.Update("CheckNewVersion", check, check);
        if (from.Get("UpgradeAddr", text)) into.Update("UpgradeAddr", text);
        qg_conf.Replace("Upgrade", into);
    }
    bool on;
    // The order of the conditions matters: the flag has a value only after its Get has succeeded.
    if (GetSection(update, "VelMarModule", from) && from.Get("autoDetectSKFMiddleware", on) &&
        GetSection(qg_conf, "VelMarModule", into)) {
        into.Update("autoDetectSKFMiddleware", on, on);
        qg_conf.Replace("VelMarModule", into);
    }
    int32 editorType = 0;
    update.Get("editorType", editorType);
    // The list is replaced whole, not merged entry by entry. Its digest is renewed right after, so
    // that one save writes a list and a digest that match.
    if (update.Get("svrconf", from) && (!isolation || editorType == 1)) {
        qg_conf.Update("svrconf", from);
        UpdateSvrConfSM3(from);
    }
    if (GetSection(update, "localproxy", from) && from.Get("socksproxy", on) &&
        GetSection(qg_conf, "localproxy", into)) {
        into.Update("socksproxy", on, on);
        qg_conf.Replace("localproxy", into);
    }
    if (update.Get("IPSecConf", from)) qg_conf.Update("IPSecConf", from);
    MergeEngineChoice(update);
    // From here the merge either stands in full or is undone in full, in the document and in the
    // digest.
    if (SaveJsonConfFile() == 0) return 0;
    qg_conf = before;
    m_strConfFileHash = beforeHash;
    return -1;
}

// Works on nested copies, which have to be put back from the inside out: the module section into
// the engine section, then that into the document.
void CConfigFile::MergeEngineChoice(const neb::CJsonObject& update)
{
    neb::CJsonObject engine;
    neb::CJsonObject stored;
    if (!GetSection(update, "engineConf", engine) || !GetSection(qg_conf, "engineConf", stored)) return;
    std::string choice;
    // The update may use either key, the first one winning; the stored document always gets
    // defaultSelect.
    if (engine.Get("defaultSelect", choice) || engine.Get("defaultSelectEngine", choice)) {
        stored.Update("defaultSelect", choice);
    }
    neb::CJsonObject modules;
    neb::CJsonObject storedModules;
    if (GetSection(engine, "skfModuleConf", modules) && GetSection(stored, "skfModuleConf", storedModules)) {
        std::string moduleId;
        // Entries are merged only when the update names a module. A module list on its own changes
        // nothing.
        if (modules.Get("defaultSelect", moduleId) || modules.Get("defaultSelectID", moduleId)) {
            storedModules.Update("defaultSelect", moduleId);
            neb::CJsonObject list;
            if (modules.Get("skfModuleList", list)) MergeModuleEntries(storedModules, list, moduleId);
            stored.Replace("skfModuleConf", storedModules);
        }
    }
    qg_conf.Replace("engineConf", stored);
}

// The chosen module's settings come from the update's list element with the
// same ModuleID and go into every stored entry with that ModuleID.
void CConfigFile::MergeModuleEntries(neb::CJsonObject& storedModules, const neb::CJsonObject& updateModules,
                                     const std::string& moduleId)
{
    neb::CJsonObject source;
    // The cast is needed because the library's GetArraySize is not const; nothing is modified. The
    // first element with the id is used.
    for (int i = 0; i < const_cast<neb::CJsonObject&>(updateModules).GetArraySize(); ++i) {
        neb::CJsonObject element;
        std::string id;
        if (updateModules.Get(i, element) && element.Get("ModuleID", id) && id == moduleId) {
            source = element;
            break;
        }
    }
    neb::CJsonObject list;
    // Without a matching element or a stored list there is nothing to copy, and the choice made by
    // the caller stands alone.
    if (source.IsEmpty() || !storedModules.Get("skfModuleList", list) || !list.IsArray()) return;
    for (int i = 0; i < list.GetArraySize(); ++i) {
        neb::CJsonObject entry;
        std::string id;
        // With the default list and id "3", the entries "4" and "6" are passed over and only index
        // 1 changes.
        if (!list.Get(i, entry) || !entry.Get("ModuleID", id) || id != moduleId) continue;
        std::string text;
        for (const char* key : {"AppName", "ContainerName", "DevName", "IssuerName"}) {
            // A key missing from the update keeps its stored value. SkfLib and HardAlgFlag are not
            // taken over at all.
            if (source.Get(key, text)) entry.Update(key, text);
        }
        int32 certMode;
        if (source.Get("CertMode", certMode)) entry.Update("CertMode", certMode);
        neb::CJsonObject fromCsp;
        if (GetSection(source, "csp", fromCsp)) {
            neb::CJsonObject csp;
            // The result is not needed: an entry without this section starts from an empty one,
            // which the update below adds.
            GetSection(entry, "csp", csp);
            for (const char* key : {"DefaultProvider", "ContainerName"}) {
                if (fromCsp.Get(key, text)) csp.Update(key, text);
            }
            entry.Update("csp", csp);
        }
        // The entry is a copy, so it has to be written back at its index.
        list.Replace(i, entry);
    }
    storedModules.Replace("skfModuleList", list);
}

// Prints the whole document as it stands in memory and holds the document lock until the write is
// done, so saves from different threads cannot cross.
int CConfigFile::SaveJsonConfFile()
{
    Guard g(m_ConfLock);
    std::string text = qg_conf.ToFormattedString();
    std::string path = ConfFilePath();
    // An edit in progress by another writer is not overwritten.
    CConfigFileLock lock(path);
    // Reported as a failure so that UpdateConfigFile takes its merge back.
    if (!lock.Held()) {
        TvnWriteLog(V4LOG_ERROR, "SaveJsonConfFile %s is locked by another writer, not saved", path.c_str());
        return -1;
    }
    int ret = CAtomicFileWriter::WriteWhole(path.c_str(), text.data(), text.size(), kConfFileMode);
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "SaveJsonConfFile write %s failed, previous file kept", path.c_str());
    return ret;
}

int CConfigFile::SaveConfigFileInfo()
{
    Guard g(m_ConfLock);
    TvnWriteLog(V4LOG_INFO, "SaveConfigFileInfo begin");
    int ret = SaveJsonConfFile();
    TvnWriteLog(V4LOG_INFO, "SaveConfigFileInfo end,nRet = %d", ret);
    bConfHasUpdated = false;
    return ret;
}

// Reporting does not clear the notice, so later replies carry it too, until a newer file kept
// aside replaces it.
bool CConfigFile::AddSetAsideNotice(neb::CJsonObject& reply)
{
    Guard g(m_ConfLock);
    if (m_setAsidePath.empty()) return false;
    neb::CJsonObject notice;
    notice.Add("path", m_setAsidePath);
    notice.Add("reason", m_setAsideReason);
    return reply.Add("configSetAside", notice);
}

// Gives the whole document in compact form, unlike the formatted text of the file, and includes a
// saved credential if there is one.
std::string CConfigFile::GetConfFileContent()
{
    Guard g(m_ConfLock);
    return qg_conf.ToString();
}
