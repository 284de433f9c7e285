#include "ActiveCommands.h"
#include "ActiveXml.h"
#include "tauthctrl.h"

#include <cstring>

namespace {

// A reply never lists more addresses than fit in its 16383 bytes; the cap
// bounds the list all the same.
const size_t kMaxWebServiceAddrs = 1024;

}  // namespace

int CActiveGetWebServiceAddrCMDHandler::ParseData(int, const unsigned char* reply, int len, void* out)
{
    auto* list = static_cast<std::list<_st_TAC_GateWayIP>*>(out);
    if (list == nullptr) return -1;
    list->clear();
    xmlDocPtr doc;
    xmlNodePtr element;
    int ret = TacReadReplyElement(reply, len, "WebServiceList", &doc, &element);
    if (ret != 0) return ret;
    for (xmlNodePtr n = element->children; n != nullptr && list->size() < kMaxWebServiceAddrs; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "IP") != 0) continue;
        _st_TAC_GateWayIP ip;
        memset(&ip, 0, sizeof(ip));
        TacCopyElementText(n, ip.szIp, sizeof(ip.szIp));
        list->push_back(ip);
    }
    xmlFreeDoc(doc);
    return 0;
}
