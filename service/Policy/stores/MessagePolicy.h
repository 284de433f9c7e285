// The message a gateway publishes to its users: decoded, its marked
// addresses made links, pushed to the desktop program, and cached.
#ifndef POLICY_MESSAGEPOLICY_H
#define POLICY_MESSAGEPOLICY_H

#include <libxml/tree.h>

#include <stdint.h>

#include <list>
#include <mutex>
#include <string>

#include "PolicyDocFile.h"

class CMessagePolicy {
public:
    static CMessagePolicy* Instance();

    void GetHash(unsigned char* out) { m_hash.Get(out); }
    std::string GetHashText() { return m_hash.Text(); }
    void SetHash(const unsigned char* hash, bool save) { m_hash.Set(hash, save); }
    // Takes a message document: each Message element is pushed (code 58).
    // 0; -1 no document, -2 not XML, -3 no root, -4 a Message without children.
    int Update(const char* doc, int len, bool save);
    // The gateway reports its message unchanged: nothing is pushed again.
    void ShowMessage();
    // The message text as HTML: its text escaped, each "###address###"
    // with an http or https address made a link (others kept as text).
    static std::string ParseMsgBuf(const std::string& text);
    // 1 while the time text lies at or after the local time (or is empty), else 0.
    static int DateCompare(const char* text);
    // Splits "year-month-day hour:minute:second" into at most *count
    // numbers, in that order, and sets *count to how many it took (none for
    // a text without "-"). 1 for a non-empty text, else 0.
    static int ParseDate(const char* text, int* numbers, int* count);
    int SaveMessagePolicy(const char* doc, int len);
    // Applies the cached message document as a download would, without
    // caching it again: 0; -1 no cipher object, -2 not opened, 3 empty,
    // -5 not read.
    int LoadMessagePolicy();
    // Forgets which users saw the message: usermsginfo.xml becomes empty.
    void UserMsgListClear();
    // Marks the current message as shown to the current user (the user of
    // the current SSL session) and writes usermsginfo.xml.
    void ModifyShowFlag();
    static void ModifyFlag(int) { Instance()->ModifyShowFlag(); }
    // Whether the current user has seen the current message.
    bool IsShown();
    // The per-user flags as usermsginfo.xml holds them: 0; -1 no document,
    // -2 no root, -3 empty output.
    int ConstructUserMsgListXml(std::string* out);
    // Adds the records of usermsginfo.xml to those held: 0; -1 no cipher
    // object, -2 not opened, 3 empty, -5 not read, -6 not XML, -7 no root.
    int LoadUserMsgList();
    // The current message's text with links (empty when none).
    std::string GetContent();

private:
    void UpdateMessage(xmlNodePtr first);

    struct UserMsgInfo {
        std::string szUserName;  // the Base64 form of the name, as EncodeBase64 ends it
        uint8_t nFlag = 0;       // 1: the message was shown to this user
    };
    // The current user's name in its Base64 form.
    static std::string CurrentUserKey();

    CPolicyHash m_hash;
    std::mutex m_lock;
    std::list<UserMsgInfo> m_userInfoList;
    std::string m_endTime, m_title, m_content, m_author, m_date, m_messageID;
    int m_msgBoxType = 0;
};

#endif
