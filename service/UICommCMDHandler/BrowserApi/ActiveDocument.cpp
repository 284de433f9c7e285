/*
 * Reads the XML requests of the browser commands and builds and sends their replies. Requests and
 * XML replies share one root element name, and a request with another root is refused. A handler
 * fills a CActiveReplyDoc and passes it to SendActiveDoc, or reports a failure through
 * SendActiveError; JSON commands use SendActiveJson instead. All three senders return 0 once the
 * packet is out and V4_E_SEND_TIMEOUT otherwise.
 */
#include "ActiveDocument.h"

#include "UICommandBaseHandler.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <libxml/parser.h>

#include <cstring>

namespace {

const char kRootName[] = "AuthTerminalActive";
// Texts of reply elements keep at most this many bytes.
const size_t kElementTextMax = 1023;

std::string CutText(const std::string& text)
{
    return text.size() > kElementTextMax ? text.substr(0, kElementTextMax) : text;
}

}  // namespace

// A returned document has a root of the right name, so callers use the root without a null check,
// and they must free the document. On null, err is -1 for unreadable input, -2 for no root and -3
// for another root name.
xmlDocPtr ReadActiveRequest(const unsigned char* body, int len, int* err)
{
    *err = 0;
    // No network access and no entity expansion: the body comes from any
    // local process.
    xmlDocPtr doc = body != nullptr && len > 0
                        ? xmlReadMemory(reinterpret_cast<const char*>(body), len, nullptr, nullptr,
                                        XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)
                        : nullptr;
    if (doc == nullptr) {
        *err = -1;
        return nullptr;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || xmlStrcmp(root->name, BAD_CAST kRootName) != 0) {
        *err = root == nullptr ? -2 : -3;
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// Takes the first child whatever its name. Besides the codes of ReadActiveRequest it returns -4
// when there is no child and -5 when the text is longer than maxText; a text of exactly maxText
// bytes passes.
int ParseActiveFirstChild(const unsigned char* body, int len, size_t maxText, std::string& text)
{
    text.clear();
    int err = 0;
    xmlDocPtr doc = ReadActiveRequest(body, len, &err);
    if (doc == nullptr) return err;
    // This relies on XML_PARSE_NOBLANKS: without it, indentation before the first element could be
    // the first child.
    xmlNodePtr first = xmlDocGetRootElement(doc)->children;
    int ret = 0;
    if (first == nullptr) {
        ret = -4;
    } else {
        xmlChar* content = xmlNodeGetContent(first);
        if (content != nullptr) {
            text = reinterpret_cast<const char*>(content);
            xmlFree(content);
        }
        if (text.size() > maxText) {
            text.clear();
            ret = -5;
        }
    }
    xmlFreeDoc(doc);
    return ret;
}

CActiveReplyDoc::CActiveReplyDoc() : m_doc(xmlNewDoc(BAD_CAST "1.0"))
{
    if (m_doc == nullptr) return;
    m_root = xmlNewNode(nullptr, BAD_CAST kRootName);
    // From here the document owns the node, which is why the destructor frees only the document.
    if (m_root != nullptr) xmlDocSetRootElement(m_doc, m_root);
}

CActiveReplyDoc::~CActiveReplyDoc()
{
    if (m_doc != nullptr) xmlFreeDoc(m_doc);
}

xmlNodePtr CActiveReplyDoc::AddText(xmlNodePtr parent, const char* name, const std::string& text)
{
    if (parent == nullptr) return nullptr;
    // xmlNewTextChild escapes characters such as & and <, whereas xmlNewChild expects content that
    // is already escaped.
    return xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST CutText(text).c_str());
}

// The text is not cut here. If the CDATA node cannot be made, the element stays in the document,
// empty.
xmlNodePtr CActiveReplyDoc::AddCData(xmlNodePtr parent, const char* name, const std::string& text)
{
    if (parent == nullptr || m_doc == nullptr) return nullptr;
    xmlNodePtr node = xmlNewChild(parent, nullptr, BAD_CAST name, nullptr);
    if (node == nullptr) return nullptr;
    xmlNodePtr cdata = xmlNewCDataBlock(m_doc, BAD_CAST text.data(), static_cast<int>(text.size()));
    if (cdata != nullptr) xmlAddChild(node, cdata);
    return node;
}

// For values that are useless when shortened, such as base64 text; otherwise the same as AddText.
xmlNodePtr CActiveReplyDoc::AddLongText(xmlNodePtr parent, const char* name, const std::string& text)
{
    if (parent == nullptr) return nullptr;
    return xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST text.c_str());
}

bool CActiveReplyDoc::Dump(std::string& out) const
{
    out.clear();
    if (m_root == nullptr) return false;
    xmlChar* mem = nullptr;
    int size = 0;
    // libxml2 allocates the buffer, so it is copied into the string and released with xmlFree.
    xmlDocDumpMemoryEnc(m_doc, &mem, &size, "UTF-8");
    if (mem == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    return true;
}

int SendActiveDoc(CUICommandBaseHandler& h, int cmd, const CActiveReplyDoc& doc)
{
    std::string text;
    // A document that cannot be written is still answered, with code 0 and no body, so the client
    // is not left waiting.
    if (!doc.Dump(text)) return h.BuildDataPack(h.GetFd(), cmd, 0, nullptr, 0) == 0 ? 0 : V4_E_SEND_TIMEOUT;
    return h.BuildDataPack(h.GetFd(), cmd, 0, text.data(), static_cast<int>(text.size())) == 0 ? 0
                                                                                                : V4_E_SEND_TIMEOUT;
}

// A text from the caller takes precedence over the standard one for the code. The result tells
// only whether the reply was sent, not that it carried an error.
int SendActiveError(CUICommandBaseHandler& h, int cmd, int code, const char* text)
{
    std::string shown = text != nullptr && text[0] != '\0' ? text : v4_err_desp(code);
    char* xml = nullptr;
    int len = 0;
    int rc;
    if (CUICommandBaseHandler::ConstructErrorInfoXml(shown.c_str(), &xml, &len, 1) != 0) {
        // Even when no error document can be built, the code still reaches the client in the
        // packet.
        rc = h.BuildDataPack(h.GetFd(), cmd, code, nullptr, 0);
    } else {
        rc = h.BuildDataPack(h.GetFd(), cmd, code, xml, len);
        xmlFree(xml);
    }
    return rc == 0 ? 0 : V4_E_SEND_TIMEOUT;
}

int SendActiveJson(CUICommandBaseHandler& h, const std::string& action, int code, neb::CJsonObject* data,
                   const char* extraKey, int extraValue)
{
    neb::CJsonObject reply;
    reply.Add("action", action);
    reply.Add("errCode", code);
    if (code != 0) {
        reply.Add("errInfo", v4_err_desp(code));
    } else {
        if (extraKey != nullptr) reply.Add(extraKey, extraValue);
        // A success always carries "data", as an empty object if there is nothing to put in it.
        if (data != nullptr && !data->IsEmpty()) {
            reply.Add("data", *data);
        } else {
            reply.AddEmptySubObject("data");
        }
    }
    std::string text = reply.ToString();
    // The packet itself always has command 99 and code 0; the client finds the outcome in errCode
    // and the command in action.
    return h.BuildDataPack(h.GetFd(), 99, 0, text.data(), static_cast<int>(text.size())) == 0 ? 0
                                                                                                : V4_E_SEND_TIMEOUT;
}
