// The saved login credential of the userCredential section.
#include "ConfigFile.h"
#include "ConfigLock.h"
#include "ConfigText.h"

// Fills a fresh record and swaps it in at the end, so a key missing from the section falls back to
// the zero or empty default and holders of the previous record see no change.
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
    if (section.Get("pinCode", text)) qgcfg::CopyField(cred->szPin, text);
    m_pAutoLoginUserCred = cred;
    return 0;
}

// The lock covers just the pointer copy; the returned record stays alive after a later reload.
UserCredentialPTR CConfigFile::GetAutoLoginUserCred()
{
    CScopedLock<CMyMutex> g(m_ConfLock);
    return m_pAutoLoginUserCred;
}
