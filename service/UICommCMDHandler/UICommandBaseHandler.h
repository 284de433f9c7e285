// One request of the local command protocol: the connection and code it
// answers, the connection's event while it holds it, and the builders of
// every reply form (framed reply, XML error, JSON action replies).
#ifndef UICOMMANDBASEHANDLER_H
#define UICOMMANDBASEHANDLER_H

#include <cstring>
#include <string>

struct _xmlDoc;
struct _xmlNode;

class CUICommDataCipher;
namespace neb {
class CJsonObject;
}

class CUICommandBaseHandler {
public:
    // The plaintext buffer of one request: the largest deciphered body and its NUL.
    static const int kPlainRoom = 16384;
    // A fixed-size character field of a record, up to its first NUL.
    static std::string FieldText(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }
    // As much of text as a field of room bytes holds with its NUL, cut
    // between characters: texts of the caller's go into JSON replies and
    // notices, which must stay UTF-8.
    static std::string CutBetweenCharacters(const std::string& text, size_t room);

    CUICommandBaseHandler();
    CUICommandBaseHandler(int cmd, int fd);
    // Made by action: the reply code is 99.
    CUICommandBaseHandler(const std::string& action, int fd);
    virtual ~CUICommandBaseHandler();
    CUICommandBaseHandler(const CUICommandBaseHandler&) = delete;
    CUICommandBaseHandler& operator=(const CUICommandBaseHandler&) = delete;

    // 0 or a negative service error code once answered, or V4_E_WOULD_BOLCK
    // (-5) when the handler keeps the connection and answers later.
    virtual int DealUIRequest(const unsigned char* data, int len) = 0;
    virtual void SetFd(int fd) { m_fd = fd; }
    virtual int GetFd() const { return m_fd; }
    virtual int GetCMD() const { return m_cmd; }
    // A later answer (login and logout); the base has none to give.
    virtual int ResponseToUI(int code, const char* text) { return 0; }
    virtual int ConstructActionResponse(const char* action, const char* svrId, const char* errInfo, int code,
                                        std::string& out);
    virtual int ConstructUasResponse(const char* action, const char* svrId, const char* json, std::string& out);
    // Refuses the request in the command's own reply form: the action reply
    // for an action, else the XML error reply on the kept code.
    virtual int RefuseRequest(int code);

    // Frames and sends {cmd, status, len} and the body; in-process, keeps
    // the body text in m_result instead. 0, -3 cipher failure, -4 send failure.
    int BuildDataPack(int fd, int cmd, int status, const char* data, int len);
    // The XML error reply (root AuthTerminalActive when active, else
    // AuthTerminalUI) in a buffer freed with xmlFree. 0, -1, -2 or -3.
    static int ConstructErrorInfoXml(const char* text, char** out, int* outLen, int active);
    // A new reply document with its root element rootName (freed with
    // xmlFreeDoc). 0, -1 no document, -2 no root.
    static int NewReplyDoc(const char* rootName, _xmlDoc** doc, _xmlNode** root);
    int ActionResponseToUI(int code, const std::string& errInfo, neb::CJsonObject& data);
    int ActionResponseToUI(int code, const std::string& errInfo, const std::string& data);
    static std::string MakeResponseData(const char* action, const char* svrId, int code, const char* errInfo);
    int ConstructErrInfoJson(const char* text, char* out, int* outLen);
    int DecData(const unsigned char* in, int inLen, unsigned char* out, int* outLen);
    // Deciphers a request body shorter than room bytes and parses it as JSON
    // up to its first NUL (a text that does not parse leaves out empty); the
    // plaintext is wiped. 0, or -104 when it does not fit or decipher.
    int ParseJsonRequest(const unsigned char* data, int len, int room, neb::CJsonObject& out);
    int EncData(const unsigned char* in, int inLen, unsigned char* out, int* outLen);
    int SetEncParam(bool on)
    {
        m_bEncData = on;
        return 0;
    }
    // Root, the desktop user or the service itself (a request made in
    // process): the callers a reply may carry sessions, tokens or keys to.
    bool CallerPermitted() const;
    // Deletes the held connection's event but leaves m_pctx set.
    int DeleteContextData();

    CUICommDataCipher* m_pCipher = nullptr;
    bool m_bEncData = false;
    // The connection's event (ep_event_st) while this handler holds it.
    void* m_pctx = nullptr;
    std::string m_result;
    bool bDirectUICommand = false;
    std::string m_strAction;
    std::string m_strSvrid;
    int m_fd = 0;
    int m_cmd = 0;
};

#endif
