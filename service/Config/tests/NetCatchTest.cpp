// socks.cfg, the SPI rule list and the program runner.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <qg_testing/LogCapture.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "ConfigSandbox.h"
#include "Execve.h"
#include "LocalProxyConfigStorage.h"
#include "NetCatch.h"

#include <sys/stat.h>
#include <unistd.h>
#include "SPIRulesConfigStorage.h"
#include "../../Policy/SSLPolicy.h"

using namespace cfgtest;

namespace {

// Checks the capture rule file from single lines up to rule lists built from XML and policies, and
// the runner that starts programs by argument vector. A batch goes through OpenFile, the Insert
// calls and CloseFile, and its lines reach the file only at the close, so the text is compared
// after that. Local CNetCatch objects and the shared instance work on the same path, and batches
// are appended, so a case that needs an empty file has to empty it first. The SPI rule list is a
// single object that keeps its rules between calls and writes them out through the same file.
const std::string kSocks = "/opt/velmar/etc/socks.cfg";

class NetCatchTest : public ConfigSandbox {};

// Drops whitespace-only nodes, so that line breaks between elements are not taken for children.
// The caller frees the document with xmlFreeDoc; text that is not well-formed gives null.
xmlDocPtr Parse(const std::string& text)
{
    return xmlReadMemory(text.data(), (int)text.size(), nullptr, nullptr, XML_PARSE_NOBLANKS);
}

// strcpy checks no length, so the strings must fit the policy's fields. An empty address together
// with length 0 stands for a family the policy does not have.
std::unique_ptr<SSLPolicy> Policy(const char* ip, const char* mask, const char* ip6, uint16_t len6, uint16_t first,
                                  uint16_t last)
{
    std::unique_ptr<SSLPolicy> p(new SSLPolicy());
    strcpy(p->AppIp, ip);
    strcpy(p->Mask, mask);
    strcpy(p->AppIpV6, ip6);
    p->nMaskIPv6Len = len6;
    p->AppStartPort = first;
    p->AppEndPort = last;
    return p;
}

}  // namespace

TEST_F(NetCatchTest, RuleLinesAndRefusedValues)
{
    CNetCatch file;
    // Without an open batch even a valid rule is refused.
    EXPECT_FALSE(file.InsertruleItem("10.2.0.0", "255.255.0.0", 0, 65535, 1080, false));
    ASSERT_EQ(1, file.OpenFile());
    struct Case {
        const char* address;
        const char* mask;
        int first, last, port;
        bool ipv6;
        const char* line;  // null: refused
    };
    // Each refused row spoils one value of a rule: text after the address or the mask, an octet of
    // 300, ports -1, 65536 and 70000, a prefix above 128, and an IPv4 address passed as IPv6. For
    // IPv6 the mask is a prefix length and the line names SOCKD5 and ::1.
    const Case cases[] = {
        {"10.2.0.0", "255.255.0.0", 0, 65535, 1080, false, "SOCKD4 @=127.0.0.1:1080 10.2.0.0 255.255.0.0 0 65535\n"},
        {"2001:db8::", "64", 80, 80, 1080, true, "SOCKD5 @=::1:1080 2001:db8:: 64 80 80\n"},
        {"10.2.0.0; iptables -F", "255.255.0.0", 0, 1, 1080, false, nullptr},
        {"10.2.0.0", "255.255.0.0 -j ACCEPT", 0, 1, 1080, false, nullptr},
        {"300.1.1.1", "255.0.0.0", 0, 1, 1080, false, nullptr},
        {"10.0.0.0", "255.0.0.0", -1, 1, 1080, false, nullptr},
        {"10.0.0.0", "255.0.0.0", 0, 65536, 1080, false, nullptr},
        {"10.0.0.0", "255.0.0.0", 0, 1, 70000, false, nullptr},
        {"2001:db8::", "129", 0, 1, 1080, true, nullptr},
        {"10.0.0.0", "8", 0, 1, 1080, true, nullptr},
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A capture for each row, so that the message of an earlier refusal cannot satisfy this
        // one.
        qg_testing::CLogCapture log;
        EXPECT_EQ(c.line != nullptr, file.InsertruleItem(c.address, c.mask, c.first, c.last, c.port, c.ipv6));
        if (c.line != nullptr) {
            expected += c.line;
        } else {
            EXPECT_TRUE(log.Contains("CNetCatch refused rule", V4LOG_ERROR));
        }
    }
    // Free text cannot start a line of its own.
    EXPECT_TRUE(file.InsertExclude("note\nSOCKD4 @=127.0.0.1:1 0.0.0.0 0.0.0.0 0 65535"));
    // The text ends at its first line break; the rule behind it is dropped, not written as a
    // second comment line.
    expected += "#note\n";
    EXPECT_TRUE(file.InsertBind("/usr/bin/app\n"));
    // The line end that came with the record is not doubled.
    expected += "BIND-MODULE /usr/bin/app\n";
    EXPECT_TRUE(file.InsertV3RuleItem("10.3.0.0", "255.255.255.0", 1, 2, 1081));
    expected += "SOCKD5 @=127.0.0.1:1081 10.3.0.0 255.255.255.0 GE 0\n";
    // The batch reaches the file when it is closed.
    EXPECT_EQ("", ReadFile(kSocks));
    file.CloseFile();
    // Holds the accepted lines only, so a refused rule leaves no partial line in the batch.
    EXPECT_EQ(expected, ReadFile(kSocks));
}

// The capture rules are the service's state: only root reads them, also
// when an older version left the file readable by all.
TEST_F(NetCatchTest, RuleFileIsPrivate)
{
    // Clearing the rules (at every start) makes the file anew.
    unlink(kSocks.c_str());
    EXPECT_EQ(1, CNetCatch::Instance()->ClearAllItem());
    EXPECT_EQ(0600u, Mode(kSocks) & 0777);
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an existing 0644 file" : "a new file");
        unlink(kSocks.c_str());
        if (existing) {
            WriteFile(kSocks, "");
            // Sets the mode outright, whatever mode the file was created with.
            ASSERT_EQ(0, chmod(kSocks.c_str(), 0644));
        }
        CNetCatch file;
        ASSERT_EQ(1, file.OpenFile());
        EXPECT_TRUE(file.InsertruleItem("10.2.0.0", "255.255.0.0", 0, 65535, 1080, false));
        file.CloseFile();
        struct stat st;
        ASSERT_EQ(0, stat(kSocks.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
}

TEST_F(NetCatchTest, LongRecordsStayOnTheirOwnLine)
{
    struct Case {
        const char* name;
        std::string record;
        std::string kept;  // what the bind line carries before its line end
    };
    // A bind line keeps 1010 characters of the record: with the 12 of "BIND-MODULE " and the line
    // end that makes 1023. The third case fills this exactly and loses nothing.
    const std::string longRecord(1100, 'm');
    const Case cases[] = {
        {"longer than a line", longRecord, longRecord.substr(0, 1010)},
        {"longer than a line, with its line end", longRecord + "\n", longRecord.substr(0, 1010)},
        {"just fits", std::string(1010, 'k') + "\n", std::string(1010, 'k')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kSocks, "");
        CNetCatch file;
        ASSERT_EQ(1, file.OpenFile());
        EXPECT_TRUE(file.InsertBind(c.record.c_str()));
        // A record cut without its line end would run into this rule, and the comparison below
        // would show it.
        EXPECT_TRUE(file.InsertruleItem("10.2.0.0", "255.255.0.0", 0, 65535, 1080, false));
        file.CloseFile();
        EXPECT_EQ("BIND-MODULE " + c.kept + "\nSOCKD4 @=127.0.0.1:1080 10.2.0.0 255.255.0.0 0 65535\n",
                  ReadFile(kSocks));
    }
}

TEST_F(NetCatchTest, BatchesAccumulateAndReadBack)
{
    CNetCatch::Instance()->ClearAllItem();
    for (int batch = 0; batch < 2; ++batch) {
        CNetCatch file;
        ASSERT_EQ(1, file.OpenFile());
        file.InsertExclude("");
        file.InsertruleItem(batch == 0 ? "10.0.0.0" : "2001:db8::1", batch == 0 ? "255.0.0.0" : "128", 1, 2,
                            1080 + batch, batch == 1);
        // No CloseFile: the batch is written when the object goes out of scope at the end of each
        // pass.
        file.InsertBind("/bin/app");
    }
    EXPECT_EQ(
        "#\nSOCKD4 @=127.0.0.1:1080 10.0.0.0 255.0.0.0 1 2\nBIND-MODULE /bin/app\n"
        "#\nSOCKD5 @=::1:1081 2001:db8::1 128 1 2\nBIND-MODULE /bin/app\n",
        ReadFile(kSocks));

    CNetCatch reader;
    std::list<rule> rules;
    // Reading needs an open file as well: 0 here, 1 after OpenFile.
    EXPECT_EQ(0, reader.ReadAllruleItem(rules));
    ASSERT_EQ(1, reader.OpenFile());
    EXPECT_EQ(1, reader.ReadAllruleItem(rules));
    // Four of the six lines are comments and bind modules, which the rule reader passes over.
    ASSERT_EQ(2u, rules.size());
    EXPECT_STREQ("SOCKD4", rules.front().socks);
    EXPECT_STREQ("127.0.0.1", rules.front().hostaddress);
    EXPECT_EQ(1080, rules.front().socksport);
    EXPECT_STREQ("255.0.0.0", rules.front().szMask);
    EXPECT_FALSE(rules.front().nIsIPV6);
    EXPECT_TRUE(rules.back().nIsIPV6);
    EXPECT_EQ(1081, rules.back().socksport);
    EXPECT_EQ(2, rules.back().endport);
    reader.CloseFile();

    ASSERT_EQ(1, reader.OpenFile());
    std::list<BIND_MODULE> binds;
    EXPECT_EQ(1, reader.ReadAllBind(binds));
    ASSERT_EQ(2u, binds.size());
    // A record read back still has its line end, though it was inserted without one.
    EXPECT_STREQ("/bin/app\n", binds.front().bind_record);
    reader.CloseFile();

    // Comment lines only: nothing read.
    WriteFile(kSocks, "#a\n#b\n");
    ASSERT_EQ(1, reader.OpenFile());
    rules.clear();
    EXPECT_EQ(1, reader.ReadAllruleItem(rules));
    EXPECT_TRUE(rules.empty());
    reader.CloseFile();

    EXPECT_EQ(1, CNetCatch::Instance()->ClearAllItem());
    EXPECT_EQ("", ReadFile(kSocks));
    RunShell("rm -rf /opt/velmar/etc");
    qg_testing::CLogCapture log;
    // With the folder gone, a clear still returns 1 and only logs, while OpenFile returns 0.
    // Callers cannot tell a failed clear from its result.
    EXPECT_EQ(1, CNetCatch::Instance()->ClearAllItem());
    EXPECT_TRUE(log.Contains("Clear SPI Item failed,openfile /opt/velmar/etc/socks.cfg failed"));
    EXPECT_EQ(0, CNetCatch().OpenFile());
    EXPECT_TRUE(log.Contains("NetCatch openfile /opt/velmar/etc/socks.cfg failed", V4LOG_ERROR));
}

TEST_F(NetCatchTest, SpiRulesFromXmlAndPolicies)
{
    CSPIRulesConfigStorage* spi = CSPIRulesConfigStorage::Instance();
    // The list is shared by the whole process, so rules from earlier use would upset the counts.
    spi->ClearList();
    const char element[] = R"(<SPIRules Update="%s"><Item><NetAddr>10.1.0.0</NetAddr><NetMask>255.255.0.0</NetMask>
        <StartPort>80</StartPort><EndPort>80</EndPort></Item><Item><Unknown>1</Unknown></Item><Other/></SPIRules>)";
    char text[512];
    snprintf(text, sizeof(text), element, "0");
    xmlDocPtr doc = Parse(text);
    // With Update="0" the items are not taken in; the same text with "1" fills the list.
    spi->UpdateData(xmlDocGetRootElement(doc), 1);
    xmlFreeDoc(doc);
    EXPECT_EQ(nullptr, spi->GetFirstSPIRulesItemInfo());
    snprintf(text, sizeof(text), element, "1");
    doc = Parse(text);
    spi->UpdateData(xmlDocGetRootElement(doc), 1);
    xmlFreeDoc(doc);
    ASSERT_NE(nullptr, spi->GetFirstSPIRulesItemInfo());
    EXPECT_STREQ("10.1.0.0", spi->GetFirstSPIRulesItemInfo()->szIp);
    // The getters share a position that GetFirst sets back to the start. No second rule follows,
    // so neither the item with an unknown child nor the foreign element made one.
    EXPECT_EQ(nullptr, spi->GetNextSPIRulesItemInfo());

    // Written back as the element form with Update 0.
    xmlDocPtr out = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "r");
    xmlDocSetRootElement(out, root);
    spi->ConstructSPIRulesConfigXml(root);
    xmlBufferPtr buf = xmlBufferCreate();
    xmlNodeDump(buf, out, root, 0, 0);
    EXPECT_STREQ(
        "<r><SPIRules Update=\"0\"><Item><NetAddr>10.1.0.0</NetAddr><NetMask>255.255.0.0</NetMask>"
        "<StartPort>80</StartPort><EndPort>80</EndPort></Item></SPIRules></r>",
        (const char*)xmlBufferContent(buf));
    // The compared text belongs to the buffer, so it is freed only now.
    xmlBufferFree(buf);
    xmlFreeDoc(out);

    // Attribute form: every SPIRule element counts.
    doc = Parse(R"(<n><SPIRule NetAddr="10.9.0.0" NetMask="255.255.0.0" StartPort="1" EndPort="2"/><SPIRule/></n>)");
    spi->Update(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    int count = 0;
    for (auto* r = spi->GetFirstSPIRulesItemInfo(); r != nullptr; r = spi->GetNextSPIRulesItemInfo()) ++count;
    // Update replaces the list: added to the rule from the element form, these two would make
    // three. The element without attributes counts too.
    EXPECT_EQ(2, count);

    // Rules from application policies, written out with the SOCKS port.
    spi->ClearList();
    auto v4 = Policy("10.5.0.0", "255.255.0.0", "", 0, 80, 80);
    auto both = Policy("10.6.0.0", "255.255.255.0", "2001:db8:6::", 48, 443, 443);
    auto bad = Policy("10.7.0.0", "255.0.0.0 -j DROP", "", 0, 1, 2);
    auto none = Policy("", "", "2001:db8::", 0, 1, 2);
    // The policy given twice yields one line, and the one with both families yields an IPv4 and an
    // IPv6 line. The mask with extra text and the policy without an IPv4 address or an IPv6 length
    // yield none.
    for (const SSLPolicy* p : {v4.get(), v4.get(), both.get(), bad.get(), none.get()}) spi->AutoBuildSPIRule(p);
    spi->AutoBuildSPIRule(nullptr);
    // Only the first port, that of the SOCKS proxy, changes; -1 leaves a port as it is.
    CLocalProxyConfigStorage::Instance()->SetLocalProxyPort(1090, -1, -1, -1);
    WriteFile(kSocks, "#old\n");
    // Appends its batch below the old line, whereas WriteSpiFile further down starts the file
    // anew: there the batch stands at position 0.
    spi->WriteSpiNetCatchFile();
    EXPECT_EQ(
        "#old\n#\nSOCKD4 @=127.0.0.1:1090 10.5.0.0 255.255.0.0 80 80\n"
        "SOCKD4 @=127.0.0.1:1090 10.6.0.0 255.255.255.0 443 443\n"
        "SOCKD5 @=::1:1090 2001:db8:6:: 48 443 443\n",
        ReadFile(kSocks));
    spi->WriteSpiFile();
    EXPECT_EQ(0u, ReadFile(kSocks).find("#\nSOCKD4 @=127.0.0.1:1090 10.5.0.0"));

    bool refreshed = false;
    ConfigHooks().natUpdatePolicy = [&] {
        refreshed = true;
        return 0;
    };
    EXPECT_EQ(0, netcapd_update_policy());
    EXPECT_TRUE(refreshed);
}

TEST_F(NetCatchTest, ProgramsRunByArgumentVector)
{
    // An argument with shell syntax reaches the program as one plain word.
    char sh[] = "/bin/sh";
    char c[] = "-c";
    // sh -c hands the word after the script to it as $0. The exit code is 3 only if that word
    // arrives unchanged; had a shell split it, the touch would have made the file checked below.
    char script[] = "test \"$0\" = 'x; touch /opt/velmar/etc/pwned' && exit 3";
    char arg[] = "x; touch /opt/velmar/etc/pwned";
    char* const argv[] = {sh, c, script, arg, nullptr};
    int status = v4_execve("/bin/sh", argv, nullptr);
    // The result is a wait status, not an exit code, and has to be taken apart with the wait
    // macros.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    EXPECT_FALSE(Exists(Etc("pwned")));

    char missing[] = "/opt/velmar/bin/none";
    char* const argv2[] = {missing, nullptr};
    status = v4_execve(missing, argv2, nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    // A program that cannot be started looks like one that ended by itself with 127.
    EXPECT_EQ(127, WEXITSTATUS(status));

    // A program that does not end is killed at the deadline.
    char script2[] = "exec sleep 600";
    char* const argv3[] = {sh, c, script2, nullptr};
    EXPECT_EQ(kExecveTimedOut, v4_execve_within("/bin/sh", argv3, nullptr, 500));
}
