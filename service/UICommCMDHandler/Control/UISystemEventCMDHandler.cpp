/*
 * Decodes the body of a system event, reads the event number from JSON for the named action or
 * from XML otherwise, and hands it to the client service. Both paths wipe the decoded buffer as
 * soon as it is parsed, before the event is passed on and the answer is sent.
 */
#include "UISystemEventCMDHandler.h"

#include "AuthClientService.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char* const kActionName = "UISystemEventNotify";

}  // namespace

int ParseWakeAuthXml(const char* text, int len, int* event)
{
    *event = 0;
    // Blank nodes are dropped so that the root's first child is an element and not the whitespace
    // before it; network access is barred and the parser's own messages are silenced.
    xmlDocPtr doc = xmlReadMemory(text, len, nullptr, nullptr, XML_PARSE_NOBLANKS | XML_PARSE_NONET |
                                                                 XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return -1;
    int rc = 0;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        rc = -2;
    } else if (xmlStrcmp(root->name, BAD_CAST "AuthTerminalUI") != 0) {
        rc = -3;
    } else if (root->children == nullptr) {
        rc = -4;
    } else if (xmlStrcmp(root->children->name, BAD_CAST "WakeEvent") == 0) {
        xmlChar* content = xmlNodeGetContent(root->children);
        // Only the low byte is kept: "261" gives 261 & 0xFF = 5, and text that does not start with
        // a number gives 0.
        if (content != nullptr) *event = static_cast<int>(strtol(reinterpret_cast<char*>(content), nullptr, 10) & 0xFF);
        xmlFree(content);
    }
    xmlFreeDoc(doc);
    return rc;
}

int CUISystemEventCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    TvnWriteLog(V4LOG_DEBUG, "UISystemEventCMDHandler handle system event begin!");
    int event = 0;
    if (data == nullptr || len <= 0) {
        TvnWriteLog(V4LOG_ERROR, "Request Data InValid!");
        return V4_E_INNER_DATA_ERROR;
    }
    std::vector<unsigned char> plain(CUICommandBaseHandler::kPlainRoom, 0);
    int plainLen = 0;
    // A body of kPlainRoom bytes or more is refused before decoding, as the output buffer holds
    // just that many.
    if (len >= CUICommandBaseHandler::kPlainRoom || DecData(data, len, plain.data(), &plainLen) != 0) return V4_E_INNER_DATA_ERROR;
    const char* text = reinterpret_cast<const char*>(plain.data());
    int ret = 0;
    if (m_strAction == kActionName) {
        neb::CJsonObject req;
        if (req.Parse(std::string(text))) req.Get("event", event);
        OPENSSL_cleanse(plain.data(), plain.size());
        CAuthClientService::Instance()->NotifyEvent(event, nullptr);
        neb::CJsonObject reply;
        reply.Add("action", m_strAction);
        reply.Add("errCode", 0);
        std::string out = reply.ToString();
        BuildDataPack(GetFd(), 99, 0, out.c_str(), static_cast<int>(out.size()));
        return 0;
    }
    // The length ends at the first zero byte, so padding behind the text does not reach the XML
    // parser.
    int parsed = ParseWakeAuthXml(text, static_cast<int>(strnlen(text, plainLen)), &event);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (parsed == 0) CAuthClientService::Instance()->NotifyEvent(event, nullptr);
    if (BuildDataPack(GetFd(), 105, 0, nullptr, 0) != 0) ret = -2;
    TvnWriteLog(V4LOG_DEBUG, "UISystemEventCMDHandler handle system event end!");
    return ret;
}
