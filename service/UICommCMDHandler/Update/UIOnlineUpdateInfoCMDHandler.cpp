/*
 * Sends the update address kept in the OnlineUpdate record, choosing the field by m_bAndroid, or
 * an XML error when the record cannot be read. A request that carries a body is turned away with
 * -1 and no reply.
 */
#include "UIOnlineUpdateInfoCMDHandler.h"

#include "TerminalCfgNodes.h"
#include "v4_error.h"

#include <TvnLog.h>
#include <libxml/xmlmemory.h>

#include <cstring>

int CUIGetOnlineUpdateInfoCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    if (data != nullptr && len > 0) return -1;
    OnlineUpdate record;
    if (COnlineUpdate::Instance()->GetOnlineUpdate(&record) != 0) {
        char* xml = nullptr;
        int xmlLen = 0;
        if (ConstructErrorInfoXml("Get Update Info failed!", &xml, &xmlLen, 0) != 0) {
            TvnWriteLog(V4LOG_ERROR, "xml construct failed!");
            return -2;
        }
        int sent = BuildDataPack(GetFd(), 10, V4_E_INNER_DATA_ERROR, xml, xmlLen);
        xmlFree(xml);
        return sent != 0 ? -3 : V4_E_INNER_DATA_ERROR;
    }
    const char* url = m_bAndroid ? record.szAndroidUpdateURL : record.szWindowsUpdateURL;
    size_t n = strnlen(url, sizeof(record.szWindowsUpdateURL) - 1);
    std::string text(url, n);
    // The length counts the NUL, so an empty address still goes out as one byte.
    if (BuildDataPack(GetFd(), 10, 0, text.c_str(), static_cast<int>(n) + 1) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIUpdateConfig:: BuildDataPack failed!");
        return -4;
    }
    return 0;
}
