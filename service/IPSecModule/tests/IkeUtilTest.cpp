// The module helpers and the notices' messages: text replacement, subnet
// records, file helpers, the local address, and the user messages and
// owners of status records.
#include "IkeUtil.h"

#include "IPSecAuthServer.h"
#include "IPSecTestKit.h"
#include "IkeMgr.h"
#include "v4_error.h"

#include <QGConfig.h>
#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The expected results need one left-to-right pass that goes on after the inserted text. In aXbX
// the first X becomes XX and the next search starts at b; searching the inserted text again would
// find X without end. An empty pattern, which would match everywhere, leaves the text as it is.
TEST(IkeUtilTest, ReplaceStr)
{
    struct Case {
        const char *text, *pattern, *replacement, *result;
    } cases[] = {
        {"aXbX", "X", "XX", "aXXbXX"},  // the replacement holds the pattern
        {"aaa", "a", "b", "bbb"},
        {"abc", "", "z", "abc"},
        {"abc", "d", "z", "abc"},
        {"ike.cfg.cfg", ".cfg", "", "ike"},
    };
    for (const Case& c : cases) {
        std::string s = c.text;
        EXPECT_EQ(c.result, IkeUtil::Inst()->ReplaceStr(s, c.pattern, c.replacement)) << c.text;
    }
}

// The mask comes from the prefix: 12 bits fill the first octet and the top four bits of the
// second, giving 255.240.0.0. The gateway comes from the source address with its last octet set to
// 1, whatever the prefix, and stays empty without a source. Text that lacks the address or the
// slash gives an empty record with prefix 0.
TEST(IkeUtilTest, CreateIkeNet)
{
    IkeUtil* u = IkeUtil::Inst();
    struct Case {
        std::string text;
        const char* source;
        const char *net, *mask, *gw;
        int prefix;
    } cases[] = {
        {"10.0.0.0/24", nullptr, "10.0.0.0", "255.255.255.0", "", 24},
        {"172.16.0.0/12", "10.5.6.77", "172.16.0.0", "255.240.0.0", "10.5.6.1", 12},
        {"/24", nullptr, "", "", "", 0},
        {"10.0.0.0", nullptr, "", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ike_subnet s = u->CreateIkeNet(c.text, c.source);
        EXPECT_EQ(c.net, s.net);
        EXPECT_EQ(c.mask, s.mask);
        EXPECT_EQ(c.gw, s.gw);
        EXPECT_EQ(c.prefix, s.prefix);
    }
}

TEST(IkeUtilTest, FileHelpers)
{
    IkeUtil* u = IkeUtil::Inst();
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/ikeutilXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string src = std::string(dir) + "/src", dst = std::string(dir) + "/dst";
    // The parent folder of the unwritable path does not exist, so creating the file fails even for
    // root, whom file permissions would not stop.
    std::string missing = std::string(dir) + "/none", unwritable = std::string(dir) + "/no/such";
    // Longer than one copy chunk, so that the copy takes several.
    std::string content(250000, '\0');
    // 13 is odd, so the bytes run through all 256 values, starting with zero. A helper that
    // treated the content as text would stop at the first byte.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
    ASSERT_EQ(0, u->WriteFile(src.c_str(), content.data(), static_cast<int>(content.size())));
    EXPECT_EQ(static_cast<int>(content.size()), u->GetFileSize(src.c_str()));
    EXPECT_EQ(0, u->FileExsit(src.c_str()));
    EXPECT_EQ(-1, u->FileExsit(missing.c_str()));
    EXPECT_EQ(-1, u->GetFileSize(missing.c_str()));
    EXPECT_EQ(0, u->CopyFile(src.c_str(), dst.c_str()));
    // ReadFile is given no capacity: len goes in as 0 and comes back as the byte count, so the
    // buffer must already be large enough for the file. The x filling shows bytes that were not
    // read.
    std::string copy(content.size(), 'x');
    int len = 0;
    EXPECT_EQ(0, u->ReadFile(dst.c_str(), &copy[0], &len));
    EXPECT_EQ(static_cast<int>(content.size()), len);
    EXPECT_EQ(content, copy);
    qg_testing::CLogCapture log;
    EXPECT_EQ(-1, u->CopyFile(missing.c_str(), dst.c_str()));
    EXPECT_TRUE(log.Contains("open fail [No such file or directory], src:" + missing, V4LOG_ERROR));
    EXPECT_EQ(-1, u->CopyFile(src.c_str(), unwritable.c_str()));
    EXPECT_EQ(-1, u->WriteFile(unwritable.c_str(), "x", 1));
    EXPECT_EQ(-1, u->ReadFile(missing.c_str(), &copy[0], &len));
    EXPECT_EQ(0, system(("rm -rf " + std::string(dir)).c_str()));
}

// Files of the configuration folder (the installation root is the test's
// own, in its mount namespace).
TEST(IkeUtilTest, ConfigurationFolderFiles)
{
    IkeUtil* u = IkeUtil::Inst();
    ASSERT_EQ(0, system((std::string("mkdir -p ") + GetCfgDirPath()).c_str()));
    // The folder path carries its own trailing slash; the file name is appended directly.
    EXPECT_EQ(std::string(GetCfgDirPath()) + "ike.cfg", u->GetLocPath("ike.cfg"));
    EXPECT_EQ(std::string(GetModuleDirPath()) + "tmp/x.log", u->GetTmpPath("x.log"));
    // The explicit length of 12 keeps the zero and the six characters after it in the string.
    // Reading gives back just the five before the zero, so these two helpers suit text, not binary
    // data.
    EXPECT_EQ(0, u->WriteLocFile("ikeutil-test.txt", std::string("first\0hidden", 12)));
    EXPECT_EQ("first", u->ReadLocFile("ikeutil-test.txt"));
    EXPECT_EQ(0, u->WriteLocFile("ikeutil-test.txt", "second"));
    EXPECT_EQ("second", u->ReadLocFile("ikeutil-test.txt"));
    EXPECT_EQ("", u->ReadLocFile("ikeutil-missing.txt"));
    EXPECT_EQ(-1, u->WriteLocFile("no/such/folder.txt", "x"));
    unlink(u->GetLocPath("ikeutil-test.txt").c_str());
    // A write the disk refuses (full) is a failure, not a file cut short.
    if (access("/dev/full", W_OK) == 0) {
        const std::string full = u->GetLocPath("ikeutil-full.txt");
        std::ofstream(full).close();  // the mount point
        // Writes to /dev/full fail with ENOSPC. A single byte can sit in a stream buffer until the
        // flush or close, so a writer that checks just the write call could miss the error.
        ASSERT_EQ(0, mount("/dev/full", full.c_str(), nullptr, MS_BIND, nullptr)) << errno;
        EXPECT_EQ(-1, u->WriteLocFile("ikeutil-full.txt", "x"));
        // The mount has to go first, because unlink refuses a file that is a mount point.
        umount2(full.c_str(), MNT_DETACH);
        unlink(full.c_str());
    }
}

TEST(IkeUtilTest, LocalAddressAndTexts)
{
    IkeUtil* u = IkeUtil::Inst();
    EXPECT_EQ("", u->GetLocIp(""));
    EXPECT_EQ("", u->GetLocIp(nullptr));
    EXPECT_EQ("127.0.0.1", u->GetLocIp("127.0.0.1"));
    u->SetErrInfo("%s", std::string(2000, 'e').c_str());
    // The 2000 characters are cut to 1023, which with the closing zero makes 1024 bytes.
    EXPECT_EQ(1023u, strlen(u->GetErrInfo()));
    _NetDataInfo_st_ flow{};
    flow.proto = 17;
    // Addresses and ports are in network byte order, and the text shows them converted. Port 4500
    // stored without htons would print as 37905 on a little-endian machine.
    flow.sip = inet_addr("10.0.0.1");
    flow.dip = inet_addr("10.0.0.2");
    flow.sport = htons(4500);
    flow.dport = htons(500);
    EXPECT_EQ("[10.0.0.1:4500-->10.0.0.2:500, proto:17]", NetDataText(flow));
}

// For errors the number picks the message and the library's text is left out, as the row for 63
// shows. Codes up to 17, negative ones included, fall back to the notice wording, and higher ones
// without their own message to the internal error. For events the text is appended to the fixed
// message, or stands alone where there is none.
TEST(IkeStateInfoTest, MessagesOfTheLibraryCodes)
{
    struct Case {
        int type, code;
        const char* text;
        const char* message;
    } cases[] = {
        {IKE_STATE_ERR, 19, nullptr, "解析IPSEC配置文件失败"},
        {IKE_STATE_ERR, 20, "x", "解析IPSEC配置文件失败"},
        {IKE_STATE_ERR, 47, nullptr, "消息重传已超过最大阈值,请检查终端网络连接是否正常"},
        {IKE_STATE_ERR, 48, nullptr, "消息重传已超过最大阈值,请检查终端网络连接是否正常"},
        {IKE_STATE_ERR, 37, nullptr, "数字签名失败"},
        {IKE_STATE_ERR, 69, nullptr, "数字签名失败"},
        {IKE_STATE_ERR, 1001, nullptr, "未找到匹配的策略"},
        {IKE_STATE_ERR, 63, "lib text", "IKE内部错误(errcode=63)"},
        {IKE_STATE_ERR, 5, nullptr, "IKE消息通知(eventcode=5)"},
        {IKE_STATE_ERR, 17, nullptr, "IKE消息通知(eventcode=17)"},  // the last notice code
        {IKE_STATE_ERR, 70, nullptr, "IKE内部错误(errcode=70)"},
        {IKE_STATE_ERR, -3, nullptr, "IKE消息通知(eventcode=-3)"},
        {IKE_STATE_EVENT, IPSEC_I_SP_ADD, nullptr, ""},
        {IKE_STATE_EVENT, IPSEC_I_SP_ADD, "t", "t"},
        {IKE_STATE_EVENT, IPSEC_I_SA_EMPTY, "!", "IPSec隧道策略已被清空!"},
        {IKE_STATE_EVENT, IPSEC_I_SA_COMPLETE, nullptr, "IPSec隧道策略创建成功"},
        {IKE_STATE_EVENT, IPSEC_I_SA_FAIL, nullptr, "IPSec隧道策略创建失败"},
    };
    for (const Case& c : cases) {
        _IkeStateInfo info(nullptr, c.type, c.code, c.text);
        EXPECT_EQ(c.message, info.tostring()) << c.code;
    }
    _IkeStateInfo probe;
    probe.iCode = 63;
    // The return value tells apart what the message alone does not: 63 gives -1, while 45 gives 0
    // and puts the library's text in the log.
    EXPECT_EQ(-1, GetIkeErrorStr(&probe, "t"));
    probe.iCode = 45;
    qg_testing::CLogCapture log;
    EXPECT_EQ(0, GetIkeErrorStr(&probe, "peer said no"));
    EXPECT_TRUE(log.Contains("IKE Message Notify [45]:peer said no!", V4LOG_ERROR));
    EXPECT_EQ(V4_E_PARAMETER_INVALID, GetIkeErrorStr(nullptr, "t"));
    EXPECT_EQ(V4_E_PARAMETER_INVALID, GetIkeEventStr(nullptr, "t"));
    EXPECT_STREQ("IKE_SV_SUSPEND", StrIKEState(IKE_SV_SUSPEND));
    EXPECT_STREQ("IKE_SV_UNINIT", StrIKEState(IKE_SV_UNINIT));
    // A number without a state name, negative ones too, still gives a printable string.
    EXPECT_STREQ("PROTOCOL_UNKNOWN", StrIKEState(6));
    EXPECT_STREQ("PROTOCOL_UNKNOWN", StrIKEState(-1));
}

// The library names its connection "[[address||...]]": the notice belongs
// to the IPSec session whose current address that is.
TEST(IkeStateInfoTest, OwnerFromTheConnectionName)
{
    // The address ends at the two bars. Without them the rest of the text is taken, so the result
    // need not be a valid address.
    struct Case {
        const char* text;
        const char* address;
    } cases[] = {
        {"[[10.1.1.1||192.168.0.0/16]] child deleted", "10.1.1.1"},
        {"[[10.1.1.1 rest", "10.1.1.1 rest"},
        {"no connection name", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.address, IkeMgr::FindSvridByLog(c.text)) << (c.text ? c.text : "null");
    IPSecAuthServer* ps = ipsectest::MakeSession("ipo", "10.1.1.1", 1);
    ASSERT_NE(nullptr, ps);
    // With a null owner passed in, the constructor looks for the session through the address in
    // the text.
    _IkeStateInfo named(nullptr, IKE_STATE_ERR, 49, cases[0].text);
    EXPECT_EQ(ps, named.pOwner);
    _IkeStateInfo other(nullptr, IKE_STATE_ERR, 49, "[[10.9.9.9||x]]");
    EXPECT_EQ(nullptr, other.pOwner);
    _IkeStateInfo unnamed(nullptr, IKE_STATE_ERR, 49, cases[2].text);
    EXPECT_EQ(nullptr, unnamed.pOwner);
    ipsectest::DropSessions({ps});
}

}  // namespace
