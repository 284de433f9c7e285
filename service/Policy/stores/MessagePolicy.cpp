/*
 * Holds the gateway's current message and a shown flag for each user. A document enters through
 * Update, either new with save set or from the cache through LoadMessagePolicy; UpdateMessage
 * fills the fields, turns the marked text into HTML and notifies the client service. A new
 * document clears the users' flags; ModifyShowFlag sets the current user's flag and writes the
 * list, which LoadUserMsgList reads back. One non-recursive mutex, m_lock, guards fields and
 * flags, so methods that take it must not be called with it held.
 */
#include "MessagePolicy.h"

#include <Base64.h>
#include <TvnLog.h>
#include <time.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AuthClientService.h"
#include "PolicyXml.h"

namespace {

const char kMessageCacheName[] = "message.xml";
const char kUserFlagsName[] = "usermsginfo.xml";
const char kMark[] = "###";
const size_t kMaxAddress = 255;
// A user record's name field holds 199 characters; the Base64 form taken
// for it, 128.
const size_t kMaxUserRecord = 199;
const size_t kMaxUserKey = 128;
// The bytes of a name whose Base64 form (with its line breaks) fits in it.
const int kMaxUserKeyName = 90;

// The number a part of a time text gives; digits past an int's range and
// anything after the digits are not read.
int Decimal(const char* from, const char* to)
{
    std::string part(from, to);
    // strtol reports overflow through errno but does not reset it, so an older ERANGE would be
    // taken for this number's.
    errno = 0;
    long v = strtol(part.c_str(), nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return v < 0 ? INT_MIN : INT_MAX;
    return (int)v;
}

// Reads a cache file whole: 0; -1 no cipher object, -2 not opened, 3
// empty, -5 not read.
int ReadCache(const char* name, std::string* text)
{
    struct stat st;
    if (stat(policyfile::CachePath(name).c_str(), &st) != 0) return -2;
    // UserMsgListClear leaves an empty file behind, which ends here with 3 and does not reach
    // Load.
    if (st.st_size == 0) return 3;
    int ret = policyfile::Load(name, text);
    if (ret == -1 || ret == -2) return ret;
    return ret != 0 ? -5 : 0;
}

std::string Escape(const std::string& s)
{
    // Each input character is replaced once, so the ampersands written here are not escaped again.
    // Quotes are covered because ParseMsgBuf also puts the result inside an attribute.
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

bool IsWebAddress(const std::string& a)
{
    return a.size() <= kMaxAddress && (a.compare(0, 7, "http://") == 0 || a.compare(0, 8, "https://") == 0);
}

std::string Content(xmlNodePtr n)
{
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = c ? (const char*)c : "";
    xmlFree(c);
    return s;
}

}  // namespace

CMessagePolicy* CMessagePolicy::Instance()
{
    static CMessagePolicy s_store;
    return &s_store;
}

// Builds HTML from text in which pairs of marks enclose addresses. For 'a ###x### b', open is 2,
// close is 6, the address is 'x' and pos moves to 9; as 'x' is no web address, the marks stay in
// the output. All text taken over is escaped, and an opening mark without a closing one ends the
// loop, so the rest follows as plain text.
std::string CMessagePolicy::ParseMsgBuf(const std::string& text)
{
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t open = text.find(kMark, pos);
        size_t close = open == std::string::npos ? open : text.find(kMark, open + 1 + 2);
        if (open == std::string::npos || close == std::string::npos) break;
        std::string address = text.substr(open + 3, close - open - 3);
        out += Escape(text.substr(pos, open - pos));
        if (IsWebAddress(address)) {
            out += "<a href=\"" + Escape(address) + "\">" + Escape(address) + "</a>";
        } else {
            out += Escape(text.substr(open, close + 3 - open));
        }
        pos = close + 3;
    }
    return out + Escape(text.substr(pos));
}

// On entry count is the room in numbers, on return how many were filled. The separators are used
// up in turn: '9-8-7 6:5:4' gives 9 and 8 at the dashes, 7 at the space, 6 and 5 at the colons and
// 4 from the rest. Returns 0 for empty text, else 1, with a count of 0 when there is no dash.
int CMessagePolicy::ParseDate(const char* text, int* numbers, int* count)
{
    const int room = *count;
    *count = 0;
    if (text == nullptr || text[0] == '\0') return 0;
    if (strchr(text, '-') == nullptr) return 1;
    int taken = 0;
    const char* p = text;
    for (char sep : {'-', ' ', ':'}) {
        for (const char* q; taken < room && (q = strchr(p, sep)) != nullptr; p = q + 1) {
            numbers[taken++] = Decimal(p, q);
        }
    }
    if (taken < room) numbers[taken++] = Decimal(p, p + strlen(p));
    *count = taken;
    return 1;
}

// Returns 1 while the end time has not passed, in local time, and also for an empty one. Parts the
// text lacks stay 0, so a date alone ends at 00:00:00 of that day and a text without a dash counts
// as expired.
int CMessagePolicy::DateCompare(const char* text)
{
    if (text == nullptr || text[0] == '\0') return 1;
    int v[6] = {0};
    int count = 6;
    ParseDate(text, v, &count);
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    const int local[6] = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    // The first part that differs decides, from the year down; the seconds count only when these
    // five are equal, and the end second itself is still valid.
    for (int i = 0; i < 5; i++) {
        if (local[i] != v[i]) return local[i] < v[i] ? 1 : 0;
    }
    return local[5] <= v[5] ? 1 : 0;
}

void CMessagePolicy::UpdateMessage(xmlNodePtr first)
{
    UserMessage msg;
    std::string content;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (xmlNodePtr n = first; n != nullptr; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            std::string v = Content(n);
            const char* name = (const char*)n->name;
            if (!strcmp(name, "EndTime")) m_endTime = v.substr(0, 31);
            else if (!strcmp(name, "Title")) m_title = v.substr(0, 255);
            else if (!strcmp(name, "Author")) m_author = v.substr(0, 255);
            else if (!strcmp(name, "Date")) m_date = v.substr(0, 31);
            else if (!strcmp(name, "messageUUID")) m_messageID = v.substr(0, 63);
            else if (!strcmp(name, "messageType")) m_msgBoxType = atoi(v.c_str());
            else if (!strcmp(name, "Content")) {
                std::vector<char> plain(v.size() * 2 + 1, 0);
                int n = 0;
                // A failed decode gives empty content instead of whatever was written to the
                // buffer.
                if (DecodeBase64(v.data(), (int)v.size(), plain.data(), (int)plain.size(), &n) != 1 || n < 0) n = 0;
                m_content = ParseMsgBuf(std::string(plain.data(), (size_t)n));
            }
        }
        policyxml::Copy(msg.endTime, m_endTime);
        policyxml::Copy(msg.title, m_title);
        policyxml::Copy(msg.author, m_author);
        policyxml::Copy(msg.date, m_date);
        policyxml::Copy(msg.messageID, m_messageID);
        msg.msgBoxType = m_msgBoxType;
        content = m_content;
    }
    // The pointer refers to the local string, so it holds only during the call and a receiver must
    // copy what it keeps. The length includes the terminator: 5 bytes of text give 6. The lock is
    // released by now, so the receiver may call GetContent.
    msg.content = &content[0];
    msg.contentLen = (int)content.size() + 1;
    CAuthClientService::Instance()->ShowGWMsgNotify(msg);
}

int CMessagePolicy::Update(const char* doc, int len, bool save)
{
    policyxml::CXmlDoc x;
    int ret = x.Open(doc, len);
    xmlNodePtr root = x.Root();
    for (xmlNodePtr n = ret == 0 ? root->children : nullptr; n != nullptr; n = n->next) {
        // Checked for the whole document first, so one empty Message refuses it before any other
        // is applied or notified.
        if (policyxml::IsElement(n, "Message") && n->children == nullptr) ret = -4;
    }
    // A root without children withdraws the message: the fields are emptied and no notification
    // goes out.
    if (ret == 0 && root->children == nullptr) {
        std::lock_guard<std::mutex> g(m_lock);
        m_endTime.clear(), m_title.clear(), m_content.clear(), m_author.clear(), m_date.clear(), m_messageID.clear();
        m_msgBoxType = 0;
    }
    for (xmlNodePtr n = ret == 0 ? root->children : nullptr; n != nullptr; n = n->next) {
        if (policyxml::IsElement(n, "Message")) UpdateMessage(n->children);
    }
    if (ret != 0) {
        TvnWriteLog(V4LOG_INFO, "Parse Message Failed!");
        CAuthClientService::Instance()->ShowMsgNotify("解析消息失败");
        if (save) UserMsgListClear();
        return ret;
    }
    if (save) {
        SaveMessagePolicy(doc, len);
        // A new document makes the message unshown for every user; a replay from the cache keeps
        // the flags.
        UserMsgListClear();
    }
    return 0;
}

void CMessagePolicy::ShowMessage()
{
    if (IsShown()) return;
    std::string endTime;
    {
        std::lock_guard<std::mutex> g(m_lock);
        endTime = m_endTime;
    }
    TvnWriteLog(V4LOG_DEBUG, "CMessagePolicy::ShowMessage message %s", DateCompare(endTime.c_str()) ? "valid" : "expired");
}

std::string CMessagePolicy::CurrentUserKey()
{
    std::string name = CAuthClientService::Instance()->GetUsername();
    // A longer name is cut to what the key's field holds.
    int len = std::min((int)name.size(), kMaxUserKeyName);
    // 90 bytes give 120 Base64 characters, which leaves 8 of the 128 for line breaks. Names that
    // agree in their first 90 bytes share one key.
    char out[kMaxUserKey + 1] = {0};
    int n = 0;
    if (EncodeBase64(name.data(), len, out, sizeof(out), &n) != 1) n = 0;
    return std::string(out, (size_t)n);
}

bool CMessagePolicy::IsShown()
{
    std::string key = CurrentUserKey();
    std::lock_guard<std::mutex> g(m_lock);
    for (const UserMsgInfo& u : m_userInfoList) {
        if (u.szUserName == key && u.nFlag == 1) return true;
    }
    return false;
}

void CMessagePolicy::ModifyShowFlag()
{
    std::string key = CurrentUserKey();
    {
        std::lock_guard<std::mutex> g(m_lock);
        bool found = false;
        // No early exit, since the list can hold a user twice. The lock ends with this block
        // because ConstructUserMsgListXml takes it again.
        for (UserMsgInfo& u : m_userInfoList) {
            if (u.szUserName != key) continue;
            u.nFlag = 1;
            found = true;
        }
        if (!found) m_userInfoList.push_back(UserMsgInfo{key, 1});
    }
    std::string text;
    if (ConstructUserMsgListXml(&text) != 0) {
        TvnWriteLog(V4LOG_INFO, "ConstructUserMsgListXml failed!");
        return;
    }
    policyfile::Save(kUserFlagsName, text.data(), (int)text.size());
}

int CMessagePolicy::ConstructUserMsgListXml(std::string* out)
{
    out->clear();
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    if (doc == nullptr) return -1;
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "UserMsgInfoList");
    if (root == nullptr) {
        xmlFreeDoc(doc);
        return -2;
    }
    // From here the document owns root, and xmlFreeDoc releases both.
    xmlDocSetRootElement(doc, root);
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const UserMsgInfo& u : m_userInfoList) {
            xmlNodePtr item = xmlNewChild(root, nullptr, BAD_CAST "Item", nullptr);
            if (item == nullptr) continue;
            xmlNodeAddContent(item, BAD_CAST u.szUserName.c_str());
            xmlSetProp(item, BAD_CAST "flag", BAD_CAST std::to_string(u.nFlag).c_str());
        }
    }
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &text, &size, "UTF-8", 0);
    if (text != nullptr && size > 0) out->assign((const char*)text, (size_t)size);
    xmlFree(text);
    xmlFreeDoc(doc);
    return out->empty() ? -3 : 0;
}

int CMessagePolicy::LoadUserMsgList()
{
    std::string text;
    int ret = ReadCache(kUserFlagsName, &text);
    if (ret != 0) return ret;
    policyxml::CXmlDoc doc;
    ret = doc.Open(text.data(), (int)text.size());
    if (ret == -3) return -7;
    if (ret != 0) return -6;
    xmlNodePtr root = doc.Root();
    // Bounded by the file, which the service itself wrote.
    std::list<UserMsgInfo> read;
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
        if (!policyxml::IsElement(n, "Item")) continue;
        UserMsgInfo u;
        u.szUserName = Content(n).substr(0, kMaxUserRecord);
        std::string flag;
        u.nFlag = policyxml::Attr(n, "flag", &flag) && atoi(flag.c_str()) == 1 ? 1 : 0;
        read.push_back(u);
    }
    std::lock_guard<std::mutex> g(m_lock);
    // Appended in one step after the whole file has been read, so a file that fails to parse
    // leaves the list alone; loading twice would double the records.
    m_userInfoList.splice(m_userInfoList.end(), read);
    return 0;
}

int CMessagePolicy::SaveMessagePolicy(const char* doc, int len)
{
    int ret = policyfile::Save(kMessageCacheName, doc, len);
    // Shifts the failure numbers down by two: -1 becomes -3.
    return ret == 0 ? 0 : ret - 2;
}

int CMessagePolicy::LoadMessagePolicy()
{
    std::string doc;
    int ret = ReadCache(kMessageCacheName, &doc);
    if (ret != 0) return ret;
    // With save false the cache is not rewritten and the users' flags survive. The result is not
    // passed on: 0 says only that the file was read.
    Update(doc.data(), (int)doc.size(), false);
    return 0;
}

void CMessagePolicy::UserMsgListClear()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_userInfoList.clear();
    }
    // Opening for writing cuts the file to nothing, so cleared flags do not come back after a
    // restart.
    FILE* f = fopen(policyfile::CachePath(kUserFlagsName).c_str(), "wb");
    if (f) fclose(f);
}

std::string CMessagePolicy::GetContent()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_content;
}
