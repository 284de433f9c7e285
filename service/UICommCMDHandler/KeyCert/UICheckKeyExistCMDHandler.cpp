/*
 * Tells a local client whether a USB key is present, as an XML reply whose text is empty when one
 * is found. When none is found, the service is also notified of the removal, but only if the
 * caller passes IsPermittedPeer; the reply is the same either way.
 */
#include "UIKeyCertHandlers.h"

#include "EngineTcUtility.h"
#include "UICommandPeer.h"
#include "v4_error.h"

#include <engutil/QGSMInterface.h>

#include "AuthClientService.h"

#include <TvnLog.h>
#include <libxml/xmlmemory.h>

namespace {

const int kKeyRemovedEvent = 12;
const char kNoKeyText[] = "请确认是否插入正确的KEY";

}  // namespace

int CUICheckKeyExistCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    // The query carries no body; one that does is turned away without a reply.
    if (data != nullptr && len > 0) return -1;
    const char* text = "";
    if (CEngineTcUtility::Instance()->CheckKeyExist() == 0) {
        // The removal actions log every gateway out: another local user's
        // query is answered without them.
        uid_t uid = static_cast<uid_t>(-1);
        if (IsPermittedPeer(m_fd, &uid)) {
            CAuthClientService::Instance()->NotifyStateChange(nullptr, kKeyRemovedEvent, kNoKeyText);
        } else {
            TvnWriteLog(V4LOG_INFO, "no key found; removal actions not run for caller uid %d", static_cast<int>(uid));
        }
        text = kNoKeyText;
    }
    char* xml = nullptr;
    int xmlLen = 0;
    int result = 0;
    // If the XML cannot be built, an empty packet is still sent and -3 returned, unless sending
    // fails too, which gives -2.
    if (ConstructErrorInfoXml(text, &xml, &xmlLen, 0) != 0) {
        TvnWriteLog(V4LOG_ERROR, "check key exist xml construct failed!");
        result = -3;
        xml = nullptr;
        xmlLen = 0;
    }
    int sent = BuildDataPack(m_fd, m_nCMD, 0, xml, xmlLen);
    if (xml != nullptr) xmlFree(xml);
    return sent != 0 ? -2 : result;
}
