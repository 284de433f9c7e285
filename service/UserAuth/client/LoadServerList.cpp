/*
 * Turns a stored XML text into a list sorted by load, in separate steps: one call keeps the text,
 * ParseData rebuilds the list and its count from it, and GetLoadServerList hands out copies. A new
 * text shows in the list only after the next ParseData. Nothing here takes a lock, so callers on
 * several threads must order their calls themselves.
 */
#include "LoadServerList.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "XmlNodeUtil.h"

namespace {

// Addresses longer than the record holds are cut at 255 characters.
void CopyAddr(char (&dst)[256], const std::string& src)
{
    memset(dst, 0, sizeof(dst));
    strncpy(dst, src.c_str(), sizeof(dst) - 1);
}

}  // namespace

CLoadServerList* CLoadServerList::Instance()
{
    static CLoadServerList* self = new CLoadServerList();
    return self;
}

int CLoadServerList::SetLoadServerXml(const char* xml, int len)
{
    if (xml == nullptr || len < 0) return -1;
    // The extra zeroed byte ends the text for the strlen in ParseData.
    std::unique_ptr<char[]> copy(new char[len + 1]());
    memcpy(copy.get(), xml, len);
    m_pLoadServerXml = std::move(copy);
    return 0;
}

int CLoadServerList::ParseData()
{
    if (!m_pLoadServerXml) return -1;
    const char* text = m_pLoadServerXml.get();
    xmlDocPtr doc = xmlReadMemory(text, static_cast<int>(strlen(text)), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return -2;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || !qgxml::NameIs(root, "info")) {
        xmlFreeDoc(doc);
        return -3;
    }
    // Cleared only once the root has passed, so a failed parse leaves the earlier list and count
    // in place.
    m_listLoadServerAddr.clear();
    _st_LoadServerInfo scratch;
    memset(&scratch, 0, sizeof(scratch));
    std::string type;
    for (xmlNodePtr probe = root->children; probe != nullptr; probe = probe->next) {
        if (!qgxml::NameIs(probe, "Probe")) continue;
        std::string value;
        if (qgxml::Prop(probe, "load", value)) {
            // Only the low 16 bits count, read as signed: "65586" becomes 50, while "-1" turns
            // into 4294967295 as unsigned and is dropped by the limit below.
            int16_t low = static_cast<int16_t>(strtol(value.c_str(), nullptr, 10) & 0xFFFF);
            scratch.nLoad = static_cast<uint32_t>(static_cast<int32_t>(low));
        }
        if (scratch.nLoad > 99) continue;
        for (xmlNodePtr addr = probe->children; addr != nullptr; addr = addr->next) {
            if (!qgxml::NameIs(addr, "Addr")) continue;
            qgxml::Prop(addr, "type", type);
            bool lan = type == "Lan";
            if (!lan && type != "Internet") continue;
            if (qgxml::Prop(addr, "ip", value)) CopyAddr(lan ? scratch.szIntraIp : scratch.szExtraIp, value);
            if (qgxml::Prop(addr, "port", value)) {
                uint16_t port = static_cast<uint16_t>(strtol(value.c_str(), nullptr, 10));
                (lan ? scratch.nIntraPort : scratch.nExtraPort) = port;
            }
        }
        m_listLoadServerAddr.push_back(scratch);
    }
    xmlFreeDoc(doc);
    // Probes of equal load keep their document order.
    m_listLoadServerAddr.sort();  // std::list::sort is stable
    m_nLoadServerNum = static_cast<int>(m_listLoadServerAddr.size());
    return 0;
}

int CLoadServerList::GetLoadServerList(std::list<_st_LoadServerInfo>& out)
{
    // Appends, so entries already in out stay in front.
    out.insert(out.end(), m_listLoadServerAddr.begin(), m_listLoadServerAddr.end());
    return 0;
}
