// XML helpers, the XML IPSec reader, the SSL and upstream-proxy settings and
// the policy hash list file.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <fcntl.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/TimeFactor.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <map>
#include <set>
#include <vector>
#include <string>

#include "ConfIPSecProvider.h"
#include "ConfigFile.h"
#include "ConfigSandbox.h"
#include "SSLConfigStorage.h"
#include "XmlHandlerFactory.h"

using namespace cfgtest;

namespace {

// Owns a parsed document for the span of a test. Nodes handed out by Root belong to the tree and
// are valid only while this object lives. XML_PARSE_NOBLANKS drops whitespace-only text nodes, so
// the line breaks inside the literals below don't turn up as extra children.
class XmlDoc {
public:
    explicit XmlDoc(const std::string& text)
        : m_doc(xmlReadMemory(text.data(), (int)text.size(), nullptr, nullptr, XML_PARSE_NOBLANKS))
    {
    }
    ~XmlDoc() { xmlFreeDoc(m_doc); }
    // Text that doesn't parse leaves m_doc null, and the caller then gets a null root instead of a
    // crash.
    xmlNodePtr Root() const { return m_doc != nullptr ? xmlDocGetRootElement(m_doc) : nullptr; }
    // Dumps with level 0 and format 0, so no indentation is added and tests can compare the whole
    // string exactly. The text is copied into s before the libxml buffer that holds it is freed.
    std::string Print(xmlNodePtr node) const
    {
        xmlBufferPtr buf = xmlBufferCreate();
        xmlNodeDump(buf, m_doc, node, 0, 0);
        std::string s = reinterpret_cast<const char*>(xmlBufferContent(buf));
        xmlBufferFree(buf);
        return s;
    }

private:
    xmlDocPtr m_doc;
};

CXmlHandlerFactory* X()
{
    return CXmlHandlerFactory::Instance();
}

class XmlConfigTest : public ConfigSandbox {};

}  // namespace

TEST_F(XmlConfigTest, PathWalkAndReads)
{
    // The tree has two a elements and, within the first, two b elements, so each path read also
    // shows that the first match is taken. The middle item has no name attribute, which matters
    // for the search by attribute further down.
    XmlDoc doc(R"(<r><a k="1"><b>15abc</b><b>99</b><c>x</c></a><a k="2"><b>7</b></a>
        <item name="n1"/><item/><item name="n2">t</item></r>)");
    xmlNodePtr root = doc.Root();
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(root, X()->GetXmlNode(root));
    EXPECT_EQ(nullptr, X()->GetXmlNode(nullptr, "a"));
    EXPECT_EQ(nullptr, X()->GetXmlNode(root, "a", "zz"));
    // A null name ends the path: later names are not used.
    EXPECT_EQ(X()->GetXmlNode(root, "a"), X()->GetXmlNode(root, "a", nullptr, "zz"));

    // p1 and p2 are the path below the root; a null p2 ends it after one step. def is returned
    // only when the path finds no node: "x" in c gives 0, not the default 120.
    struct IntCase {
        const char* p1;
        const char* p2;
        int def;
        int expected;
    };
    const IntCase ints[] = {
        {"a", "b", 120, 15},   // leading digits; the first of two children
        {"a", "c", 120, 0},    // no digits
        {"a", "d", 120, 120},  // no such child
        {"x", nullptr, -3, -3},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(std::string(c.p1) + "/" + (c.p2 ? c.p2 : ""));
        EXPECT_EQ(c.expected, X()->GetNodeContentInt(root, c.def, c.p1, c.p2));
    }
    EXPECT_EQ(1, X()->GetNodePropInt(root, 0, "k", "a"));
    EXPECT_EQ(5, X()->GetNodePropInt(root, 5, "nope", "a"));
    EXPECT_EQ(1, X()->HasNodeProp(root, "k", "a"));
    EXPECT_EQ(0, X()->HasNodeProp(nullptr, "k", "a"));

    char small[4];
    // The two failures have different codes, -1 for a null start node and -2 for a missing
    // attribute, but both still fill the buffer with the default.
    EXPECT_EQ(-1, X()->GetNodePropStr(nullptr, small, "df", "k"));
    EXPECT_STREQ("df", small);
    EXPECT_EQ(-2, X()->GetNodePropStr(root, small, "df", "nope", "a"));
    EXPECT_STREQ("df", small);
    // Values longer than the field are cut, never copied past it.
    EXPECT_EQ(0, X()->GetNodeContentStr(root, small, "", "a", "b"));
    // Four bytes hold three characters and the terminator, so "15abc" is read as "15a".
    EXPECT_STREQ("15a", small);
    // Starts with no terminator, so the string comparison below holds only if the call writes one
    // itself. The default is cut to the buffer too: three bytes leave "lo" of "long default".
    char exact[3] = {'z', 'z', 'z'};
    EXPECT_EQ(-1, X()->GetNodeContentStr(root, exact, "long default", "q"));
    EXPECT_STREQ("lo", exact);

    EXPECT_STREQ("t", (const char*)X()->GetChildNodebyProp(root, "item", "name", "n2")->children->content);
    // An empty value matches nothing, not even the item that lacks the attribute.
    EXPECT_EQ(nullptr, X()->GetChildNodebyProp(root, "item", "name", ""));
    EXPECT_EQ(nullptr, X()->GetChildNodebyProp(root, "item", "name", "n3"));
    EXPECT_EQ(nullptr, X()->GetChildNodebyName(root, ""));
}

TEST_F(XmlConfigTest, Writes)
{
    XmlDoc doc("<r><a k=\"old\"/></r>");
    xmlNodePtr root = doc.Root();
    EXPECT_EQ(0, X()->SetNodePropStr(root, "new", "k", "a"));
    EXPECT_EQ(0, X()->SetNodePropInt(root, 42, "n", "a"));
    // Content is passed as plain text and escaped by the setter. The dump shows the entities, and
    // the read at the end gets the same five characters back, so callers must not escape
    // beforehand.
    EXPECT_EQ(0, X()->SetNodeContentStr(root, "<b>&", "a"));
    // A write to a path that doesn't exist fails and creates nothing; the dump below has no
    // "missing" element.
    EXPECT_EQ(-1, X()->SetNodePropStr(root, "v", "k", "missing"));
    EXPECT_EQ(-1, X()->SetNodeContentInt(nullptr, 1));
    EXPECT_EQ(R"(<r><a k="new" n="42">&lt;b&gt;&amp;</a></r>)", doc.Print(root));
    char text[16];
    EXPECT_EQ(0, X()->GetNodeContentStr(root, text, "", "a"));
    EXPECT_STREQ("<b>&", text);
}

TEST_F(XmlConfigTest, IpsecXmlReader)
{
    ConfIPSecProvider reader;
    qg_testing::CLogCapture log;
    // No file has been written yet, so the load fails and logs the full path.
    EXPECT_EQ(-1, reader.LoadConf());
    EXPECT_TRUE(log.Contains("xmlParseFile(szPath)==NULL:/opt/velmar/etc/ipsec.conf.xml", V4LOG_ERROR));

    // An empty ike-config element is enough for a successful load, and every value checked below
    // is then a default. The root element's name isn't checked, hence "any".
    WriteFile(Etc("ipsec.conf.xml"), R"(<any><IPSecConf><ike-config-list><ike-config/></ike-config-list></IPSecConf></any>)");
    ASSERT_EQ(0, reader.LoadConf());
    const _tag_ike_config& d = reader.Conf();
    EXPECT_STREQ("sm4", d.cfg_ph1.enc_alg);
    EXPECT_STREQ("sm3", d.cfg_ph1.auth_alg);
    EXPECT_STREQ("certdb", d.cfg_ph1.auth);
    EXPECT_EQ(30, d.cfg_ph1.nat_keepalive);
    EXPECT_EQ(0u, d.cfg_ph1.lifetime);
    EXPECT_STREQ("tunnel", d.cfg_ph2.encap_mode);
    EXPECT_STREQ("ipsec", d.cfg_ph2.policy_active);
    EXPECT_STREQ("unique", d.cfg_ph2.ipsec_reqlevel);
    EXPECT_STREQ("esp", d.cfg_ph2.encap_proto);
    EXPECT_EQ(2, d.cfg_ph2.group);
    EXPECT_EQ(1, d.nIkeType);
    EXPECT_EQ(0u, d.mtu);

    const std::string longName(200, 'n');
    // The unrelated element before the entry must be skipped, and the second ike-config with type
    // 9 must not replace the first one.
    WriteFile(Etc("ipsec.conf.xml"), R"(<any><IPSecConf><ike-config-list>
        <other/>
        <ike-config ikeType="2" verifyCertFlag="1">
          <Auth auth-type="psk" auth-cert-name=")" + longName + R"("/>
          <isakmp-config ike-lifetime="1440" natt-enable="257"/>
          <child-config child-lifetime="60" encap-mode="transport"/>
          <DPD dpd-enable="1" dpd-interval="10"/><Sckopt mtu="1400"/>
        </ike-config>
        <ike-config ikeType="9"/></ike-config-list></IPSecConf></any>)");
    ASSERT_EQ(0, reader.LoadConf());
    const _tag_ike_config& c = reader.Conf();
    EXPECT_EQ(2, c.nIkeType);
    EXPECT_EQ(1, c.iVerifyCertFlag);
    EXPECT_STREQ("psk", c.cfg_ph1.auth);
    // The 200-character name is cut to 127 characters.
    EXPECT_EQ(longName.substr(0, 127), c.cfg_ph1.cert_name);
    // Lifetimes are minutes in the file and seconds in the structure: 1440 * 60 = 86400 here and
    // 60 * 60 = 3600 for the child.
    EXPECT_EQ(86400u, c.cfg_ph1.lifetime);
    // 257 is stored as 1, the remainder after dividing by 256.
    EXPECT_EQ(1, c.cfg_ph1.natt_enable);
    EXPECT_EQ(3600u, c.cfg_ph2.lifetime);
    EXPECT_STREQ("transport", c.cfg_ph2.encap_mode);
    EXPECT_EQ(1, c.cfg_ph1.dpd_enable);
    EXPECT_EQ(10, c.cfg_ph1.dpd_interval);
    EXPECT_EQ(1400u, c.mtu);

    WriteFile(Etc("ipsec.conf.xml"), "<any><IPSecConf/></any>");
    // Drops the messages of the earlier loads, so the match below can come only from this one.
    log.Clear();
    reader.LoadConf();
    EXPECT_TRUE(log.Contains("IPSec ERROR: no node[ike-config-list] in ipsec.conf.xml!!!", V4LOG_FATAL));
    // A file without the list leaves the settings of the previous load in place, here the mtu of
    // 1400.
    EXPECT_EQ(1400u, reader.Conf().mtu);
}

TEST_F(XmlConfigTest, SslAndUpstreamProxySettings)
{
    CSSLConfigStorage* ssl = CSSLConfigStorage::Instance();
    // The storages are singletons, so the starting values have to be read before the updates below
    // change them. The time is in milliseconds: the default is 120 minutes, and a PolicyTime of 30
    // becomes 30 * 60 * 1000 = 1800000.
    EXPECT_EQ(7200000, ssl->SSLbaseInfoCopy().nPolicyTime);
    EXPECT_EQ(0, ssl->SecondProxyInfoCopy().nType);
    XmlDoc thirty("<ssl appUrl=\"https://portal\"><PolicyTime>30</PolicyTime></ssl>");
    ssl->UpdateData(thirty.Root());
    EXPECT_EQ(1800000, ssl->SSLbaseInfoCopy().nPolicyTime);
    EXPECT_STREQ("https://portal", ssl->SSLbaseInfoCopy().szAppUrl);
    XmlDoc none("<ssl/>");
    // Fields absent from the new element go back to their defaults; they don't keep the values of
    // the update before.
    ssl->UpdateBaseData(none.Root());
    EXPECT_EQ(7200000, ssl->SSLbaseInfoCopy().nPolicyTime);
    EXPECT_STREQ("", ssl->SSLbaseInfoCopy().szAppUrl);

    CSecondProxyConfigStorage* second = CSecondProxyConfigStorage::Instance();
    const std::string longUser(250, 'u');
    const std::string element = R"(<SecondProxy Update="UPD"><Type>2</Type><IP>192.0.2.8</IP><Port>65537</Port>
        <UserName>)" + longUser + R"(</UserName><Password>pw</Password><Port></Port></SecondProxy>)";
    // Swaps the UPD placeholder for the attribute value. With 1 as second argument, Update="0"
    // makes the storage ignore the element, so the type stays 0.
    XmlDoc skipped(std::string(element).replace(element.find("UPD"), 3, "0"));
    second->UpdateData(skipped.Root(), 1);
    EXPECT_EQ(0, second->GetSecondProxyInfo()->nType);
    XmlDoc taken(std::string(element).replace(element.find("UPD"), 3, "1"));
    second->UpdateData(taken.Root(), 1);
    _st_SecondProxyInfo p = *second->GetSecondProxyInfo();
    // The flag reads 0 after the update has been taken, and the XML built below writes it out as
    // Update="0".
    EXPECT_EQ(0, p.nIsUpdate);
    EXPECT_EQ(2, p.nType);
    EXPECT_STREQ("192.0.2.8", p.szIp);
    // 65537 wraps around to 1 in 16 bits (65537 - 65536). The empty Port element at the end
    // doesn't reset it to 0.
    EXPECT_EQ(1, p.nPort);
    EXPECT_EQ(longUser.substr(0, 200), p.szUserName);

    XmlDoc parent("<p/>");
    second->ConstructSecondProxyConfigXml(parent.Root());
    EXPECT_EQ("<p><SecondProxy Update=\"0\"><Type>2</Type><IP>192.0.2.8</IP><Port>1</Port><UserName>" +
                  longUser.substr(0, 200) + "</UserName><Password>pw</Password></SecondProxy></p>",
              parent.Print(parent.Root()));
    XmlDoc direct("<SecondProxy><Type>0</Type></SecondProxy>");
    // With 0 as second argument the element is taken although it has no Update attribute. For type
    // 0 only Type is written back, without address, port or account.
    second->UpdateData(direct.Root(), 0);
    XmlDoc parent2("<p/>");
    second->ConstructSecondProxyConfigXml(parent2.Root());
    EXPECT_EQ("<p><SecondProxy Update=\"0\"><Type>0</Type></SecondProxy></p>", parent2.Print(parent2.Root()));
}

namespace {

// Policy stores as the hooks see them.
struct FakeStores {
    std::map<std::string, std::string> netInfo;  // by gateway id
    std::string single[POLICY_HASH_STORE_COUNT];
    // Network hashes that arrived with a null server, that is, with no known gateway to hold them.
    std::vector<std::string> refused;

    // Points the global hooks at this object. The lambdas capture this, so the object must outlive
    // every call through them, and installing another instance redirects them to that one.
    void Install()
    {
        CConfigHooks& h = ConfigHooks();
        // The IAuthServer pointers here are disguised pointers to the id's characters. They are
        // only cast back, never used as real objects.
        h.serverId = [](IAuthServer* s) { return std::string(reinterpret_cast<const char*>(s)); };
        h.getAuthServerByID = [this](const std::string& id) -> IAuthServer* {
            auto it = known.find(id);
            return it == known.end() ? nullptr : reinterpret_cast<IAuthServer*>(const_cast<char*>(it->c_str()));
        };
        h.getNetInfoHash = [this](IAuthServer* s) { return netInfo[reinterpret_cast<const char*>(s)]; };
        h.setNetInfoHash = [this](IAuthServer* s, const unsigned char* hash) {
            if (s == nullptr) {
                refused.push_back(reinterpret_cast<const char*>(hash));
                return;
            }
            netInfo[reinterpret_cast<const char*>(s)] = reinterpret_cast<const char*>(hash);
        };
        h.getPolicyHash = [this](EPolicyHashStore st) { return single[st]; };
        h.setPolicyHash = [this](EPolicyHashStore st, const unsigned char* hash) {
            single[st] = reinterpret_cast<const char*>(hash);
        };
    }
    // Registers a gateway so that a lookup by id finds it. Ids that were never registered yield
    // null and their hashes end up in refused.
    IAuthServer* Server(const std::string& id)
    {
        known.insert(id);
        return reinterpret_cast<IAuthServer*>(const_cast<char*>(known.find(id)->c_str()));
    }
    // A set keeps its elements in place when others are inserted, so the character pointers handed
    // out as servers stay valid.
    std::set<std::string> known;
};

}  // namespace

TEST_F(XmlConfigTest, PolicyHashListSurvivesARestart)
{
    FakeStores before;
    before.Install();
    CConfigFile* conf = CConfigFile::Instance();
    EXPECT_EQ(-1, conf->LoadHashXml());

    const std::string long40(40, 'h');
    before.single[POLICY_HASH_TERMINAL_CFG] = "term1";
    before.single[POLICY_HASH_MESSAGE] = long40;
    before.single[POLICY_HASH_SYSTEM_CFG] = "sys1";
    before.netInfo["gw1"] = "net-gw1";
    before.netInfo["gw2"] = "net-gw2";
    ASSERT_EQ(0, conf->SaveHashXml(before.Server("gw1")));
    ASSERT_EQ(0, conf->SaveHashXml(before.Server("gw2")));
    before.single[POLICY_HASH_VNIC_CFG] = "vnic2";
    // A save without a gateway writes the single hashes, including the one just set, and keeps the
    // entries of gw1 and gw2 from the two saves before.
    ASSERT_EQ(0, conf->SaveHashXml(nullptr));
    EXPECT_EQ(0600u, Mode(Etc("policyhash.xml")));
    std::string text = ReadFile(Etc("policyhash.xml"));
    EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuthTerminalPolicy><Hash ServerUid=\"gw1\""))
        << text;

    // A fresh set of stores, as after a restart.
    FakeStores after;
    after.Install();
    // Both gateways must be known before the load, otherwise their hashes would be refused.
    after.Server("gw1");
    after.Server("gw2");
    ASSERT_EQ(0, conf->LoadHashXml());
    EXPECT_EQ("net-gw1", after.netInfo["gw1"]);
    EXPECT_EQ("net-gw2", after.netInfo["gw2"]);
    EXPECT_EQ("term1", after.single[POLICY_HASH_TERMINAL_CFG]);
    // Of the 40 characters, 31 are left after the save and load.
    EXPECT_EQ(long40.substr(0, 31), after.single[POLICY_HASH_MESSAGE]);
    EXPECT_EQ("vnic2", after.single[POLICY_HASH_VNIC_CFG]);
    EXPECT_EQ("sys1", after.single[POLICY_HASH_SYSTEM_CFG]);
    EXPECT_TRUE(after.refused.empty());
}

TEST_F(XmlConfigTest, PolicyHashListReadCases)
{
    FakeStores stores;
    stores.Install();
    stores.Server("gwA");
    CConfigFile* conf = CConfigFile::Instance();
    struct Case {
        const char* name;
        const char* text;
        int result;
        const char* terminal;
        std::vector<std::string> refused;
    };
    // The order matters, because the store is not reset between cases. The second case sets "b",
    // and the later ones expect it still there: a load that fails or finds no terminal hash leaves
    // the store alone. Malformed text gives -1, an empty file -4.
    const Case cases[] = {
        {"no ServerUid", R"(<AuthTerminalPolicy><Hash NetInfoHash="n" TerminalCfgHash="t1"/></AuthTerminalPolicy>)",
         0, "t1", {"n"}},
        {"two elements, the second wins",
         R"(<x><Hash TerminalCfgHash="a"/><Other TerminalCfgHash="z"/><Hash TerminalCfgHash="b"/></x>)", 0, "b", {}},
        {"unknown gateway", R"(<x><Hash ServerUid="nobody" NetInfoHash="n2"/></x>)", 0, "b", {"n2"}},
        {"not XML", "<x><Hash", -1, "b", {}},
        {"empty file", "", -4, "b", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stores.refused.clear();
        WriteFile(Etc("policyhash.xml"), c.text);
        EXPECT_EQ(c.result, conf->LoadHashXml());
        EXPECT_EQ(c.terminal, stores.single[POLICY_HASH_TERMINAL_CFG]);
        EXPECT_EQ(c.refused, stores.refused);
    }

    // A load starts from the file: a gateway it no longer names is not written back by the next save.
    WriteFile(Etc("policyhash.xml"), R"(<x><Hash ServerUid="gwA" NetInfoHash="nA"/></x>)");
    ASSERT_EQ(0, conf->LoadHashXml());
    ASSERT_EQ(0, conf->SaveHashXml(nullptr));
    const std::string saved = ReadFile(Etc("policyhash.xml"));
    EXPECT_NE(std::string::npos, saved.find("ServerUid=\"gwA\" NetInfoHash=\"nA\"")) << saved;
    // This gateway was read in the third case above, so it would show up here if old entries
    // outlived a load.
    EXPECT_EQ(std::string::npos, saved.find("nobody")) << saved;
}

// A policy hash list that is not a regular file (a pipe would block the
// start for good, a link may point anywhere) is refused and kept aside.
TEST_F(XmlConfigTest, PolicyHashListThatIsNotARegularFileIsSetAside)
{
    CConfigFile* conf = CConfigFile::Instance();
    // The link's target is a well-formed list, so a load that followed the link would succeed
    // instead of returning -1.
    WriteFile(Etc("target.xml"), R"(<x><Hash TerminalCfgHash="t"/></x>)");
    const char* setups[] = {"mkfifo /opt/velmar/etc/policyhash.xml",
                            "ln -s /opt/velmar/etc/target.xml /opt/velmar/etc/policyhash.xml",
                            "mkdir /opt/velmar/etc/policyhash.xml"};
    for (const char* setup : setups) {
        SCOPED_TRACE(setup);
        // The pattern also removes the copies set aside in the previous round, so the last check
        // can be met only by this round's file.
        RunShell("rm -rf /opt/velmar/etc/policyhash.xml*");
        ASSERT_EQ(0, RunShell(setup));
        qg_testing::CLogCapture log;
        // Opening a pipe for reading waits until a writer appears. The load runs on its own thread
        // so the test can notice that and report it after the time limit.
        std::future<int> load = std::async(std::launch::async, [conf] { return conf->LoadHashXml(); });
        if (load.wait_for(std::chrono::seconds(10 * qg_testing::TimeFactor())) != std::future_status::ready) {
            // Unblock the reader so that the test can end.
            int fd = open("/opt/velmar/etc/policyhash.xml", O_WRONLY);
            if (fd >= 0) close(fd);
            ADD_FAILURE() << "the load blocked on the file";
        }
        EXPECT_EQ(-1, load.get());
        EXPECT_TRUE(log.Contains("LoadHashXml /opt/velmar/etc/policyhash.xml is not a regular file, kept as"));
        EXPECT_FALSE(Exists(Etc("policyhash.xml")));
        // ls fails when the pattern matches nothing, so a zero status proves that the entry was
        // renamed and not deleted.
        EXPECT_EQ(0, RunShell("ls -d /opt/velmar/etc/policyhash.xml.bad-*"));
    }
}
