// policyhash.xml: the current policy hashes, kept between runs. One Hash
// element per gateway whose net-info hash is known (named by ServerUid),
// each also carrying the hashes of the single policy stores.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <TvnLog.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "ConfigFile.h"
#include "ConfigFileKeptAside.h"
#include "ConfigHooks.h"
#include "ConfigLock.h"
#include "ConfigText.h"
#include "TvnFileCipher.h"

namespace {

const size_t kHashMax = 31;

// Indexed by EPolicyHashStore, so the order must stay that of the enum.
const char* const kStoreAttrs[POLICY_HASH_STORE_COUNT] = {"TerminalCfgHash", "MessageHash", "VNICCfgHash",
                                                          "SystemCfgHash"};

// Ends at the first zero byte or after 31 bytes, the same limit ReadAttr applies, so a saved hash
// is not cut further on load.
std::string Cut(const std::string& hash)
{
    return hash.substr(0, strnlen(hash.c_str(), kHashMax));
}

std::string HashPath()
{
    char path[260];
    snprintf(path, sizeof(path), "%spolicyhash.xml", GetCfgDirPath());
    return path;
}

void SetAttr(xmlNodePtr node, const char* name, const std::string& value)
{
    xmlSetProp(node, BAD_CAST name, BAD_CAST value.c_str());
}

// A zeroed 32-byte field holding at most 31 bytes of the attribute.
bool ReadAttr(xmlNodePtr node, const char* name, unsigned char field[kHashMax + 1])
{
    xmlChar* value = xmlGetProp(node, BAD_CAST name);
    if (value == nullptr) return false;
    memset(field, 0, kHashMax + 1);
    strncpy(reinterpret_cast<char*>(field), reinterpret_cast<const char*>(value), kHashMax);
    xmlFree(value);
    return true;
}

}  // namespace

// Merges this server's hash into m_netInfoHashes, then rewrites the whole file from that map and
// the store hashes. Returns 0, or -1 to -6 for the step that failed. The map keeps the new value
// even when the file could not be written.
int CConfigFile::SaveHashXml(IAuthServer* server)
{
    CScopedLock<CMyMutex> g(m_HashLock);
    const CConfigHooks& hooks = ConfigHooks();
    std::string current;
    if (server != nullptr && hooks.getNetInfoHash) current = Cut(hooks.getNetInfoHash(server));
    if (server != nullptr && hooks.serverId) {
        std::string id = hooks.serverId(server);
        if (!id.empty()) m_netInfoHashes[id] = current;
    }
    std::string stores[POLICY_HASH_STORE_COUNT];
    for (int i = 0; i < POLICY_HASH_STORE_COUNT; ++i) {
        if (hooks.getPolicyHash) stores[i] = Cut(hooks.getPolicyHash((EPolicyHashStore)i));
    }

    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    if (doc == nullptr) return -1;
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "AuthTerminalPolicy");
    if (root == nullptr) {
        xmlFreeDoc(doc);
        return -2;
    }
    xmlDocSetRootElement(doc, root);
    std::vector<std::pair<std::string, std::string>> gateways(m_netInfoHashes.begin(), m_netInfoHashes.end());
    // With no gateway recorded, one element without ServerUid still carries the store hashes,
    // which would otherwise have no place in the file.
    if (gateways.empty()) gateways.emplace_back(std::string(), current);
    for (const auto& gw : gateways) {
        xmlNodePtr hash = xmlNewChild(root, nullptr, BAD_CAST "Hash", nullptr);
        if (!gw.first.empty()) SetAttr(hash, "ServerUid", gw.first);
        SetAttr(hash, "NetInfoHash", gw.second);
        for (int i = 0; i < POLICY_HASH_STORE_COUNT; ++i) SetAttr(hash, kStoreAttrs[i], stores[i]);
    }
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &text, &size, "UTF-8", 0);
    // The dump is a buffer of its own, so the tree can go now; text lives on until the xmlFree
    // below.
    xmlFreeDoc(doc);
    if (text == nullptr || size <= 0) {
        xmlFree(text);
        return -3;
    }
    int ret = 0;
    CTvnFileCipher* file = new (std::nothrow) CTvnFileCipher();
    if (file == nullptr) {
        ret = -4;
    } else if (file->Open(HashPath().c_str(), "wb") != 0) {
        ret = -5;
    } else if (file->Write(text, size) <= 0 || file->Close() != 0) {
        // Covers a failed Close as well as a failed Write, because the new content takes the place
        // of the old one at Close.
        ret = -6;
    }
    delete file;
    xmlFree(text);
    return ret;
}

// Rebuilds m_netInfoHashes from the file and passes the hashes on through whichever hooks are set,
// with m_HashLock held during those calls. Returns 0, or a negative value when the file could not
// be opened, read or parsed.
int CConfigFile::LoadHashXml()
{
    CScopedLock<CMyMutex> g(m_HashLock);
    // The file is the record: a gateway it does not name is not written back
    // by the next save.
    m_netInfoHashes.clear();
    xmlInitParser();
    CTvnFileCipher* file = new (std::nothrow) CTvnFileCipher();
    if (file == nullptr) return -1;
    if (file->Open(HashPath().c_str(), "rb") != 0) {
        // Saved before the delete, whose clean-up may change errno.
        int err = errno;
        delete file;
        // These two errors have the path moved aside; after other open failures it stays where it
        // is.
        if (err == EINVAL || err == ELOOP) {
            // A pipe would have blocked the start for good.
            std::string kept = qgcfg::KeepAside(HashPath());
            TvnWriteLog(V4LOG_ERROR, "LoadHashXml %s is not a regular file, kept as %s", HashPath().c_str(),
                        kept.empty() ? "(keeping it aside failed)" : kept.c_str());
        }
        return -1;
    }
    int size = file->GetMaxReadDataLen();
    // The length can be 0 or negative. One byte is allocated even then, Read is skipped, got stays
    // 0 and the load ends with -4.
    std::vector<unsigned char> buf(size > 0 ? (size_t)size + 1 : 1, 0);
    int got = size > 0 ? file->Read(buf.data(), size) : 0;
    file->Close();
    delete file;
    if (got <= 0) return -4;
    // Parsed by the length got, not up to a terminating zero. XML_PARSE_NONET keeps libxml2 from
    // fetching anything over the network.
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(buf.data()), got, nullptr, nullptr, XML_PARSE_NONET);
    if (doc == nullptr) return -1;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        xmlFreeDoc(doc);
        return -2;
    }
    const CConfigHooks& hooks = ConfigHooks();
    for (xmlNodePtr node = root->children; node != nullptr; node = node->next) {
        // Text nodes, such as white space between elements, are children of the root too and are
        // passed over here.
        if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, BAD_CAST "Hash") != 0) continue;
        IAuthServer* server = nullptr;
        unsigned char field[kHashMax + 1];
        std::string uid;
        xmlChar* serverUid = xmlGetProp(node, BAD_CAST "ServerUid");
        if (serverUid != nullptr) {
            uid = reinterpret_cast<const char*>(serverUid);
            xmlFree(serverUid);
            if (hooks.getAuthServerByID) server = hooks.getAuthServerByID(uid);
        }
        if (ReadAttr(node, "NetInfoHash", field)) {
            // Recorded even when no server object was found for the id, so the next save still
            // writes this gateway.
            if (!uid.empty()) m_netInfoHashes[uid] = reinterpret_cast<const char*>(field);
            // server is null here for an element without ServerUid, or when the lookup hook is not
            // set; the call is made all the same.
            if (hooks.setNetInfoHash) hooks.setNetInfoHash(server, field);
        }
        for (int i = 0; i < POLICY_HASH_STORE_COUNT; ++i) {
            // An attribute that is absent leaves that store's hash untouched. A save writes the
            // same store hashes into each element, so setting them again for a second gateway
            // gives the same values.
            if (ReadAttr(node, kStoreAttrs[i], field) && hooks.setPolicyHash) {
                hooks.setPolicyHash((EPolicyHashStore)i, field);
            }
        }
    }
    xmlFreeDoc(doc);
    return 0;
}
