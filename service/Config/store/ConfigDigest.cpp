// The digest of the gateway list (svrconf) that guards it in isolation mode:
// the first 16 bytes of SM3 over the list printed formatted, in lower hex.
#include <TvnLog.h>
#include <openssl/evp.h>

#include "ConfigFile.h"
#include "ConfigLock.h"
#include "ConfigText.h"
#include "v4_util.h"

// A null list and an empty one both hash the empty text and so share one digest. The formatted
// print is hashed, so key order and layout count as well as the values. SM3 yields 32 bytes; the
// first 16 become 32 hex digits.
bool CConfigFile::SvrConfDigest(const neb::CJsonObject* svrconf, std::string& digest)
{
    std::string text;
    if (svrconf != nullptr && !svrconf->IsEmpty()) text = svrconf->ToFormattedString();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    const EVP_MD* sm3 = EVP_sm3();
    if (sm3 == nullptr || EVP_Digest(text.data(), text.size(), md, &mdLen, sm3, nullptr) != 1 || mdLen < 16) {
        return false;
    }
    digest = util::qg_bintohex(md, 16);
    return true;
}

// False means a mismatch with the stored digest, upon which ApplyGatewayList drops the list.
bool CConfigFile::CheckSvrConfSM3(const neb::CJsonObject& svrconf)
{
    CScopedLock<CMyMutex> g(m_ConfLock);
    std::string digest;
    if (!SvrConfDigest(&svrconf, digest)) {
        TvnWriteLog(V4LOG_ERROR, "CConfigFile::CheckSvrConfSM3 sum sm3 failed");
        return true;
    }
    if (digest == m_strConfFileHash) return true;
    // With no digest known yet, the first list checked sets it, in memory only.
    if (m_strConfFileHash.empty()) {
        m_strConfFileHash = digest;
        return true;
    }
    return false;
}

// Changes the member and the document together but does not save; UpdateConfigFile writes both
// with its own save.
void CConfigFile::UpdateSvrConfSM3(const neb::CJsonObject& svrconf)
{
    CScopedLock<CMyMutex> g(m_ConfLock);
    std::string digest;
    if (!SvrConfDigest(&svrconf, digest)) {
        TvnWriteLog(V4LOG_ERROR, "CConfigFile::UpdateSvrConfSM3 sum sm3 failed");
        return;
    }
    m_strConfFileHash = digest;
    qg_conf.Update("configFileHash", digest);
}

// Works from the list in the document and saves at once. The member is left alone here;
// UpdateConfig takes it from configFileHash at the next load.
void CConfigFile::InitSvrConfSM3()
{
    CScopedLock<CMyMutex> g(m_ConfLock);
    neb::CJsonObject svrconf;
    bool present = qg_conf.Get("svrconf", svrconf);
    std::string digest;
    if (!SvrConfDigest(present ? &svrconf : nullptr, digest)) {
        TvnWriteLog(V4LOG_ERROR, "CConfigFile::InitSvrConfSM3 sum sm3 failed");
        return;
    }
    qg_conf.Update("configFileHash", digest);
    SaveJsonConfFile();
}

std::string CConfigFile::ConfFileHash()
{
    CScopedLock<CMyMutex> g(m_ConfLock);
    return m_strConfFileHash;
}
