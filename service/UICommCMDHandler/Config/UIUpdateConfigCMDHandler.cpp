/*
 * Decrypts a request and either reloads the configuration file or applies the decrypted text as an
 * update. Apply merges the stored secrets into the new text, updates the store, saves it and marks
 * a restart if one is needed; DealUIRequest then replies and carries out the restart. Buffers and
 * strings here that held the plain configuration are overwritten after use.
 */
#include "UIUpdateConfigCMDHandler.h"

#include "AuthClientService.h"
#include "ConfigFile.h"
#include "UIConfigSecrets.h"
#include "UIServiceRestart.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <openssl/crypto.h>

#include <vector>

namespace {

const char* const kReloadAction = "TAC_UI_RELOAD_CONF";

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void Wipe(std::string& s)
{
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
}

}  // namespace

int CUIUpdateConfigCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    // Must start zeroed: the text is later read up to its first zero byte, not by plainLen.
    std::vector<unsigned char> plain(CUICommandBaseHandler::kPlainRoom, 0);
    int plainLen = 0;
    int ret = 0;
    if (data == nullptr || len <= 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIUpdateConfigCMDHandler:Request Data InValid!");
        ret = V4_E_INNER_DATA_ERROR;
    } else if (len >= CUICommandBaseHandler::kPlainRoom || DecData(data, len, plain.data(), &plainLen) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIUpdateConfigCMDHandler:DecData Data failed!");
        ret = V4_E_INNER_DATA_ERROR;
    }
    if (ret == 0 && m_strAction == kReloadAction) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return ReloadConf();
    }
    if (ret == 0) {
        std::string text(reinterpret_cast<char*>(plain.data()));
        ret = Apply(text);
        Wipe(text);
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    // The caller learns whether the change was taken, not only that it arrived.
    if (BuildDataPack(GetFd(), 3, ret, nullptr, 0) != 0)
        TvnWriteLog(V4LOG_ERROR, "CUIUpdateConfigCMDHandler: Build success DataPack  failed!");
    // Comes after the reply is built, so that the caller's answer does not wait on the restart.
    // The flag is checked even when this update failed.
    if (CConfigFile::Instance()->IsNeedRestart()) RestartServiceForConfig(ret == 0 ? V4LOG_ERROR : V4LOG_INFO);
    return ret;
}

int CUIUpdateConfigCMDHandler::Apply(const std::string& text)
{
    neb::CJsonObject parsed;
    if (!parsed.Parse(text)) {
        TvnWriteLog(V4LOG_ERROR, "CUIUpdateConfigCMDHandler:UpdateConfig Data is not JSON!");
        return V4_E_INNER_DATA_ERROR;
    }
    CConfigFile* conf = CConfigFile::Instance();
    std::string stored = conf->GetConfFileContent();
    // The configuration handed to the desktop program lacks its secrets, so an edited copy sent
    // back would erase them without this merge.
    std::string merged = KeepStoredSecrets(stored, text);
    Wipe(stored);
    int rc = conf->UpdateConfig(merged.c_str(), static_cast<int>(merged.size()), true);
    Wipe(merged);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIUpdateConfigCMDHandler:UpdateConfig Data failed!");
        // Keeps "could not be saved" apart from "not acceptable" for the caller.
        return rc == CConfigFile::kNotSaved ? V4_E_CONFIG_NOT_SAVED : V4_E_INNER_DATA_ERROR;
    }
    if (conf->SaveConfigFileInfo() != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIUpdateConfigCMDHandler:SaveConfigFileInfo failed!");
        return V4_E_CONFIG_NOT_SAVED;
    }
    // Reached only after a successful save, so a failed save does not set the restart flag here.
    if (conf->GetEngineConfigUpdate()) conf->SetRestartFlag();
    return 0;
}

// Builds its own reply and returns 0 in both cases; a refusal shows only as -105 in the reply,
// with the file left unread.
int CUIUpdateConfigCMDHandler::ReloadConf()
{
    const char* stars = "******************************";
    TvnWriteLog(V4LOG_INFO, "%s", stars);
    TvnWriteLog(V4LOG_INFO, "UIUpdateConfigCMDHandler:reload load config");
    TvnWriteLog(V4LOG_INFO, "%s", stars);
    neb::CJsonObject reply;
    reply.Add("action", m_strAction);
    int status = 0;
    if (CAuthClientService::Instance()->IsServiceAuthed()) {
        TvnWriteLog(V4LOG_ERROR, "Reload Conf error!exist server that is logined");
        status = -105;
        reply.Add("errCode", status);
        reply.Add("errInfo", std::string("QuillGate服务存在已登录的认证服务器，禁止加载配置，请退出认证服务器，再执行本操作"));
    } else {
        CConfigFile::Instance()->LoadJsonConfFile();
        reply.Add("errCode", status);
    }
    std::string text = reply.ToString();
    BuildDataPack(GetFd(), 99, status, text.c_str(), static_cast<int>(text.size()));
    return 0;
}
