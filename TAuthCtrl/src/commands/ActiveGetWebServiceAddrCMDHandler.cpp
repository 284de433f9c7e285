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
    return TacReadReplyChildren(reply, len, "WebServiceList", [&](xmlNodePtr n, const char* name) {
        if (strcmp(name, "IP") != 0 || list->size() >= kMaxWebServiceAddrs) return;
        _st_TAC_GateWayIP ip;
        memset(&ip, 0, sizeof(ip));
        TacCopyElementText(n, ip.szIp, sizeof(ip.szIp));
        list->push_back(ip);
    });
}
