#include "ActiveCommands.h"
#include "ActiveXml.h"
#include "tauthctrl.h"

int CActiveGetUASTokenCMDDeal::ParseData(int, const unsigned char* reply, int len, void* out)
{
    TAC_UASToken* token = static_cast<TAC_UASToken*>(out);
    if (token == nullptr) return -1;
    xmlDocPtr doc;
    xmlNodePtr element;
    int ret = TacReadReplyElement(reply, len, "UASToken", &doc, &element);
    if (ret != 0) return ret;
    for (xmlNodePtr n = element->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(n->name, BAD_CAST "Token") == 0) TacCopyElementText(n, token->szToken, sizeof(token->szToken));
        else if (xmlStrcmp(n->name, BAD_CAST "ExpireDate") == 0)
            TacCopyElementText(n, token->szExpireDate, sizeof(token->szExpireDate));
    }
    xmlFreeDoc(doc);
    return 0;
}
