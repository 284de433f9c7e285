/*
 * Takes a command from the caller's input to a filled result. CommandDeal has the command's object
 * write the request, sends it through CommunicateDeal and lets the same object read the reply, but
 * only when the service's status is 0. CommunicateDeal turns transport failures into status codes
 * and fetches an error text from replies with another status. JsonActionDeal needs no command
 * object: it sends the caller's JSON as it stands and receives into the caller's own buffer.
 */
#include "ActiveCommandDispense.h"

#include "ActiveCommClient.h"
#include "ActiveCommands.h"
#include "ActiveXml.h"

#include <CJsonObject.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char kLinkFailed[] = "QuillgateServcie send/recv failed";

void SetText(char* errText, const char* text) { snprintf(errText, kTacErrorTextSize, "%s", text); }

// The dispatcher's code and text of a failed exchange (-1 to -5).
void MapExchangeFailure(int exchange, int* status, char* errText)
{
    *status = exchange - 2000;
    switch (exchange) {
    case -1: SetText(errText, "connect QuillgateServcie failed"); break;
    case -4: SetText(errText, "recv error data"); break;
    default: SetText(errText, kLinkFailed); break;
    }
}

}  // namespace

int CActiveCommandDispense::ParseErrorInfo(const unsigned char* body, int len, char* errText)
{
    xmlDocPtr doc;
    xmlNodePtr first;
    int ret = TacReadActiveReply(body, len, true, &doc, &first);
    if (ret != 0) return ret;
    // Cleared first, because TacCopyElementText leaves the field alone when the element has no
    // text.
    memset(errText, 0, kTacErrorTextSize);
    TacCopyElementText(first, errText, kTacErrorTextSize);
    xmlFreeDoc(doc);
    return 0;
}

int CActiveCommandDispense::ParseErrorInfoJson(const unsigned char* body, int len, char* errText)
{
    if (body == nullptr || errText == nullptr) return -1;
    neb::CJsonObject reply;
    std::string text;
    // An empty or unparsable reply is no failure here: text stays empty and errText becomes "".
    if (len > 0 && reply.Parse(std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(len))))
        reply.Get("errinfo", text);
    TacCopyText(text.data(), text.size(), errText, kTacErrorTextSize);
    return 0;
}

int CActiveCommandDispense::CommunicateDeal(int cmd, const unsigned char* body, int len, int* cmdOut, int* status,
                                            char* errText, unsigned char* reply, int* replyLen, int replyRoom)
{
    CActiveCommClient client;
    int ret = client.AuthCientComm(cmd, body, len, cmdOut, status, reply, replyLen, replyRoom);
    if (ret != 0) {
        // For example, a reply header cut short (-3) gives *status -2003 and the general send/recv
        // text.
        MapExchangeFailure(ret, status, errText);
        return ret;
    }
    if (*status != 0) {
        // Commands 99 and 220 report their errors as JSON, the others as XML.
        int read = cmd == 99 || cmd == 220 ? ParseErrorInfoJson(reply, *replyLen, errText)
                                           : ParseErrorInfo(reply, *replyLen, errText);
        // An XML error reply without a body ends here, since TacReadActiveReply returns -1 for it.
        if (read != 0) SetText(errText, "数据错误");
    }
    return 0;
}

int CActiveCommandDispense::CommandDeal(int cmd, const void* in, int* status, char* errText, void* out)
{
    // The trailing parentheses zero both buffers.
    std::unique_ptr<unsigned char[]> request(new unsigned char[kTacFrameSize]());
    std::unique_ptr<unsigned char[]> reply(new unsigned char[kTacFrameSize]());
    std::unique_ptr<CActiveCMDDealBase> deal(TacMakeCommand(cmd));
    if (!deal) {
        snprintf(errText, kTacErrorTextSize, "make pCMDDealBase failed,cmd=%d", cmd);
        return -1;
    }
    int len = 0;
    // A length outside 0 to 16372 counts as a failed build even when ConstructData returned 0.
    if (deal->ConstructData(in, request.get(), &len) != 0 || len < 0 || len > kTacMaxBody) {
        snprintf(errText, kTacErrorTextSize, "CommandDeal ConstructData failed,cmd=%d", cmd);
        return -2;
    }
    int cmdOut = 0;
    int replyLen = 0;
    int ret = CommunicateDeal(cmd, request.get(), len, &cmdOut, status, errText, reply.get(), &replyLen);
    // The request may carry a password or PIN.
    explicit_bzero(request.get(), kTacFrameSize);
    // A failed exchange or an error status skips the parsing and still returns 0, so callers must
    // look at *status before they use out.
    if (ret == 0 && *status == 0 && deal->ParseData(cmd, reply.get(), replyLen, out) != 0) {
        snprintf(errText, kTacErrorTextSize, "CommandDeal ParseData failed,cmd=%d", cmd);
        return -3;
    }
    return 0;
}

int CActiveCommandDispense::JsonActionDeal(const char* request, int* status, char* errText, char* reply, int replyRoom)
{
    if (request == nullptr || reply == nullptr || replyRoom <= 0) return -2;
    // Looks at most one byte past the limit: 16372 bytes are accepted, and a count of 16373 means
    // too long without scanning the rest.
    size_t n = strnlen(request, static_cast<size_t>(kTacMaxBody) + 1);
    if (n > static_cast<size_t>(kTacMaxBody)) {
        snprintf(errText, kTacErrorTextSize, "CommandDeal ConstructData failed,cmd=%d", 99);
        return -2;
    }
    int cmdOut = 0;
    int replyLen = 0;
    // A failed exchange is told in *status, as CommandDeal tells it.
    CommunicateDeal(99, reinterpret_cast<const unsigned char*>(request), static_cast<int>(n), &cmdOut, status, errText,
                    reinterpret_cast<unsigned char*>(reply), &replyLen, replyRoom);
    return 0;
}
