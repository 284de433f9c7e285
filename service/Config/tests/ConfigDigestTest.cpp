// The gateway-list digest in isolation mode.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <stdlib.h>

#include <string>

#include "CJsonObject.hpp"
#include "ConfigFile.h"
#include "ConfigSandbox.h"
#include "ServerConfigStorage.h"

using namespace cfgtest;

namespace {

// The three lists hold the same members and values. kReindented differs from kList in white space
// alone, while kReordered moves defaultSelect behind svrList. The digest is taken over the parsed
// and reprinted text, so the first difference has to disappear and the second has to show.
const char kList[] = R"({"defaultSelect": "gw1", "svrList": [{"svr_id": "gw1", "alias": "One",
    "addrList": [{"ip": "192.0.2.1", "port": 443}]}]})";
const char kReordered[] = R"({"svrList": [{"svr_id": "gw1", "alias": "One",
    "addrList": [{"ip": "192.0.2.1", "port": 443}]}], "defaultSelect": "gw1"})";
const char kReindented[] = "{\n\"defaultSelect\":\"gw1\",\"svrList\":[{\"svr_id\":\"gw1\",\n\n  \"alias\":\"One\","
                           "\"addrList\":[ {\"ip\":\"192.0.2.1\",\"port\":443} ]}]}";

// SM3 by the openssl command line over the formatted text, first 16 bytes.
std::string ReferenceDigest(const std::string& svrconf)
{
    // Parsing and printing again drops the caller's white space but keeps the member order. An
    // empty svrconf is hashed as empty text, which is what the case without a list in
    // SwitchingIntoIsolationWritesTheDigest expects.
    std::string text = svrconf.empty() ? "" : neb::CJsonObject(svrconf).ToFormattedString();
    // A folder of its own: other builds' runs of this test share /tmp.
    char dir[] = "/tmp/qg_digest_XXXXXX";
    // FileWith takes an empty digest as a request to leave configFileHash out.
    if (mkdtemp(dir) == nullptr) return "";
    const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    WriteFile(in, text);
    // With -r openssl prints the hex digest at the start of the line, so the first 32 characters
    // are 16 of the 32 bytes of an SM3 value.
    RunShell("openssl dgst -sm3 -r " + in + " | cut -c1-32 > " + out);
    std::string hex = ReadFile(out);
    RunShell("rm -rf " + std::string(dir));
    // Cuts off the line end that follows the 32 digits in the output file.
    return hex.substr(0, 32);
}

std::string Upper(std::string s)
{
    // toupper is undefined for negative values other than EOF, hence the cast before the call.
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

std::string FileWith(const std::string& svrconf, const std::string& hash)
{
    // The list goes in as raw text, so its own white space and member order reach the file
    // unchanged.
    std::string text = "{\"AutoRun\": true, \"svrconf\": " + svrconf;
    if (!hash.empty()) text += ", \"configFileHash\": \"" + hash + "\"";
    return text + "}";
}

// Runs against the ConfigSandbox folders with the work mode and the warning window replaced by two
// members: a test sets m_isolation and reads m_warning.
class ConfigDigestTest : public ConfigSandbox {
protected:
    void SetUp() override
    {
        ConfigSandbox::SetUp();
        // FileWith sets AutoRun to true, so the sandbox gets an autorun.sh that does nothing and
        // exits with 0.
        RunShell("printf '#!/bin/sh\\nexit 0\\n' > /opt/velmar/bin/autorun.sh; chmod +x /opt/velmar/bin/autorun.sh");
        // Both hooks hold this and look at the members when they are called. Assigning m_isolation
        // in the middle of a test therefore takes effect at once, but the hooks must not be called
        // after the fixture is gone.
        ConfigHooks().isWorkModeNetIsolation = [this] { return m_isolation; };
        ConfigHooks().showWarnMessage = [this](const char* text) { m_warning = text; };
        CServerConfigStorage::Instance()->ClearVPNServerList();
        // The digest a case loaded stays with the process, as in the
        // service: each case starts as a service that has remembered none.
        CConfigFile::Instance()->UpdateConfig(R"({"configFileHash": ""})", 0, false);
    }
    bool m_isolation = true;
    std::string m_warning;
};

}  // namespace

TEST_F(ConfigDigestTest, LoadInIsolationMode)
{
    const std::string good = ReferenceDigest(kList);
    // used says whether the load takes the list over. If it does not, the load still succeeds, but
    // the list is dropped and the user is warned.
    struct Case {
        const char* name;
        bool isolation;
        std::string svrconf;
        std::string hash;
        bool used;
    };
    // The first row relies on SetUp having cleared the remembered digest. The upper-case row pins
    // an exact text comparison, and the last row shows that a wrong digest does not matter outside
    // isolation mode.
    const Case cases[] = {
        {"no digest yet", true, kList, "", true},
        {"right digest", true, kList, good, true},
        {"re-indented list", true, kReindented, good, true},
        {"upper-case digest", true, kList, Upper(good), false},
        {"reordered members", true, kReordered, good, false},
        {"wrong digest outside isolation", false, kList, "00112233445566778899aabbccddeeff", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_isolation = c.isolation;
        m_warning.clear();
        // Without this a count of 1 could come from the row before.
        CServerConfigStorage::Instance()->ClearVPNServerList();
        const std::string text = FileWith(c.svrconf, c.hash);
        WriteFile(kConfFile, text);
        // Replacing the file would give it another inode, so an equal inode together with equal
        // text shows that the load did not write.
        ino_t before = Inode(kConfFile);
        qg_testing::CLogCapture log;
        ASSERT_EQ(0, CConfigFile::Instance()->LoadJsonConfFile());
        EXPECT_EQ(c.used ? 1 : 0, CServerConfigStorage::Instance()->GetServerCount());
        if (c.used) {
            EXPECT_EQ(before, Inode(kConfFile));
            EXPECT_EQ(text, ReadFile(kConfFile));
            EXPECT_TRUE(m_warning.empty());
        } else {
            EXPECT_EQ("检测到网关服务器配置信息被篡改，将清空网关服务器配置。", m_warning);
            EXPECT_TRUE(log.Contains("CConfigFile::UpdateConfig svrconf verify error, clear svrconf", V4LOG_ERROR));
            // Dropping the list also rewrites the file: svrconf is gone from it, while unrelated
            // members such as AutoRun stay.
            neb::CJsonObject doc(ReadFile(kConfFile));
            neb::CJsonObject svr;
            EXPECT_FALSE(doc.Get("svrconf", svr));
            EXPECT_EQ("true", doc("AutoRun"));
        }
    }
    // A file without a digest is adopted: the remembered digest is its list's.
    m_isolation = true;
    // The remembered digest is emptied after the file is written and before it is loaded, so the
    // value compared below can come from this load alone.
    WriteFile(kConfFile, FileWith(kList, ""));
    CConfigFile::Instance()->UpdateConfig(R"({"configFileHash": ""})", 0, false);
    ASSERT_EQ(0, CConfigFile::Instance()->LoadJsonConfFile());
    EXPECT_EQ(good, CConfigFile::Instance()->ConfFileHash());
}

TEST_F(ConfigDigestTest, DesktopUpdateInIsolationModeNeedsADownloadedConfiguration)
{
    const char other[] = R"({"defaultSelect": "gw2", "svrList": [{"svr_id": "gw2"}, {"svr_id": "gw3"}]})";
    // Both values go through the same update and both calls return 0. With 0 the stored gw1 list
    // and its digest stay, so the count remains 1; with 1 the two-entry list replaces it and the
    // digest is computed anew.
    for (int editorType : {0, 1}) {
        SCOPED_TRACE(editorType);
        WriteFile(kConfFile, FileWith(kList, ReferenceDigest(kList)));
        ASSERT_EQ(0, CConfigFile::Instance()->LoadJsonConfFile());
        const std::string update =
            std::string("{\"editorType\": ") + std::to_string(editorType) + ", \"svrconf\": " + other + "}";
        ASSERT_EQ(0, CConfigFile::Instance()->UpdateConfig(update.c_str(), 0, true));
        neb::CJsonObject doc(ReadFile(kConfFile));
        if (editorType == 1) {
            EXPECT_EQ(2, CServerConfigStorage::Instance()->GetServerCount());
            // Both sides are printed compactly, so the formatting of the saved file plays no part
            // in the comparison.
            EXPECT_EQ(neb::CJsonObject(other).ToString(), doc["svrconf"].ToString());
            EXPECT_EQ(ReferenceDigest(other), doc("configFileHash"));
            EXPECT_EQ(ReferenceDigest(other), CConfigFile::Instance()->ConfFileHash());
        } else {
            EXPECT_EQ(1, CServerConfigStorage::Instance()->GetServerCount());
            EXPECT_EQ(neb::CJsonObject(kList).ToString(), doc["svrconf"].ToString());
            EXPECT_EQ(ReferenceDigest(kList), doc("configFileHash"));
        }
    }
}

TEST_F(ConfigDigestTest, SwitchingIntoIsolationWritesTheDigest)
{
    struct Case {
        const char* name;
        std::string file;
        std::string svrconf;
    };
    // The second file has no svrconf at all. It still gets a digest, namely that of empty text.
    const Case cases[] = {
        {"with a list", FileWith(kList, ""), kList},
        {"without a list", R"({"AutoRun": true})", ""},
    };
    // Loaded before the switch, outside isolation mode.
    m_isolation = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kConfFile, c.file);
        ASSERT_EQ(0, CConfigFile::Instance()->LoadJsonConfFile());
        CConfigFile::Instance()->InitSvrConfSM3();
        EXPECT_EQ(ReferenceDigest(c.svrconf), neb::CJsonObject(ReadFile(kConfFile))("configFileHash"));
    }
}
