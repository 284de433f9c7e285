// The command classes' request documents and reply readers, the
// dispatcher's error readers, the token file and the text conversion,
// without a service.
#include "ActiveCommandDispense.h"
#include "ActiveCommands.h"
#include "AppToken.h"
#include "TacFakeService.h"
#include "TextConvert.h"
#include "tauthctrl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>

namespace tactest {
namespace {

// Runs ConstructData and returns the body as a string, or an empty string when it fails; the code
// goes to ret in both cases.
std::string Request(CActiveCMDDealBase& deal, const void* in, int* ret)
{
    std::unique_ptr<unsigned char[]> body(new unsigned char[16384]());
    // Starts at -1 so that a builder which returns 0 without setting the length fails loudly: the
    // cast gives a huge size that std::string rejects.
    int len = -1;
    *ret = deal.ConstructData(in, body.get(), &len);
    return *ret == 0 ? std::string(reinterpret_cast<char*>(body.get()), static_cast<size_t>(len)) : std::string();
}

// Hands the reply to ParseData with its length, which does not count the NUL after the text.
int Parse(CActiveCMDDealBase& deal, int cmd, const std::string& reply, void* out)
{
    return deal.ParseData(cmd, reinterpret_cast<const unsigned char*>(reply.c_str()), static_cast<int>(reply.size()), out);
}

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Checks the order and escaping of the login elements, and that the application token stays out of
// the document.
TEST(TacCommands, LoginDocumentCarriesTheRecordButNotTheToken)
{
    TAC_LoginInfo info;
    memset(&info, 0, sizeof(info));
    info.nAuthType = CERT_TYPE;
    info.nSvcType = SVC_SSL;
    strcpy(info.szUid, "gw-1");
    // The < and & must come out as &lt; and &amp;, or the name would break the document's markup.
    strcpy(info.szUserName, "a<b&c");
    strcpy(info.szPassword, "p1n");
    strcpy(info.szToken, kTestToken);
    CActiveLoginCMDDeal login;
    int ret = 0;
    std::string doc = Request(login, &info, &ret);
    ASSERT_EQ(0, ret);
    EXPECT_NE(std::string::npos, doc.find("<AuthTerminalActive><AuthType>1</AuthType><UserName>a&lt;b&amp;c</UserName>"
                                          "<Password>p1n</Password><ServerUid>gw-1</ServerUid><SvcType>1</SvcType>"
                                          "</AuthTerminalActive>"))
        << doc;
    EXPECT_EQ(std::string::npos, doc.find(kTestToken));
    // A field without its NUL is read to its end, never past it.
    memset(info.szUserName, 'u', sizeof(info.szUserName));
    doc = Request(login, &info, &ret);
    ASSERT_EQ(0, ret);
    // The array is filled to its last byte, so all 256 characters are expected and nothing from
    // the field after it.
    EXPECT_NE(std::string::npos, doc.find("<UserName>" + std::string(256, 'u') + "</UserName>"));
    // The null record is refused before body and len are touched, so these may be null here.
    EXPECT_NE(0, login.ConstructData(nullptr, nullptr, nullptr));
}

// Checks the bodies built by the remaining commands, and the codes for input that is missing or
// too long.
TEST(TacCommands, RequestDocumentsOfTheOtherCommands)
{
    int ret = 0;
    TacSsoRequest sso;
    memset(&sso, 0, sizeof(sso));
    strcpy(sso.szIp, "10.1.2.3");
    // A negative port shows that the number is written as signed, just as the short parameter of
    // GetAppUserInfo delivers it.
    sso.nPort = -2;
    strcpy(sso.szUrl, "http://app/");
    CActiveGetSSOCMDDeal ssoDeal;
    EXPECT_NE(std::string::npos, Request(ssoDeal, &sso, &ret).find("<SSOInfo><IP>10.1.2.3</IP><Port>-2</Port><Url>http://app/</Url></SSOInfo>"));

    CActiveGetSignAndTokenCMDDeal sign;
    // The signing text must arrive whole at 3000 characters, because its builder call passes npos
    // as the cut length.
    std::string random(3000, 'r');
    EXPECT_NE(std::string::npos, Request(sign, random.c_str(), &ret).find("<RandomNum>" + random + "</RandomNum>"));
    // A text whose document would not fit in the request is refused.
    std::string huge(16370, 'r');
    // With 16372 body bytes, 16370 characters pass the length test in ConstructData; the XML
    // around them makes the document too long, so the builder gives the -3.
    Request(sign, huge.c_str(), &ret);
    EXPECT_EQ(-3, ret);

    // 200 is above 127: read as a signed char it would be written as -56.
    unsigned char command = 200;
    CActiveCtrlCommandCMDDeal ctrl;
    EXPECT_NE(std::string::npos, Request(ctrl, &command, &ret).find("<CtrlCommand>200</CtrlCommand>"));

    TAC_UKPINInfo pin;
    memset(&pin, 0, sizeof(pin));
    strcpy(pin.szOldPwd, "old\"1");
    strcpy(pin.szNewPwd, "new2");
    CActiveChangeUKPinCMDDeal change;
    // This body is JSON, so the quote inside the old PIN needs a backslash; the raw string shows
    // the exact bytes.
    EXPECT_EQ(R"({"oldpin":"old\"1","newpin":"new2"})", Request(change, &pin, &ret));
    unsigned char body[64];
    int len = 0;
    // The two codes tell the missing side apart: -1 for no output buffer, -2 for no PIN record.
    EXPECT_EQ(-1, change.ConstructData(&pin, nullptr, &len));
    EXPECT_EQ(-2, change.ConstructData(nullptr, body, &len));

    CActiveJsonActionCMDDeal json;
    EXPECT_EQ("{\"action\":\"x\"}", Request(json, "{\"action\":\"x\"}", &ret));
    // One byte more than the 16372 that fit, so ConstructData must return before its memcpy.
    std::string tooLong(16373, 'j');
    Request(json, tooLong.c_str(), &ret);
    EXPECT_NE(0, ret);
}

// One reply with the expected return code and fields. A null userId marks the case where the id is
// cut and is compared with 255 characters instead.
struct UserInfoCase {
    const char* what;
    std::string reply;
    int ret;
    int authResult;
    const char* userId;
};

TEST(TacCommands, UserInfoReplies)
{
    // The failures separate the stages of reading: -1 for text that is not XML, -3 for a wrong
    // root, -4 for a root without a child, -5 for a first child of another name.
    const UserInfoCase cases[] = {
        {"whole", kHead + "<AuthTerminalActive><UserInfo><ServerUid>g</ServerUid><AuthResult>1</AuthResult><UserID>7</UserID></UserInfo></AuthTerminalActive>", 0, 1, "7"},
        {"no AuthResult", kHead + "<AuthTerminalActive><UserInfo><UserID>7</UserID></UserInfo></AuthTerminalActive>", 0, 0, "7"},
        {"empty element keeps the field", "<AuthTerminalActive><UserInfo><UserID/></UserInfo></AuthTerminalActive>", 0, 0, "keep"},
        {"not XML", "garbage", -1, 0, "keep"},
        {"other root", "<AuthTerminalUI><UserInfo/></AuthTerminalUI>", -3, 0, "keep"},
        {"root without child", "<AuthTerminalActive/>", -4, 0, "keep"},
        {"other reply element", "<AuthTerminalActive><UASToken/></AuthTerminalActive>", -5, 0, "keep"},
        {"over-long id is cut", "<AuthTerminalActive><UserInfo><UserID>" + std::string(600, 'i') + "</UserID></UserInfo></AuthTerminalActive>", 0, 0,
         nullptr},
    };
    for (const UserInfoCase& c : cases) {
        SCOPED_TRACE(c.what);
        TAC_UserInfo info;
        memset(&info, 0, sizeof(info));
        // A preset value shows whether the reader wrote the field: it must survive each failure
        // and also an empty UserID element.
        strcpy(info.szUserID, "keep");
        CActiveGetUserInfoCMDDeal deal;
        EXPECT_EQ(c.ret, Parse(deal, 201, c.reply, &info));
        EXPECT_EQ(c.authResult, info.nAuthResult);
        // 600 characters are cut to 255, which leaves the last byte of the field for the NUL.
        if (c.userId != nullptr) EXPECT_STREQ(c.userId, info.szUserID);
        else EXPECT_EQ(std::string(255, 'i'), info.szUserID);
    }
}

// Checks the other record readers: certificate fields, token, status event and address list.
TEST(TacCommands, CertificateTokenStatusAndAddressReplies)
{
    TAC_UserCertInfo cert;
    memset(&cert, 0, sizeof(cert));
    CUserCertCMD certDeal;
    // The elements come in another order than the field table, and AlgoBytes has no entry there,
    // so this passes only if matching is by name and unknown names are skipped.
    ASSERT_EQ(0, Parse(certDeal, 214,
                       "<AuthTerminalActive><UserCertInfo><DNStringAll>CN=a,O=b</DNStringAll><UserID>id</UserID>"
                       "<UserName>" + std::string(60, 'n') + "</UserName><DNCode>dn</DNCode><AlgoBytes>32</AlgoBytes>"
                       "<Versions>3</Versions><DisName>d</DisName><IssuerDisName>CA</IssuerDisName><CertSerial>01</CertSerial>"
                       "<EMail>e@x</EMail><Org>O</Org><OrgUnit>OU</OrgUnit><City>C</City><State>S</State><Descption>ds</Descption>"
                       "<UniqueId>u</UniqueId><beginTime>2026-01-01 00:00:00</beginTime><endTime>2027-01-01 00:00:00</endTime>"
                       "</UserCertInfo></AuthTerminalActive>",
                       &cert));
    EXPECT_EQ(3, cert.nVersion);
    // Of the 60 characters sent, 40 are kept, followed by the NUL.
    EXPECT_EQ(std::string(40, 'n'), cert.szUserName);
    EXPECT_STREQ("id", cert.szUserID);
    EXPECT_STREQ("CA", cert.szIssuerDisName);
    EXPECT_STREQ("ds", cert.szDescption);
    EXPECT_STREQ("2027-01-01 00:00:00", cert.szEndTime);
    EXPECT_STREQ("CN=a,O=b", cert.szDNStringAll);
    EXPECT_STREQ("u", cert.szUniqueId);

    static TAC_UASToken token;
    memset(&token, 0, sizeof(token));
    CActiveGetUASTokenCMDDeal tokenDeal;
    EXPECT_EQ(0, Parse(tokenDeal, 219, "<AuthTerminalActive><UASToken><Token>tk</Token><ExpireDate>2030</ExpireDate></UASToken></AuthTerminalActive>", &token));
    EXPECT_STREQ("tk", token.szToken);
    EXPECT_STREQ("2030", token.szExpireDate);

    struct StatusCase {
        const char* reply;
        int ret;
        int event;
    };
    // An unexpected first child counts as success without an event: the result is 0 and the preset
    // -9 stays. A root with no child at all is an error, -4.
    const StatusCase statuses[] = {
        {"<AuthTerminalActive><AuthEvent>17</AuthEvent></AuthTerminalActive>", 0, 17},
        {"<AuthTerminalActive><Other>17</Other></AuthTerminalActive>", 0, -9},
        {"<AuthTerminalActive></AuthTerminalActive>", -4, -9},
    };
    for (const StatusCase& c : statuses) {
        SCOPED_TRACE(c.reply);
        TAC_QuillgateStatus status = {-9};
        CActiveQueryStatusCMDHandler deal;
        EXPECT_EQ(c.ret, Parse(deal, 216, c.reply, &status));
        EXPECT_EQ(c.event, status.nAuthEvent);
    }

    // The list starts with two entries; a count of three afterwards shows they were cleared, since
    // appending would give five.
    std::list<_st_TAC_GateWayIP> ips(2);
    CActiveGetWebServiceAddrCMDHandler addrDeal;
    EXPECT_EQ(0, Parse(addrDeal, 218,
                       "<AuthTerminalActive><WebServiceList><IP>10.0.0.1</IP><Port>80</Port><IP>10.0.0.2</IP>"
                       "<IP>1234567890123456789</IP></WebServiceList></AuthTerminalActive>",
                       &ips));
    ASSERT_EQ(3u, ips.size());
    EXPECT_STREQ("10.0.0.1", ips.front().szIp);
    // 19 digits are cut to 15, the length of the longest dotted IPv4 address, such as
    // 255.255.255.255.
    EXPECT_STREQ("123456789012345", ips.back().szIp);
    // The list is cleared before the reply is read, so a refused reply leaves it empty and the
    // three earlier addresses do not remain.
    EXPECT_EQ(-5, Parse(addrDeal, 218, "<AuthTerminalActive><UserInfo/></AuthTerminalActive>", &ips));
    EXPECT_TRUE(ips.empty());
}

// Checks the signature reader, which accepts any root name, and the single sign-on reader with its
// two-part output.
TEST(TacCommands, SignatureAndSingleSignOnReplies)
{
    static TAC_SignValAndToken sign;
    // Filled with x so that the NUL after the text must come from ParseData, which zeroes the
    // field before copying.
    memset(&sign, 'x', sizeof(sign));
    CActiveGetSignAndTokenCMDDeal deal;
    // Read from the root's first child whatever the root's name.
    EXPECT_EQ(0, Parse(deal, 210, "<Anything><SignValAndToken>sig.tok</SignValAndToken></Anything>", &sign));
    EXPECT_STREQ("sig.tok", sign.szSignValAndToken);
    EXPECT_EQ(-4, Parse(deal, 210, "<Anything/>", &sign));

    // The output is one plain buffer: the user id at the start and the password at
    // TAC_SSO_USERID_SIZE, each ending in its own NUL.
    char out[TAC_SSO_OUTPUT_SIZE];
    memset(out, 0, sizeof(out));
    CActiveGetSSOCMDDeal sso;
    std::string pwd(400, 'p');
    EXPECT_EQ(0, Parse(sso, 204, "<AuthTerminalActive><SSOUserInfo><UserID>bob</UserID><UserPWD>" + pwd +
                                     "</UserPWD></SSOUserInfo></AuthTerminalActive>", out));
    EXPECT_STREQ("bob", out);
    // The password is cut to its part of the buffer, less one byte for the NUL.
    EXPECT_EQ(std::string(TAC_SSO_PASSWORD_SIZE - 1, 'p'), out + TAC_SSO_USERID_SIZE);
}

// Checks how the error text is taken from XML and from JSON replies, including the cut at the
// buffer size.
TEST(TacCommands, ErrorTextReaders)
{
    CActiveCommandDispense d;
    struct XmlCase {
        std::string body;
        int ret;
        std::string text;
    };
    // A reply that cannot be read must leave the earlier text in place, hence "before" in the
    // failing cases. 3000 characters are cut to 1023 plus the NUL.
    const XmlCase xml[] = {
        {"<AuthTerminalActive><ErrorInfo>未登录</ErrorInfo></AuthTerminalActive>", 0, "未登录"},
        {"<AuthTerminalActive><ErrorInfo>" + std::string(3000, 'e') + "</ErrorInfo></AuthTerminalActive>", 0,
         std::string(1023, 'e')},
        {"{}", -1, "before"},
        {"<AuthTerminalUI><ErrorInfo>x</ErrorInfo></AuthTerminalUI>", -3, "before"},
        {"<AuthTerminalActive/>", -4, "before"},
    };
    for (const XmlCase& c : xml) {
        SCOPED_TRACE(c.body.substr(0, 60));
        // The 16 extra zero bytes make an overrun visible: the byte at kTacErrorTextSize must
        // still be zero after the 3000-character case.
        char text[kTacErrorTextSize + 16];
        memset(text, 0, sizeof(text));
        strcpy(text, "before");
        EXPECT_EQ(c.ret, d.ParseErrorInfo(reinterpret_cast<const unsigned char*>(c.body.c_str()), static_cast<int>(c.body.size()), text));
        EXPECT_EQ(c.text, text);
        EXPECT_EQ('\0', text[kTacErrorTextSize]);  // nothing past the buffer
    }
    struct JsonCase {
        std::string body;
        std::string text;
    };
    // The key is matched without regard to case. Unlike the XML reader, a missing key or text that
    // is not JSON returns 0 and empties the buffer, so "before" must not survive.
    const JsonCase json[] = {
        {R"({"errInfo": "bad pin", "errCode": -312})", "bad pin"},
        {R"({"ERRINFO": "upper"})", "upper"},
        {R"({"errCode": -1})", ""},
        {"not json", ""},
        {"{\"errinfo\": \"" + std::string(2000, 'j') + "\"}", std::string(1023, 'j')},
    };
    for (const JsonCase& c : json) {
        SCOPED_TRACE(c.body.substr(0, 60));
        char text[kTacErrorTextSize] = "before";
        EXPECT_EQ(0, d.ParseErrorInfoJson(reinterpret_cast<const unsigned char*>(c.body.c_str()), static_cast<int>(c.body.size()), text));
        EXPECT_EQ(c.text, text);
    }
    EXPECT_EQ(-1, d.ParseErrorInfoJson(nullptr, 0, nullptr));
}

// Checks that failures before sending leave status alone or report the step that failed, with the
// command number in the text.
TEST(TacCommands, UnknownCodeMakesNoConnection)
{
    CActiveCommandDispense d;
    int status = 12345;
    char text[kTacErrorTextSize] = {0};
    // No command class exists for code 7, so the call ends with -1 and status keeps its marker
    // value 12345.
    EXPECT_EQ(-1, d.CommandDeal(7, nullptr, &status, text, nullptr));
    EXPECT_STREQ("make pCMDDealBase failed,cmd=7", text);
    EXPECT_EQ(12345, status);
    // Code 4 is the login: its ConstructData refuses the null record, which the dispatcher reports
    // as -2.
    EXPECT_EQ(-2, d.CommandDeal(4, nullptr, &status, text, nullptr));
    EXPECT_STREQ("CommandDeal ConstructData failed,cmd=4", text);
}

// Checks which token files are accepted by their mode and content, and how links and missing files
// are treated.
TEST(TacCommands, TokenFileMustBeRootOwnedAndHoldAGuid)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/tac-token-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/token";
    struct TokenCase {
        std::string text;
        int mode;
        bool accepted;
    };
    // The good token passes with or without a trailing newline. The bad ones differ from it in one
    // respect each: write permission for group or others, letter case, a missing last character,
    // an X in place of a dash, or no text.
    const TokenCase cases[] = {
        {std::string(kTestToken) + "\n", 0644, true},
        {kTestToken, 0600, true},
        {std::string(kTestToken) + "\n", 0666, false},  // writable by anyone
        {std::string(kTestToken) + "\n", 0664, false},
        {"3f2a9c41-7b0d-4e8a-9d21-6c5b0a7e19f4", 0644, false},  // lower case
        {"3F2A9C41-7B0D-4E8A-9D21-6C5B0A7E19F", 0644, false},
        {"3F2A9C41X7B0D-4E8A-9D21-6C5B0A7E19F4", 0644, false},
        {"", 0644, false},
    };
    for (const TokenCase& c : cases) {
        // The mode is printed in decimal, so 0644 appears as 420 in a failure message and 0666 as
        // 438.
        SCOPED_TRACE(c.text + " " + std::to_string(c.mode));
        ASSERT_TRUE(WriteTextFile(path, c.text, c.mode));
        EXPECT_EQ(c.accepted, !TacReadAppToken(path.c_str()).empty());
    }
    // A link is not followed; a missing file accepts nothing.
    std::string link = std::string(dir) + "/link";
    // The last case left the file empty. It gets a good token again so that the link itself is the
    // only reason for the refusal below; the direct read then confirms the file is good.
    ASSERT_TRUE(WriteTextFile(path, kTestToken, 0644));
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    EXPECT_EQ("", TacReadAppToken(link.c_str()));
    EXPECT_EQ(kTestToken, TacReadAppToken(path.c_str()));
    EXPECT_EQ("", TacReadAppToken((std::string(dir) + "/none").c_str()));
    // The path is kept beyond this call, so it is set to nullptr below, before the directory it
    // names is removed.
    TacSetAppTokenPath((std::string(dir) + "/none").c_str());
    EXPECT_FALSE(TacIsAppToken(kTestToken));
    TacSetAppTokenPath(nullptr);
    EXPECT_EQ(0, system(("rm -rf " + std::string(dir)).c_str()));
}

// Checks the conversion result, and that a failure returns 0 with an empty output.
TEST(TacCommands, Utf8ToUnicode)
{
    char in[] = "a中";
    char out[32];
    // Only the mark and the letter a are compared, four bytes in either byte order. The first
    // literal is split after \xfe because a following a would be read as another hex digit.
    ASSERT_EQ(1, UTF8toStr(in, out, sizeof(out)));
    // iconv's "UNICODE" begins with a byte-order mark.
    EXPECT_TRUE(memcmp(out, "\xff\xfe" "a\0", 4) == 0 || memcmp(out, "\xfe\xff\0a", 4) == 0);
    // The byte 0xff cannot occur in UTF-8, so the conversion must fail and also empty the buffer
    // that still holds the previous result.
    char bad[] = "\xff\xfe";
    EXPECT_EQ(0, UTF8toStr(bad, out, sizeof(out)));
    EXPECT_EQ('\0', out[0]);
    // Two bytes cannot hold even the mark and the first letter, which take four.
    char tiny[2];
    EXPECT_EQ(0, UTF8toStr(in, tiny, sizeof(tiny)));
    EXPECT_EQ('\0', tiny[0]);
}

}  // namespace
}  // namespace tactest
