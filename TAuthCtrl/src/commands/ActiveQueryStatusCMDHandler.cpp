/*
 * Stores the event number from a status reply whose root has AuthEvent as its first child.
 */
#include "ActiveCommands.h"
#include "ActiveXml.h"
#include "tauthctrl.h"

int CActiveQueryStatusCMDHandler::ParseData(int, const unsigned char* reply, int len, void* out)
{
    TAC_QuillgateStatus* status = static_cast<TAC_QuillgateStatus*>(out);
    if (status == nullptr) return -1;
    xmlDocPtr doc;
    xmlNodePtr first;
    int ret = TacReadActiveReply(reply, len, true, &doc, &first);
    if (ret != 0) return ret;
    // Another first child still returns 0 and leaves nAuthEvent alone; QueryQuillGateStatus
    // presets it to 0.
    if (first->type == XML_ELEMENT_NODE && xmlStrcmp(first->name, BAD_CAST "AuthEvent") == 0)
        TacReadElementInt(first, &status->nAuthEvent);
    xmlFreeDoc(doc);
    return 0;
}
