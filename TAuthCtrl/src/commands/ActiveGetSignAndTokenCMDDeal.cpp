#include "ActiveCommClient.h"
#include "ActiveCommands.h"
#include "ActiveXml.h"
#include "tauthctrl.h"

#include <cstring>

int CActiveGetSignAndTokenCMDDeal::ConstructData(const void* in, unsigned char* body, int* len)
{
    const char* text = static_cast<const char*>(in);
    if (text == nullptr) return -1;
    size_t n = strnlen(text, static_cast<size_t>(kTacMaxBody) + 1);
    if (n > static_cast<size_t>(kTacMaxBody)) return -3;
    // The signing text is sent whole (not cut like the login texts): a
    // document that does not fit is refused by the builder.
    return TacBuildActiveRequest(nullptr, {{"RandomNum", std::string(text, n)}}, body, len, kTacMaxBody,
                                 std::string::npos);
}

int CActiveGetSignAndTokenCMDDeal::ParseData(int, const unsigned char* reply, int len, void* out)
{
    TAC_SignValAndToken* sign = static_cast<TAC_SignValAndToken*>(out);
    if (sign == nullptr) return -1;
    xmlDocPtr doc;
    xmlNodePtr first;
    int ret = TacReadActiveReply(reply, len, false, &doc, &first);
    if (ret != 0) return ret;
    memset(sign->szSignValAndToken, 0, sizeof(sign->szSignValAndToken));
    TacCopyElementText(first, sign->szSignValAndToken, sizeof(sign->szSignValAndToken));
    xmlFreeDoc(doc);
    return 0;
}
