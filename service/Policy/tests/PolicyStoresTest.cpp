// The system-configuration and virtual-interface documents and stores:
// what a document changes, what it must leave alone, and that a received
// hash is kept only with a body its store accepted.
#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <Base64.h>

#include "AuthClientService.h"
#include "AuthTestKit.h"
#include "AutoAuthTrigger.h"
#include "PolicyDocFile.h"
#include "BaseConfigStorage.h"
#include "PolicyDownloaders.h"
#include "SSLSessionFixture.h"
#include "ConfigFile.h"
#include "Runtime/ConfigWiring.h"
#include "MessagePolicy.h"
#include "Policy/tests/PolicyTestKit.h"
#include "QGConfig.h"
#include "SysCfgPolicy.h"
#include "TerminalSecCheckPolicy.h"
#include "VNICCfgPolicy.h"

namespace {

using ssltest::SSLAuthServerTest;

// Drives the policy stores with small documents and checks both the return code and what each
// store holds afterwards. The plain tests call the parsers and stores directly; those on the
// PolicyStoresTest fixture run downloads against a scripted SSL gateway or use sessions as keys of
// per-gateway lists. The stores are process-wide singletons, so state passes from one table row to
// the next and can outlive a test. Row order therefore matters, and hashes and addresses are reset
// around the tests. The round trips through files need the mount sandbox because they write under
// the installation's configuration paths.
TEST(PolicyStoresDocs, VirtualInterfaceDocuments)
{
    // One character over the limit: the table expects 23 characters to fit and 24 to be refused,
    // as the terminating null needs the last byte of the field.
    const std::string long24(24, '1');
    struct Case {
        const char* name;
        std::string doc;
        int ret;
        const char* ip;  // the record afterwards (it starts as 10.0.0.9, MTU 1300)
        // A document that is accepted without a usable mtu ends at 1500, not at the starting 1300;
        // a refused one leaves 1300.
        int mtu;
    } cases[] = {
        {"two elements, the second only mtu", R"(<V><VNIC ip="10.1.0.2" mask="255.0.0.0"/><VNIC mtu="1280"/></V>)", 0,
         "10.1.0.2", 1280},
        {"no mtu", R"(<V><VNIC ip="10.1.0.3"/></V>)", 0, "10.1.0.3", 1500},
        {"mtu 0", R"(<V><VNIC ip="10.1.0.4" mtu="0"/></V>)", 0, "10.1.0.4", 1500},
        {"empty root", "<V/>", 0, "", 1500},
        {"address of 23 bytes fits", "<V><VNIC ip=\"" + std::string(23, '2') + "\"/></V>", 0,
         "22222222222222222222222", 1500},
        {"address of 24 bytes refused", "<V><VNIC ip=\"" + long24 + "\"/></V>", -5, "10.0.0.9", 1300},
        {"DNS of 24 bytes refused", "<V><VNIC ip=\"10.1.0.5\" DNS=\"" + long24 + "\"/></V>", -5, "10.0.0.9", 1300},
        {"not XML", "<V", -2, "10.0.0.9", 1300},
    };
    // Each row gets a new record preset to values that no accepted row ends with, so a refusal
    // that had already copied something would show. The DNS row tests this best: its ip is valid,
    // yet the record must keep the old address because a later attribute fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualNetInterfaceCardInfo vnic;
        snprintf(vnic.Ip, sizeof(vnic.Ip), "10.0.0.9");
        vnic.nMTU = 1300;
        EXPECT_EQ(ParseVnicDocument(c.doc.data(), (int)c.doc.size(), &vnic), c.ret);
        EXPECT_STREQ(vnic.Ip, c.ip);
        EXPECT_EQ(vnic.nMTU, c.mtu);
    }
}

TEST(PolicyStoresDocs, AdministratorsHaveOnlyTheirOwnContact)
{
    // The second administrator has no contact on purpose: a parser that reused one record for both
    // elements would give b the contact of a.
    std::string doc = R"(<P><SystemCfg><Administrators><Administrator name="a" contact="a@x"/>)"
                      R"(<Administrator name="b"/></Administrators></SystemCfg></P>)";
    EXPECT_EQ(CSysCfgPolicy::Instance()->Update(doc.data(), (int)doc.size(), false), 0);
    std::vector<AdminInfo> admins = CSysCfgPolicy::Instance()->GetAdmins();
    // A wrong count has to stop the test here, since the lines below index both entries.
    ASSERT_EQ(admins.size(), 2u);
    EXPECT_EQ(admins[0].szContact, "a@x");
    EXPECT_EQ(admins[1].szName, "b");
    EXPECT_EQ(admins[1].szContact, "");
}

TEST(PolicyStoresDocs, MessageLinksAndDates)
{
    // The longest address made a link, and one character more, kept as text.
    const std::string longest = "https://" + std::string(247, 'a');
    // The 8 characters of the scheme and 247 more make 255; this text has 256. It is then not an
    // error but plain text, and the ### markers stay in the output.
    const std::string over = longest + "a";
    // The rows expect a link only where the marked text is closed by a second ### and begins with
    // http or https; otherwise the markers are kept. Escaping applies inside the link too, in the
    // address and in the label, so the quote in the onmouseover row cannot end the attribute.
    struct Case {
        std::string text;
        std::string html;
    } cases[] = {
        {"###" + longest + "###", "<a href=\"" + longest + "\">" + longest + "</a>"},
        {"###" + over + "###", "###" + over + "###"},
        {"see ###https://a.test/x?y=1&z=2### now",
         "see <a href=\"https://a.test/x?y=1&amp;z=2\">https://a.test/x?y=1&amp;z=2</a> now"},
        {"###http://b/### and ###http://c/###",
         "<a href=\"http://b/\">http://b/</a> and <a href=\"http://c/\">http://c/</a>"},
        {"only ###http://open", "only ###http://open"},
        {"###javascript:alert(1)###", "###javascript:alert(1)###"},
        {"<b>bold</b> & ###https://q/\"onmouseover=x###",
         "&lt;b&gt;bold&lt;/b&gt; &amp; <a href=\"https://q/&quot;onmouseover=x\">https://q/&quot;onmouseover=x</a>"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CMessagePolicy::ParseMsgBuf(c.text), c.html) << c.text;

    // Years far in the past and far ahead keep the results independent of the day the test runs.
    // An empty text gives 1 like a future date, whereas 3000 has no dashes and gives 0 although it
    // would lie ahead as a year.
    struct DateCase {
        const char* text;
        int ret;
    } dates[] = {{"", 1},          {"2000-01-01 00:00:00", 0}, {"2999-12-31 23:59:59", 1}, {"20000101", 0},
                 {"2999-01-01", 1}, {"1999-12-31 23:59", 0},   {"3000", 0}};
    for (const DateCase& d : dates) EXPECT_EQ(CMessagePolicy::DateCompare(d.text), d.ret) << d.text;
}

// A time text splits at its dashes, then its blank, then its colons; the
// caller's room bounds what is taken.
TEST(PolicyStoresDocs, MessageTimesSplitIntoTheirNumbers)
{
    // A return of 1 says that there was text, not that numbers were found: the row without dashes
    // returns 1 with none stored. A part without digits becomes 0, and the 20-digit year stops at
    // INT_MAX instead of wrapping.
    struct Case {
        const char* text;
        int room;
        int ret;
        std::vector<int> numbers;
    } cases[] = {
        {"2024-05-01 08:30:07", 6, 1, {2024, 5, 1, 8, 30, 7}},
        {"2024-05-01", 6, 1, {2024, 5, 1}},
        {"2024-05-01 08:30", 6, 1, {2024, 5, 1, 8, 30}},
        {"2024-05-01 08:30:07", 3, 1, {2024, 5, 1}},
        {"2024-5-1 8:3:7", 6, 1, {2024, 5, 1, 8, 3, 7}},
        {"2024-xx-01 08:30:07", 6, 1, {2024, 0, 1, 8, 30, 7}},
        {"2024-05-01 08:30:07:99:98", 6, 1, {2024, 5, 1, 8, 30, 7}},
        {"99999999999999999999-01-01", 6, 1, {INT_MAX, 1, 1}},
        {"20240501 083007", 6, 1, {}},
        {"", 6, 0, {}},
        {nullptr, 6, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // Eight slots for a room of at most six leave sentinels behind it. The row ending in
        // :99:98 holds eight numbers, so a parser that ignored the room would overwrite slot 6 and
        // still stay inside the array.
        int numbers[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        // Goes in as the room and comes back as the count of numbers stored: with room 3 a full
        // date and time yields 2024, 5 and 1.
        int count = c.room;
        EXPECT_EQ(CMessagePolicy::ParseDate(c.text, numbers, &count), c.ret);
        EXPECT_EQ(std::vector<int>(numbers, numbers + count), c.numbers);
        EXPECT_EQ(numbers[c.room], -1) << "written past the room given";
    }
}

// The hashes go to policyhash.xml when a download stores them and come
// back from it at the next start.
TEST(PolicyStoresDocs, HashesThroughThePolicyHashFile)
{
    // The configuration folder of the installation, as the other stores'
    // tests make it: this one may run first.
    QG_REQUIRE_MOUNT_SANDBOX();
    // The folder may exist already, so the result is not checked.
    mkdir(GetCfgDirPath(), 0755);
    InstallConfigHooks();
    // The setter and getter wrappers let three unrelated singletons go through one check. attr is
    // the attribute under which the store's hash stands in policyhash.xml.
    struct Store {
        const char* attr;
        std::function<void(const unsigned char*, bool)> set;
        std::function<std::string()> get;
    } stores[] = {
        {"VNICCfgHash", [](const unsigned char* h, bool save) { CVNICCfgPolicy::Instance()->SetHash(h, save); },
         [] { return CVNICCfgPolicy::Instance()->GetHashText(); }},
        {"SystemCfgHash", [](const unsigned char* h, bool save) { CSysCfgPolicy::Instance()->SetHash(h, save); },
         [] { return CSysCfgPolicy::Instance()->GetHashText(); }},
        {"MessageHash", [](const unsigned char* h, bool save) { CMessagePolicy::Instance()->SetHash(h, save); },
         [] { return CMessagePolicy::Instance()->GetHashText(); }},
    };
    // The hash fills all 31 bytes and has no terminating null, so its end cannot be found by
    // looking for one.
    unsigned char hash[31], zero[31] = {0};
    for (Store& st : stores) {
        SCOPED_TRACE(st.attr);
        // Each store gets its own fill letter, V, S or M, so a hash written under another store's
        // attribute would be noticed.
        memset(hash, st.attr[0], sizeof(hash));
        st.set(hash, true);
        std::string file = policytest::Decipher(std::string(GetCfgDirPath()) + "policyhash.xml");
        // Both quotes are part of the search, which proves the length as well: exactly 31 letters,
        // none cut off and none added.
        EXPECT_NE(file.find(std::string(st.attr) + "=\"" + std::string(31, st.attr[0]) + "\""), std::string::npos) << file;
        // Changes the value in memory only. The file still has the letters, so the text expected
        // after the reload can come from nowhere else.
        st.set(zero, false);
        ASSERT_EQ(CConfigFile::Instance()->LoadHashXml(), 0);
        EXPECT_EQ(st.get(), std::string(31, st.attr[0]));
        // This time the file is overwritten too, so the test hash does not come back when a later
        // test loads policyhash.xml.
        st.set(zero, true);
    }
}

// Each user's "shown" flag of the gateway message: marked for the user of
// the current SSL session, written enciphered to usermsginfo.xml, read back
// (added to what is held), and cleared by a new message document.
TEST(PolicyStoresDocs, MessageShownFlagsPerUser)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    mkdir("/opt/velmar/etc", 0755);
    CMessagePolicy* store = CMessagePolicy::Instance();
    const std::string path = policyfile::CachePath("usermsginfo.xml");
    authtest::FakeSession session(authtest::AddGateway("msg-gw", 1, {"127.0.0.1:1"}));
    // The flag calls take no user; they work for the user name of the default server's session.
    // That session is a local object, so it has to be withdrawn with ClearDefaultServer before it
    // goes out of scope.
    CAuthClientService::Instance()->SetDefaultServer(&session);
    // Asking about a user switches the session to that user and leaves it there, which is why each
    // step that marks someone sets the name again first.
    auto shownTo = [&](const std::string& user) {
        session.setUserName(user.c_str());
        return store->IsShown();
    };
    // The steps run in order on one store and build on each other: the flag of alice from the
    // second step must still be there once bob is added.
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> file;  // the file's items, "name:flag"
        bool aliceShown, bobShown;
    } steps[] = {
        {"a new message", [&] { ASSERT_EQ(store->Update("<M/>", 4, true), 0); }, {}, false, false},
        {"alice saw it", [&] { session.setUserName("alice"); store->ModifyShowFlag(); }, {"alice:1"}, true, false},
        {"bob too", [&] { session.setUserName("bob"); store->ModifyShowFlag(); }, {"alice:1", "bob:1"}, true, true},
        {"alice again", [&] { session.setUserName("alice"); store->ModifyShowFlag(); }, {"alice:1", "bob:1"}, true,
         true},
        {"the next message", [&] { ASSERT_EQ(store->Update("<M/>", 4, true), 0); }, {}, false, false},
        {"read back after bob saw it", [&] {
             session.setUserName("bob");
             store->ModifyShowFlag();
             // As a new process finds it: the file, nothing held.
             std::ifstream in(path, std::ios::binary);
             // The enciphered bytes are kept as they are and written back after the clearing, so
             // the load reads exactly what the store had saved.
             std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             store->UserMsgListClear();
             EXPECT_FALSE(shownTo("bob"));
             // The temporary stream is destroyed at the end of this statement, which flushes and
             // closes the file before the load opens it.
             std::ofstream(path, std::ios::binary) << saved;
             EXPECT_EQ(store->LoadUserMsgList(), 0);
         }, {"bob:1"}, false, true},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        // An ASSERT inside a step returns from its lambda only, so the checks below still run
        // after a failed step.
        st.act();
        std::string file = policytest::Decipher(path);
        std::vector<std::string> items;
        // Picks the items out of the deciphered text by hand. Searching again from p + 1 moves
        // past the current tag, and the loop ends when no further item is found.
        for (size_t p = file.find("<Item"); p != std::string::npos; p = file.find("<Item", p + 1)) {
            size_t flag = file.find("flag=\"", p), text = file.find('>', p), end = file.find("</Item>", p);
            // Decoded text is shorter than its Base64 form, so the encoded length is room enough
            // for the name. The substring starts after the bracket that closes the opening tag and
            // stops just before the end tag.
            std::string encoded = file.substr(text + 1, end - text - 1), name(encoded.size(), '\0');
            // The line break that ends the Base64 text, as the file escapes it.
            for (size_t cr = encoded.find("&#13;"); cr != std::string::npos; cr = encoded.find("&#13;"))
                encoded.erase(cr, 5);
            int n = 0;
            // The extra byte of room is the null slot that std::string keeps behind its
            // characters. n receives the decoded length, by which the next line cuts off the
            // unused rest of the buffer.
            DecodeBase64(encoded.data(), (int)encoded.size(), &name[0], (int)name.size() + 1, &n);
            // flag + 6 steps over the name, the equals sign and the opening quote to the single
            // digit, so an item of bob becomes bob:1.
            items.push_back(name.substr(0, (size_t)n) + ":" + file.substr(flag + 6, 1));
        }
        // The comparison covers the order too: marking alice a second time neither moves her item
        // behind bob's nor adds another.
        EXPECT_EQ(items, st.file) << file;
        EXPECT_EQ(shownTo("alice"), st.aliceShown);
        EXPECT_EQ(shownTo("bob"), st.bobShown);
    }
    CAuthClientService::Instance()->ClearDefaultServer(&session);
    authtest::ResetGateways();
}

// Gives the tests on an SSL gateway session a known starting point in the singletons they share
// with other tests: a zeroed system-configuration hash and a fixed upgrade address.
class PolicyStoresTest : public SSLAuthServerTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up before the changes made here and torn down after they are
        // undone, so they stay inside its lifetime.
        SSLAuthServerTest::SetUp();
        CAutoAuthTrigger::Instance()->WakeThread(1);
        static const unsigned char kNone[POLICY_HASH_LEN] = {0};
        // In memory only; a hash left by an earlier test would otherwise still be held when the
        // first row runs.
        CSysCfgPolicy::Instance()->SetHash(kNone, false);
        // No row expects this value, so the first download has to replace it to pass.
        CBaseConfigStorage::Instance()->SetUpgradeUrl("https://configured/upgrade");
    }
    void TearDown() override
    {
        CBaseConfigStorage::Instance()->SetUpgradeUrl("");
        CAutoAuthTrigger::Instance()->CancelReAuth();
        CAutoAuthTrigger::Instance()->WakeThread(2);
        SSLAuthServerTest::TearDown();
    }
};

TEST_F(PolicyStoresTest, SystemConfigurationDownloads)
{
    // With the 8 characters of the scheme this makes 258, over the limit of 255; the next string,
    // 8 plus 247, meets the limit exactly.
    const std::string longUrl = "https://" + std::string(250, 'u');
    const std::string longestUrl = "https://" + std::string(247, 'u');
    // Each row starts from what the rows before it left, so the portal of the first row must
    // survive all the others. A return of 0 does not mean that the document was taken: the row
    // with the refused body returns 0 as well, and only the unchanged hash s3 shows the refusal. A
    // body cut short returns -6.
    struct Case {
        const char* name;
        std::string entry;
        int ret;
        const char* hash;  // the store's hash afterwards
        // An address that is too long is dropped alone: the rest of the document counts as
        // accepted and its hash s3 is stored, while the earlier address stays.
        std::string upgrade;
        const char* portal;
    } cases[] = {
        {"accepted",
         R"({"hash": "s1", "syscfg": {"system_cfgs": [{"portal": "https://p1/", "upgrade": "https://up/1"}]}})", 0,
         "s1", "https://up/1", "https://p1/"},
        {"without Upgrade the address stays", R"({"hash": "s2", "syscfg": {"system_cfgs": [{"download_port": 8080}]}})",
         0, "s2", "https://up/1", "https://p1/"},
        {"upgrade address over 255 bytes refused",
         R"({"hash": "s3", "syscfg": {"system_cfgs": [{"upgrade": ")" + longUrl + R"("}]}})", 0, "s3", "https://up/1",
         "https://p1/"},
        {"body cut short keeps the old hash", R"({"hash": "s4", "length": 200, "body": "<P>", "close": true})", -6,
         "s3", "https://up/1", "https://p1/"},
        {"body the store refuses keeps the old hash", R"({"hash": "s5", "body": "not xml"})", 0, "s3", "https://up/1",
         "https://p1/"},
        {"upgrade address of 255 bytes taken",
         R"({"hash": "s6", "syscfg": {"system_cfgs": [{"upgrade": ")" + longestUrl + R"("}]}})", 0, "s6", longestUrl,
         "https://p1/"},
    };
    // Joins the rows' entries into one JSON list, so the gateway's answers and the expectations
    // come from the same table and stay in step.
    Start(R"({"2": {"policies": {"7": [)" + [&] {
        std::string list;
        for (const Case& c : cases) list += (list.empty() ? "" : ",") + c.entry;
        return list;
    }() + "]}}}");
    // One downloader serves every row, so whatever it keeps between requests is carried along like
    // the contents of the stores.
    CGetSysCfgPolicy sys(m_session);
    sys.SetPolicyType(CPolicyCMD::GET_SYS_CFG);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrustCa();
        EXPECT_EQ(sys.GetPolicyInfo(), c.ret);
        // A hash kept for a refused body would let the gateway answer the next request with
        // unchanged, and the client would go on without that document.
        EXPECT_EQ(CSysCfgPolicy::Instance()->GetHashText(), c.hash);
        EXPECT_EQ(CBaseConfigStorage::Instance()->GetUpgradeUrl(), c.upgrade);
        EXPECT_EQ(sys.GetMainPageUrl(), c.portal);
    }
}

// After a restart the gateway's security-check hash comes back from
// policyhash.xml but its lists do not: the download asks for the whole
// document rather than hear "unchanged" and run without lists.
TEST_F(PolicyStoresTest, SecurityCheckHashWithoutItsListsIsNotSent)
{
    Start(R"({"2": {"policies": {"8": {"hash": "sec-held", "sec_check": {"processes": {"blacklist": ["miner"]}}}}}})");
    // A gateway this process has not downloaded from yet, at the same address.
    // The store keeps each gateway's lists for the life of the process, so
    // a repeat of this test in the same process needs a gateway id of its own.
    static int s_runs = 0;
    const std::string id = "sec-fresh-" + std::to_string(++s_runs);
    IAuthServer* fresh =
        new SSLAuthServer(authtest::AddGateway(id, 1, {m_gw.Host() + ":" + std::to_string(m_gw.Port())}));
    // Only the hash is set, and only in memory, which gives the state after a restart: a hash held
    // and no lists.
    CTerminalSecCheckPolicy::Instance()->SetHash(fresh, "sec-held", false);
    // Both rows make the same download; the difference is what the first one leaves behind. Its
    // lists are held by the time of the second, so the hash may then be sent.
    struct Case {
        const char* name;
        bool sentHash;
    } cases[] = {{"hash without lists", false}, {"lists held", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new downloader for each row, so the changed request must come from what is stored for
        // the gateway and not from the downloader.
        CGetTerminalSecCheckPolicy probe(fresh);
        probe.SetPolicyType(CPolicyCMD::GET_TERMINAL_SEC_CHECK_CFG);
        TrustCa();
        EXPECT_EQ(probe.GetPolicyInfo(), 0);
        // Holds in both rows: with or without the hash in the request, the blacklist must be there
        // afterwards.
        EXPECT_EQ(CTerminalSecCheckPolicy::Instance()->GetInfo(fresh).stProcessesInfo.lstBlacklist,
                  (std::list<std::string>{"miner"}));
        std::string rec = Records();
        // The records still contain the first request when the second row runs, so the search goes
        // backwards to the newest one.
        size_t last = rec.rfind("\"kind\": \"policy_request\"");
        ASSERT_NE(last, std::string::npos);
        // The records show the hash bytes in hexadecimal, here those of sec-held. The closing
        // quote is left out of the search, so the field may be longer, and starting at last keeps
        // earlier requests out.
        EXPECT_EQ(rec.find("\"hash\": \"7365632d68656c64", last) != std::string::npos, c.sentHash);
    }
    fresh->Release();
}

// Passes documents straight to the store with a session as the key, so no download is involved. A
// new document replaces everything held for its gateway, which means that sections it lacks come
// out empty.
TEST_F(PolicyStoresTest, SecurityCheckListsArePerGatewayAndReplaced)
{
    Start("{}");
    // Serves only as a second key in the store; the test never connects to it, so its address need
    // not lead anywhere.
    IAuthServer* other = new SSLAuthServer(authtest::AddGateway("ssl2", 1, {"127.0.0.1:1"}));
    CTerminalSecCheckPolicy* store = CTerminalSecCheckPolicy::Instance();
    auto update = [&](IAuthServer* ps, const std::string& doc) {
        return store->Update(ps, doc.data(), (int)doc.size(), false);
    };
    const std::string processes = R"({"processes": {"whitelist": ["a", "b"]}})";
    ASSERT_EQ(update(m_session, processes), 0);
    EXPECT_EQ(store->GetInfo(m_session).stProcessesInfo.lstWhitelist, (std::list<std::string>{"a", "b"}));
    EXPECT_TRUE(store->GetInfo(m_session).lstOSInfo.empty());

    // The gateway's next document replaces its lists; the other gateway's stay.
    ASSERT_EQ(update(other, processes), 0);
    // The sections are uneven on purpose: an os entry without a major version, a registry entry
    // without values, and files given as a string. The wrong type leaves only the file list empty;
    // the update still returns 0 and the other sections are taken.
    ASSERT_EQ(update(m_session, R"({"os": [{"name": "L", "patch": ["p1", "p2"]}], "regedit": [{"path": "HK"}],
                                    "services": {"blacklist": ["s"]}, "files": "wrong type"})"),
              0);
    TERMINAL_SECCHECKINFO mine = store->GetInfo(m_session);
    EXPECT_TRUE(mine.stProcessesInfo.lstWhitelist.empty());
    ASSERT_EQ(mine.lstOSInfo.size(), 1u);
    EXPECT_EQ(mine.lstOSInfo.front().lstOsPatch, (std::list<std::string>{"p1", "p2"}));
    EXPECT_EQ(mine.lstOSInfo.front().strOSMajor, "");
    ASSERT_EQ(mine.lstRegeditInfo.size(), 1u);
    EXPECT_TRUE(mine.lstRegeditInfo.front().lstValue.empty());
    EXPECT_EQ(mine.stServicesInfo.lstBlacklist, (std::list<std::string>{"s"}));
    EXPECT_TRUE(mine.lstFileInfo.empty());
    EXPECT_EQ(store->GetInfo(other).stProcessesInfo.lstWhitelist.size(), 2u);

    // An object without sections is a valid document and empties the lists, unlike the null buffer
    // below, which is refused with an error.
    EXPECT_EQ(update(m_session, "{}"), 0);
    EXPECT_TRUE(store->GetInfo(m_session).lstOSInfo.empty());
    EXPECT_EQ(store->Update(m_session, nullptr, 0, false), V4_E_INNER_DATA_ERROR);

    std::string hash;
    // Hashes are kept per gateway and apart from the lists: this gateway holds lists and still has
    // no hash.
    EXPECT_FALSE(store->GetHash(other, &hash));
    store->SetHash(m_session, "h1", false);
    ASSERT_TRUE(store->GetHash(m_session, &hash));
    EXPECT_EQ(hash, "h1");
    EXPECT_FALSE(store->GetHash(other, &hash));
    other->Release();
}

}  // namespace
