// The saved login credential of the userCredential section.
#include "ConfigFile.h"

#include <TvnLog.h>

#include "ConfigJson.h"
#include "ConfigLock.h"
#include "ConfigText.h"
#include "SavedPinStore.h"

namespace {

const char kSection[] = "userCredential";
const char kPinKey[] = "pinCode";

}  // namespace

int CConfigFile::LoadAutoLoginUserCred(const neb::CJsonObject& section)
{
    CScopedLock<CMyMutex> g(m_ConfLock);
    auto cred = std::make_shared<_st_UserCredential>();
    int32 authType;
    if (section.Get("authType", authType)) cred->nAuthType = authType;
    std::string text;
    if (section.Get("svrID", text)) qgcfg::CopyField(cred->szUid, text);
    if (section.Get("username", text)) qgcfg::CopyField(cred->szUserName, text);
    if (section.Get("passwd", text)) qgcfg::CopyField(cred->szPassword, text);
    // The PIN belongs in the root-only store only. One still in the file
    // (older versions kept it there) moves into the store and out of the
    // file; kept in memory when the move fails, so automatic login works
    // and retries it.
    if (section.Get(kPinKey, text) && !text.empty()) {
        if (savedpin::Save(text) == 0) {
            DropPinFromDocument();
        } else {
            TvnWriteLog(V4LOG_ERROR, "saved PIN could not be moved to the service's private store");
            qgcfg::CopyField(cred->szPin, text);
        }
    }
    m_pAutoLoginUserCred = cred;
    return 0;
}

void CConfigFile::DropPinFromDocument()
{
    CScopedLock<CMyMutex> g(m_ConfLock);
    neb::CJsonObject section;
    std::string pin;
    if (!qgcfg::GetSection(qg_conf, kSection, section) || !section.Get(kPinKey, pin)) return;
    section.Delete(kPinKey);
    qg_conf.Replace(kSection, section);
    if (SaveJsonConfFile() == 0) TvnWriteLog(V4LOG_WARN, "saved PIN moved out of the configuration file");
}

UserCredentialPTR CConfigFile::GetAutoLoginUserCred()
{
    CScopedLock<CMyMutex> g(m_ConfLock);
    return m_pAutoLoginUserCred;
}
