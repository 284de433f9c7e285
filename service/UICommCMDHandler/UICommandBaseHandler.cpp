/*
 * Gives the command handlers their common ground: it decrypts and parses requests, builds XML or
 * JSON bodies, and sends a reply as a header followed by its body. ActionResponseToUI and
 * RefuseRequest both end in BuildDataPack, which encrypts the body if the handler is set to do so
 * and writes to the connection; for a direct command it stores the text in m_result instead. The
 * constructors share one cipher setup, and the destructor gives up the cipher and any event
 * context.
 */
#include "UICommandBaseHandler.h"

#include "UICommDataCipher.h"
#include "UICommandNames.h"
#include "UICommandPeer.h"
#include "ep_event.h"
#include "v4_error.h"
#include "v4_util.h"

#include <CJsonObject.hpp>
#include <TcpUtils.h>
#include <TvnLog.h>
#include <arpa/inet.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Three 32-bit words in network byte order: command, status, and the length of the body as sent,
// after any encryption.
const int kHeaderSize = 12;
// Replies are small (at most 16 KiB): a client that does not read its reply
// within this time gets no more of it.
const int kReplySendSec = 5;
const size_t kErrorTextRoom = 1024;

// Most replies fit here; a larger one is built on the heap.
const size_t kStackPacket = 1024;

// Successful replies to these commands are not logged; failed ones still are.
bool Quiet(int cmd) { return cmd == 18 || cmd == 19; }

// A reply almost always fits the socket's buffer: it goes in one send that
// does not wait, and only what did not fit waits for room.
bool SendReply(int fd, const unsigned char* packet, int n)
{
    // MSG_NOSIGNAL turns a connection closed by the client into an error return; without it
    // SIGPIPE could end the process.
    ssize_t first = send(fd, packet, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (first == n) return true;
    // An error counts as nothing sent, so the whole packet is tried again. After a partial send of
    // 700 out of 1000 bytes, the remaining 300 go out from offset 700.
    int done = first > 0 ? static_cast<int>(first) : 0;
    return SendN(fd, packet + done, n - done, kReplySendSec);
}

void PutWord(unsigned char* at, int32_t value)
{
    uint32_t be = htonl(static_cast<uint32_t>(value));
    memcpy(at, &be, sizeof(be));
}

// At most room-1 bytes of text, never ending inside a UTF-8 sequence.
size_t CutLength(const char* text, size_t room)
{
    size_t len = strnlen(text, room);
    if (len < room) return len;
    len = room - 1;
    // Steps back from the first byte to be dropped to the start of its character. With room 6 and
    // two three-byte characters, len is 5, bytes 5 and 4 are continuations and byte 3 is a start,
    // so 3 bytes are kept.
    size_t back = len;
    while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    // Reaching 0 means that no later character start was found; the text is then cut at room-1
    // after all.
    return back < len && back > 0 ? back : len;
}

}  // namespace

std::string CUICommandBaseHandler::CutBetweenCharacters(const std::string& text, size_t room)
{
    // Room 0 is settled here because CutLength subtracts one from it.
    return room == 0 ? std::string() : text.substr(0, CutLength(text.c_str(), room));
}

CUICommandBaseHandler::CUICommandBaseHandler() : m_pCipher(new CUICommDataCipher())
{
    m_pCipher->Init(nullptr, nullptr, nullptr);
}

CUICommandBaseHandler::CUICommandBaseHandler(int cmd, int fd) : CUICommandBaseHandler()
{
    m_cmd = cmd;
    m_fd = fd;
}

CUICommandBaseHandler::CUICommandBaseHandler(const std::string& action, int fd) : CUICommandBaseHandler()
{
    m_strAction = action;
    m_cmd = 99;
    m_fd = fd;
}

CUICommandBaseHandler::~CUICommandBaseHandler()
{
    // A handler that answered later lets go of its connection here.
    if (m_pctx != nullptr) ep_event_del(m_pctx, 0, 0);
    delete m_pCipher;
}

bool CUICommandBaseHandler::CallerPermitted() const
{
    return bDirectUICommand || IsPermittedPeer(m_fd, nullptr);
}

// Returns 0 once the reply is sent or stored, -3 if encryption failed and nothing was sent, and -4
// if sending failed, possibly after part of the packet went out.
int CUICommandBaseHandler::BuildDataPack(int fd, int cmd, int status, const char* data, int len)
{
    if (bDirectUICommand) {
        // Command and status are not kept for a direct command, and the text ends at its first
        // zero byte or at len.
        m_result = data != nullptr ? std::string(data, strnlen(data, len > 0 ? static_cast<size_t>(len) : 0))
                                   : std::string();
        return 0;
    }
    if (len < 0 || data == nullptr) len = 0;
    // The spare bytes leave room for a body that grows when encrypted. A body of 980 bytes needs
    // 1024 and still fits the stack buffer; 981 bytes go to the heap.
    const size_t room = static_cast<size_t>(kHeaderSize) + len + 32;
    unsigned char onStack[kStackPacket];
    std::vector<unsigned char> onHeap;
    unsigned char* packet = onStack;
    if (room > sizeof(onStack)) {
        onHeap.resize(room);
        packet = onHeap.data();
    }
    int bodyLen = len;
    if (len > 0 && m_bEncData) {
        if (EncData(reinterpret_cast<const unsigned char*>(data), len, packet + kHeaderSize, &bodyLen) != 0) {
            TvnWriteLog(V4LOG_ERROR, "BuildDataPack:encrypt data failed!");
            OPENSSL_cleanse(packet, room);
            return -3;
        }
    } else if (len > 0) {
        memcpy(packet + kHeaderSize, data, static_cast<size_t>(len));
    }
    PutWord(packet, cmd);
    PutWord(packet + 4, status);
    PutWord(packet + 8, bodyLen);
    bool sent = SendReply(fd, packet, kHeaderSize + bodyLen);
    // Saved at once, since the calls that follow may change errno before it is logged.
    int err = errno;
    OPENSSL_cleanse(packet, room);
    if (!sent) {
        TvnWriteLog(V4LOG_ERROR, "UICommand response cmd %s to  UI! ErrorNO is:%d, sockFd:%d!",
                    StrUICommand(cmd).c_str(), err, fd);
        return -4;
    }
    if (!Quiet(cmd))
        TvnWriteLog(V4LOG_DEBUG, "UICommand response cmd %s to  UI success, sockFd:%d!", StrUICommand(cmd).c_str(), fd);
    return 0;
}

int CUICommandBaseHandler::NewReplyDoc(const char* rootName, xmlDocPtr* doc, xmlNodePtr* root)
{
    *doc = xmlNewDoc(BAD_CAST "1.0");
    if (*doc == nullptr) return -1;
    *root = xmlNewNode(nullptr, BAD_CAST rootName);
    if (*root == nullptr) {
        // The root does not exist yet, so the document alone is freed; once attached, the root is
        // freed along with it.
        xmlFreeDoc(*doc);
        *doc = nullptr;
        return -2;
    }
    xmlDocSetRootElement(*doc, *root);
    return 0;
}

// On success the caller owns *out and must release it with xmlFree; on failure neither output is
// set.
int CUICommandBaseHandler::ConstructErrorInfoXml(const char* text, char** out, int* outLen, int active)
{
    xmlDocPtr doc = nullptr;
    xmlNodePtr root = nullptr;
    int rc = NewReplyDoc(active ? "AuthTerminalActive" : "AuthTerminalUI", &doc, &root);
    if (rc != 0) return rc;
    char content[kErrorTextRoom] = {0};
    if (text != nullptr) memcpy(content, text, CutLength(text, kErrorTextRoom));
    // xmlNewTextChild escapes characters such as & and <, so any message text stays well-formed.
    xmlNewTextChild(root, nullptr, BAD_CAST "ErrorInfo", BAD_CAST content);
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &mem, &size, "UTF-8");
    xmlFreeDoc(doc);
    if (mem == nullptr) return -3;
    *out = reinterpret_cast<char*>(mem);
    *outLen = size;
    return 0;
}

int CUICommandBaseHandler::ActionResponseToUI(int code, const std::string& errInfo, neb::CJsonObject& data)
{
    neb::CJsonObject reply;
    reply.Add("action", m_strAction);
    if (!m_strSvrid.empty()) reply.Add("svrId", m_strSvrid);
    // The error text is added for failures alone, falling back to the standard description of the
    // code.
    if (code != 0) reply.Add("errInfo", errInfo.empty() ? v4_err_desp(code) : errInfo);
    reply.Add("errCode", code);
    if (!data.IsEmpty()) reply.Add("data", data);
    std::string text = reply.ToString();
    return BuildDataPack(GetFd(), GetCMD(), code, text.c_str(), static_cast<int>(text.size()));
}

int CUICommandBaseHandler::ActionResponseToUI(int code, const std::string& errInfo, const std::string& data)
{
    neb::CJsonObject parsed;
    // Data that does not parse is left out instead of failing the reply, so the client still gets
    // its code.
    if (!data.empty() && !parsed.Parse(data)) parsed.Clear();
    return ActionResponseToUI(code, errInfo, parsed);
}

// The keys are "Action" and "SvrId" here but "action" and "svrId" in ActionResponseToUI, so the
// two forms cannot be swapped for a client that reads exact names.
int CUICommandBaseHandler::ConstructActionResponse(const char* action, const char* svrId, const char* errInfo,
                                                   int code, std::string& out)
{
    neb::CJsonObject o;
    if (action != nullptr) o.Add("Action", std::string(action));
    if (svrId != nullptr) o.Add("SvrId", std::string(svrId));
    if (errInfo != nullptr) o.Add("errInfo", std::string(errInfo));
    o.Add("errCode", code);
    out = o.ToString();
    return 0;
}

std::string CUICommandBaseHandler::MakeResponseData(const char* action, const char* svrId, int code,
                                                    const char* errInfo)
{
    neb::CJsonObject o;
    if (action != nullptr) o.Add("Action", std::string(action));
    if (svrId != nullptr) o.Add("SvrId", std::string(svrId));
    o.Add("errCode", code);
    if (errInfo != nullptr) o.Add("errInfo", std::string(errInfo));
    return o.ToString();
}

// Adds the names to the parsed object itself, beside its own fields; out is left alone when json
// is null (-1) or does not parse (-2).
int CUICommandBaseHandler::ConstructUasResponse(const char* action, const char* svrId, const char* json,
                                                std::string& out)
{
    if (json == nullptr) return -1;
    neb::CJsonObject o;
    if (!o.Parse(json)) return -2;
    if (action != nullptr) o.Add("Action", std::string(action));
    if (svrId != nullptr) o.Add("SvrId", std::string(svrId));
    out = o.ToString();
    return 0;
}

int CUICommandBaseHandler::ConstructErrInfoJson(const char* text, char* out, int* outLen)
{
    if (text == nullptr || out == nullptr || outLen == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CUICommandBaseHandler::ConstructErrInfoJson invalid para");
        return -1;
    }
    neb::CJsonObject o;
    o.Add("errInfo", util::v4_strtoutf8(text));
    std::string printed = o.ToString();
    memcpy(out, printed.data(), printed.size());
    *outLen = static_cast<int>(printed.size());
    return 0;
}

// The answer takes the form the request came in: JSON for an action, XML for a numbered command.
// Codes 201 to 220 get the AuthTerminalActive root, so 206 does and 17 gets AuthTerminalUI.
int CUICommandBaseHandler::RefuseRequest(int code)
{
    if (!m_strAction.empty()) return ActionResponseToUI(code, std::string(), std::string());
    char* xml = nullptr;
    int len = 0;
    if (ConstructErrorInfoXml(v4_err_desp(code).c_str(), &xml, &len, GetCMD() >= 201 && GetCMD() <= 220) != 0) {
        TvnWriteLog(V4LOG_ERROR, "xml construct failed!");
        // Without a body the client still learns the code from the header.
        return BuildDataPack(GetFd(), GetCMD(), code, nullptr, 0);
    }
    int rc = BuildDataPack(GetFd(), GetCMD(), code, xml, len);
    xmlFree(xml);
    return rc;
}

int CUICommandBaseHandler::DecData(const unsigned char* in, int inLen, unsigned char* out, int* outLen)
{
    return m_pCipher->Decrypt(in, inLen, out, outLen);
}

// Success means that the data could be decrypted, not that it was JSON: unreadable text leaves out
// empty and still returns 0, so callers must check the fields they need.
int CUICommandBaseHandler::ParseJsonRequest(const unsigned char* data, int len, int room, neb::CJsonObject& out)
{
    if (data == nullptr || len <= 0 || len >= room) return V4_E_INNER_DATA_ERROR;
    // Zero-filled because the text is read below up to its first zero byte, not by plainLen.
    std::vector<unsigned char> plain(static_cast<size_t>(room), 0);
    int plainLen = 0;
    int rc = DecData(data, len, plain.data(), &plainLen);
    if (rc == 0 && !out.Parse(std::string(reinterpret_cast<char*>(plain.data())))) out.Clear();
    // The decrypted request may hold secrets, so it is wiped before the memory is released.
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc == 0 ? 0 : V4_E_INNER_DATA_ERROR;
}

int CUICommandBaseHandler::EncData(const unsigned char* in, int inLen, unsigned char* out, int* outLen)
{
    return m_pCipher->Encrypt(in, inLen, out, outLen);
}

int CUICommandBaseHandler::DeleteContextData()
{
    if (m_pctx != nullptr) ep_event_del(m_pctx, 0, 0);
    return 0;
}
