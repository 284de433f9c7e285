/*
 * Replies with the stored configuration after its secrets are stripped, and refuses a request that
 * carries a payload.
 */
#include "UIGetConfigCMDHandler.h"

#include "ConfigFile.h"
#include "UIConfigSecrets.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

int CUIGetConfigCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    if (data != nullptr && len > 0) {
        TvnWriteLog(V4LOG_ERROR, "Deal Get Config Failed!");
        return -1;
    }
    std::string text = ConfigWithoutSecrets(CConfigFile::Instance()->GetConfFileContent());
    neb::CJsonObject doc(text);
    // The text is printed again only when a notice was added; otherwise the stripped text goes out
    // as it is.
    if (CConfigFile::Instance()->AddSetAsideNotice(doc)) text = doc.ToString();
    if (BuildDataPack(GetFd(), 1, 0, text.c_str(), static_cast<int>(text.size())) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIGetConfigCMDDeal::DealUIRequest, BuildDataPack failed!");
        return -3;
    }
    return 0;
}
