// The documents of the browser and plug-in commands (201 to 220): requests
// with the root AuthTerminalActive, XML replies under the same root, and
// the JSON replies of their action forms.
#ifndef BROWSERAPI_ACTIVEDOCUMENT_H
#define BROWSERAPI_ACTIVEDOCUMENT_H

#include <libxml/tree.h>

#include <string>

class CUICommandBaseHandler;
namespace neb {
class CJsonObject;
}

// Longest challenge text the signing commands take.
const size_t kActiveChallengeMax = 1023;

// Reads a request document and gives the text of the root's first child
// (empty when it has none). 0, -1 not XML, -2 no root, -3 root not
// AuthTerminalActive, -4 root without children, -5 text longer than
// maxText.
int ParseActiveFirstChild(const unsigned char* body, int len, size_t maxText, std::string& text);

// The request document itself, for the members that look children up by
// name; null on the same failures as above (-1 to -3 into *err).
xmlDocPtr ReadActiveRequest(const unsigned char* body, int len, int* err);

// A reply document under AuthTerminalActive.
class CActiveReplyDoc {
public:
    CActiveReplyDoc();
    ~CActiveReplyDoc();
    CActiveReplyDoc(const CActiveReplyDoc&) = delete;
    CActiveReplyDoc& operator=(const CActiveReplyDoc&) = delete;

    xmlNodePtr Root() const { return m_root; }
    // A child with the text (cut to 1023 bytes), or an element holding one
    // CDATA section; null on failure.
    xmlNodePtr AddText(xmlNodePtr parent, const char* name, const std::string& text);
    // The same with the whole text (base64 results and tokens).
    xmlNodePtr AddLongText(xmlNodePtr parent, const char* name, const std::string& text);
    xmlNodePtr AddCData(xmlNodePtr parent, const char* name, const std::string& text);
    // The serialised document; false when there is none.
    bool Dump(std::string& out) const;

private:
    xmlDocPtr m_doc = nullptr;
    xmlNodePtr m_root = nullptr;
};

// Sends the document with status 0 on cmd; 0, or -3 when it cannot be sent.
int SendActiveDoc(CUICommandBaseHandler& h, int cmd, const CActiveReplyDoc& doc);
// The ErrorInfo document with the code as status and text (the code's own
// text when null or empty); 0 or -3.
int SendActiveError(CUICommandBaseHandler& h, int cmd, int code, const char* text = nullptr);
// The action forms: {"action", "errCode", "errInfo"} on an error, else
// {"action", "errCode": 0, the integer extraKey when given, "data"};
// code 99, status 0. 0 or -3.
int SendActiveJson(CUICommandBaseHandler& h, const std::string& action, int code, neb::CJsonObject* data,
                   const char* extraKey = nullptr, int extraValue = 0);

#endif
