/*
 * Keeps a list of certificates in memory and in an encrypted XML file. Loading runs from Init
 * through decryption to InitList, which decodes each Cert element, parses it, and adds it; Save
 * takes the same steps backwards from a copy of the list. AddTrustedCert saves by itself, while
 * Add, DeleteByDNCode and Clear change memory only, so their effect reaches the file at the next
 * Save. The mutex is taken inside the methods that touch the list.
 */
#include "TrustedCertList.h"

#include <Base64.h>
#include <QGConfig.h>
#include <TvnLog.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "AtomicFileWriter.h"
#include "CertFields.h"
#include "Cipher.h"
#include "LazyInstance.h"
#include "LockGuard.h"

CTrustedCertList* CTrustedCertList::Instance() { return LazyInstance<CTrustedCertList>(); }

CTrustedCertList::CTrustedCertList()
{
    snprintf(m_szFilePath, sizeof(m_szFilePath), "%sTrustedCerts.data", GetCfgDirPath());
    // The result is dropped: with no file yet, the list simply starts empty.
    Init();
}

int CTrustedCertList::Reload(const char* path)
{
    Clear();
    snprintf(m_szFilePath, sizeof(m_szFilePath), "%s", path);
    // Init returns 0 at once while this flag is set, so it must be reset for the new path to be
    // read.
    m_bLoaded = false;
    return Init();
}

// Returns 0 when loaded now or before, -1 when the file cannot be opened, -2 when it is empty or
// read short, -6 when decryption fails and -7 when the XML is refused. The flag is set only on
// success, so a later call tries again after a failure.
int CTrustedCertList::Init()
{
    if (m_bLoaded) {
        return 0;
    }
    FILE* f = fopen(m_szFilePath, "rb");
    if (f == nullptr) {
        return -1;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (size <= 0) {
        fclose(f);
        return -2;
    }
    // Both buffers start zeroed. The plain one is sized from the encrypted file, which relies on
    // decryption not yielding more bytes than it was given.
    std::vector<unsigned char> raw(size + 1), plain(size + 1);
    size_t got = fread(raw.data(), 1, size, f);
    fclose(f);
    if ((long)got < size) {
        return -2;
    }
    CCipher cipher;
    int outLen = 0;
    if (cipher.Decrypt(raw.data(), (int)size, plain.data(), &outLen) != 0) {
        return -6;
    }
    if (InitList((const char*)plain.data(), outLen) != 0) {
        return -7;
    }
    m_bLoaded = true;
    return 0;
}

// Refuses a certificate whose text would not fit with its terminating NUL: szCert has 10240 bytes,
// so 10239 is the longest accepted. The descriptive fields are cut to their buffers instead.
bool CTrustedCertList::MakeItem(const SCertFields& f, SCertItem& item)
{
    // The zero fill also supplies the NUL after szCert, which memcpy does not write.
    memset(&item, 0, sizeof(item));
    if (f.pem.size() >= sizeof(item.szCert)) {
        return false;
    }
    snprintf(item.szCN, sizeof(item.szCN), "%s", f.subject.c_str());
    snprintf(item.szDNCode, sizeof(item.szDNCode), "%s", f.dnCode.c_str());
    snprintf(item.szIssuer, sizeof(item.szIssuer), "%s", f.issuer.c_str());
    snprintf(item.szBeginTime, sizeof(item.szBeginTime), "%s", FormatLocalTime(f.notBefore).c_str());
    snprintf(item.szEndTime, sizeof(item.szEndTime), "%s", FormatLocalTime(f.notAfter).c_str());
    memcpy(item.szCert, f.pem.data(), f.pem.size());
    return true;
}

// Adds to the list without clearing it first. Elements other than Cert are skipped, but the first
// Cert that cannot be decoded or parsed ends the load with an error, and entries added before it
// stay.
int CTrustedCertList::InitList(const char* xml, int size)
{
    if (xml == nullptr || size <= 0) {
        return -1;
    }
    // XML_PARSE_NONET keeps libxml2 from fetching anything over the network while parsing.
    xmlDocPtr doc = xmlReadMemory(xml, size, nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (doc == nullptr) {
        return -2;
    }
    int ret = 0;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        ret = -3;
    } else if (xmlStrcmp(root->name, BAD_CAST "TrustedCerts") != 0 || root->children == nullptr) {
        ret = -4;
    }
    for (xmlNodePtr n = ret == 0 ? root->children : nullptr; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "Cert") != 0) {
            continue;
        }
        xmlChar* text = xmlNodeGetContent(n);
        if (text == nullptr) {
            ret = -5;
            break;
        }
        // Zero-filled, and the decoder is told of one byte less, so the decoded text ends in a
        // NUL.
        std::vector<char> cert(10240);
        int certLen = 0;
        int dec = DecodeBase64((const char*)text, (int)strlen((const char*)text), cert.data(), (int)cert.size() - 1,
                               &certLen);
        xmlFree(text);
        SCertFields fields;
        SCertItem* item = new SCertItem;
        if (dec != 1 || !GetCertFields(cert.data(), certLen, fields) || !MakeItem(fields, *item)) {
            delete item;
            ret = -6;
            break;
        }
        // Add copies the item, so it can be freed right after. Its result is ignored, which lets a
        // repeated entry pass without failing the load.
        Add(item);
        delete item;
    }
    xmlFreeDoc(doc);
    return ret;
}

// Each failing stage has its own code: -2 parsing, -3 text too long, -4 refused by Add as already
// listed, -5 not saved. After -5 the entry is in memory although the file was not written. The
// kind is not used.
int CTrustedCertList::AddTrustedCert(const char* cert, int len, enum_CER_KIND)
{
    if (cert == nullptr || len < 0) {
        return -1;
    }
    SCertFields fields;
    int ret;
    auto item = std::make_unique<SCertItem>();  // 14 KB: not on the stack
    if (!GetCertFields(cert, len, fields)) {
        ret = -2;
    } else if (!MakeItem(fields, *item)) {
        ret = -3;
    } else if (Add(item.get()) != 0) {
        ret = -4;
    } else {
        ret = Save() == 0 ? 0 : -5;
    }
    TvnWriteLog(20000, "TrustedCertList::AddTrustedCert nRet=%d", ret);
    return ret;
}

// An entry is a duplicate only when DN code, begin time and end time all match. A certificate
// renewed under the same DN code with new dates is therefore added beside the old one.
int CTrustedCertList::Add(const SCertItem* item)
{
    int ret = 0;
    if (item == nullptr) {
        ret = -1;
    } else if (IsExist(item->szDNCode, item->szBeginTime, item->szEndTime)) {
        ret = -2;
    } else {
        V4Lock_Guard lock(m_mutex);
        m_lstTrustedCert.push_back(*item);
    }
    TvnWriteLog(20000, "CTrustedCertList::Add nRet =%d", ret);
    return ret;
}

int CTrustedCertList::Save()
{
    // Works on a copy taken under the lock, so encoding, encryption and the file write do not hold
    // up lookups.
    std::list<SCertItem> items;
    GetAllItem(items);
    int ret = 0;
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = doc ? xmlNewNode(nullptr, BAD_CAST "TrustedCerts") : nullptr;
    if (doc == nullptr) {
        ret = -1;
    } else if (root == nullptr) {
        ret = -2;
    } else {
        xmlDocSetRootElement(doc, root);
    }
    for (auto it = items.begin(); ret == 0 && it != items.end(); ++it) {
        // Base64 turns 3 bytes into 4 characters: the longest text, 10239 bytes, needs 13652, and
        // the buffer has 20480.
        std::vector<char> b64(sizeof(it->szCert) * 2);
        int outLen = 0;
        if (EncodeBase64(it->szCert, (int)strlen(it->szCert), b64.data(), (int)b64.size(), &outLen) != 1 ||
            xmlNewTextChild(root, nullptr, BAD_CAST "Cert", BAD_CAST b64.data()) == nullptr) {
            ret = -4;
        }
    }
    xmlChar* dump = nullptr;
    int dumpLen = 0;
    if (ret == 0) {
        xmlDocDumpFormatMemoryEnc(doc, &dump, &dumpLen, "UTF-8", 0);
        if (dump == nullptr || dumpLen <= 0) {
            ret = -5;
        }
    }
    if (ret == 0) {
        CCipher cipher;
        // The 64 spare bytes leave room for encrypted output longer than the XML.
        std::vector<unsigned char> out(dumpLen + 64);
        int outLen = 0;
        if (cipher.Encrypt(dump, dumpLen, out.data(), &outLen) != 0) {
            ret = -7;
        } else if (CAtomicFileWriter::WriteWhole(m_szFilePath, out.data(), outLen, 0600) != 0) {
            ret = -9;
        }
    }
    xmlFree(dump);
    // Frees the root and its children too, since they belong to the document once attached.
    xmlFreeDoc(doc);
    TvnWriteLog(40000, "CTrustedCertList::Save nRet=%d", ret);
    return ret;
}

int CTrustedCertList::IsExistCert(const char* cert, int len, enum_CER_KIND)
{
    if (cert == nullptr || len <= 0) {
        TvnWriteLog(40000, "IsExistCert invalid para");
        return 0;
    }
    SCertFields fields;
    if (!GetCertFields(cert, len, fields)) {
        TvnWriteLog(40000, "IsExistCert GetCertInfo failed");
        return 0;
    }
    TvnWriteLog(20000, "szDNStringAll=%s", fields.subject.c_str());
    V4Lock_Guard lock(m_mutex);
    for (const SCertItem& item : m_lstTrustedCert) {
        SCertFields kept;
        // The entry does not store a key pin, so its text is parsed again, but only after the DN
        // code matches. A differing key does not end the search, because a later entry may share
        // the DN code.
        if (fields.dnCode == item.szDNCode && GetCertFields(item.szCert, (int)strlen(item.szCert), kept) &&
            kept.keyPin == fields.keyPin) {
            return 1;
        }
    }
    TvnWriteLog(40000, "IsExistCert cui.szDNCode =%s not Exist", fields.dnCode.c_str());
    return 0;
}

int CTrustedCertList::IsExist(const char* dnCode)
{
    if (dnCode == nullptr) {
        return 0;
    }
    V4Lock_Guard lock(m_mutex);
    for (const SCertItem& item : m_lstTrustedCert) {
        if (strcmp(item.szDNCode, dnCode) == 0) {
            return 1;
        }
    }
    return 0;
}

int CTrustedCertList::IsExist(const char* dnCode, const char* beginTime, const char* endTime)
{
    if (dnCode == nullptr || beginTime == nullptr || endTime == nullptr) {
        TvnWriteLog(40000, "CTrustedCertList::IsExist invalid para");
        return 0;
    }
    V4Lock_Guard lock(m_mutex);
    for (const SCertItem& item : m_lstTrustedCert) {
        if (strcmp(item.szDNCode, dnCode) == 0 && strcmp(item.szBeginTime, beginTime) == 0 &&
            strcmp(item.szEndTime, endTime) == 0) {
            return 1;
        }
    }
    return 0;
}

int CTrustedCertList::IsExist(const char* dnCode, long beginTime, long endTime)
{
    if (dnCode == nullptr) {
        return 0;
    }
    // Uses the same formatter as MakeItem, so equal times give equal text. The temporary strings
    // live until the call returns.
    return IsExist(dnCode, FormatLocalTime(beginTime).c_str(), FormatLocalTime(endTime).c_str());
}

int CTrustedCertList::FindByDNCode(const char* dnCode, SCertItem& out)
{
    if (dnCode == nullptr) {
        return -1;
    }
    V4Lock_Guard lock(m_mutex);
    for (const SCertItem& item : m_lstTrustedCert) {
        if (strcmp(item.szDNCode, dnCode) == 0) {
            out = item;
            break;
        }
    }
    return 0;
}

// Removes only the first match, so two entries sharing a DN code take two calls.
int CTrustedCertList::DeleteByDNCode(const char* dnCode)
{
    if (dnCode == nullptr) {
        return -1;
    }
    V4Lock_Guard lock(m_mutex);
    for (auto it = m_lstTrustedCert.begin(); it != m_lstTrustedCert.end(); ++it) {
        if (strcmp(it->szDNCode, dnCode) == 0) {
            m_lstTrustedCert.erase(it);
            return 0;
        }
    }
    return -1;
}

// Appends to the caller's list without emptying it.
int CTrustedCertList::GetAllItem(std::list<SCertItem>& out)
{
    V4Lock_Guard lock(m_mutex);
    out.insert(out.end(), m_lstTrustedCert.begin(), m_lstTrustedCert.end());
    return 0;
}

int CTrustedCertList::GetSize()
{
    V4Lock_Guard lock(m_mutex);
    return (int)m_lstTrustedCert.size();
}

int CTrustedCertList::Clear()
{
    V4Lock_Guard lock(m_mutex);
    m_lstTrustedCert.clear();
    return 0;
}
