// qg_config.json: load, defaults, merge and save.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <sys/mount.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "AtomicFileWriter.h"
#include "BaseConfigStorage.h"
#include "CJsonObject.hpp"
#include "ConfigFile.h"
#include "ConfigFileLock.h"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include "ConfigSandbox.h"
#include "LocalProxyConfigStorage.h"

using namespace cfgtest;

namespace {

// Top-level member names of a JSON object text, in order.
std::vector<std::string> Keys(const std::string& text)
{
    // A small scanner of its own, because the tests need the order in which names stand in the
    // text. For {"a":1,"b":{"c":2}} it returns a and b: c is met at depth 2 and skipped. It
    // expects well-formed JSON.
    std::vector<std::string> keys;
    // Member names are the strings followed by ':' one level of braces deep.
    int depth = 0;
    bool inString = false;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // The character behind a backslash is taken along unseen, so an escaped quote does not
            // end the string. Names are returned with their escapes as written.
            if (c == '\\') {
                current += c;
                current += text[++i];
            } else if (c == '"') {
                inString = false;
                // A string value and a name look alike until the next character that is not white
                // space: only a name is followed by a colon. Skipping the white space makes this
                // work for compact and formatted text.
                size_t j = text.find_first_not_of(" \t\r\n", i + 1);
                if (depth == 1 && j != std::string::npos && text[j] == ':') keys.push_back(current);
            } else {
                current += c;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            // Brackets count like braces, so the members of an object in a top-level array are at
            // depth 3 and are not taken for top-level names.
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return keys;
}

neb::CJsonObject FileDoc()
{
    // Reads the file again on each call, so checks made through it see what was saved and not the
    // document held in memory.
    return neb::CJsonObject(ReadFile(kConfFile));
}

// The files kept aside next to the configuration, oldest first.
std::vector<std::string> KeptAside()
{
    std::vector<std::string> names;
    // ls sorts by name, and the digits in the names make that the order of age. With -d a folder
    // that was kept aside is listed itself instead of its contents; without a match the list is
    // simply empty.
    FILE* p = popen("ls -1 -d /opt/velmar/etc/qg_config.json.bad* 2>/dev/null", "r");
    char line[512];
    while (p != nullptr && fgets(line, sizeof(line), p) != nullptr) {
        std::string name = line;
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    if (p != nullptr) pclose(p);
    return names;
}

// Conf() is one object for the whole process, so a document, credential or flag from an earlier
// test may still be held. Tests therefore load their own file or reset the flag before they check
// anything.
class ConfigFileTest : public ConfigSandbox {
protected:
    CConfigFile* Conf() { return CConfigFile::Instance(); }
};

}  // namespace

TEST_F(ConfigFileTest, UnusableFilesAreReplacedByTheDefaults)
{
    // present false means that no file is written. log is a part of the expected message, and
    // keptAside tells whether the old content has to survive under another name.
    struct Case {
        const char* name;
        bool present;
        std::string text;
        const char* log;
        bool keptAside;
    };
    // Missing and empty files hold nothing worth keeping, so they are not set aside. Texts with a
    // zero byte need an explicit length (14 and 17), or the string would end at that byte. The
    // byte positions count from 0: {"tid": "a"} takes bytes 0 to 11, so the zero byte behind it is
    // at 12, and a second document behind a line end starts at 13. The last row is 33 MiB, just
    // over the limit.
    const Case cases[] = {
        {"missing", false, "", "LoadJsonConfFile /opt/velmar/etc/qg_config.json is not exist", false},
        {"empty", true, "", "LoadJsonConfFile GetFileSize for  /opt/velmar/etc/qg_config.json failed,ret 0", false},
        {"not json", true, "{\"svrconf\": {\"defaultSelect\": \"gw1\",", "CConfigFile::UpdateConfig conf parse error",
         true},
        {"not json up to a zero byte", true, std::string("{\"tid\": \"a\0\"}\n", 14),
         "CConfigFile::UpdateConfig conf parse error", true},
        {"a folder", true, "", "LoadJsonConfFile /opt/velmar/etc/qg_config.json cannot be read, kept as", true},
        {"a pipe", true, "", "LoadJsonConfFile /opt/velmar/etc/qg_config.json cannot be read, kept as", true},
        {"a comment", true, "{\"tid\": \"a\" /* x */}",
         "LoadJsonConfFile /opt/velmar/etc/qg_config.json is not valid JSON (", true},
        {"a second document", true, "{\"tid\": \"a\"}\n{\"tid\": \"b\"}",
         "LoadJsonConfFile /opt/velmar/etc/qg_config.json has data after its JSON document at byte 13, kept as", true},
        {"data behind a zero byte", true, std::string("{\"tid\": \"a\"}\0junk", 17),
         "LoadJsonConfFile /opt/velmar/etc/qg_config.json has data after its JSON document at byte 12, kept as", true},
        {"larger than 32 MiB", true, "{\"tid\": \"" + std::string(33 << 20, 'x') + "\"}",
         "LoadJsonConfFile /opt/velmar/etc/qg_config.json is larger than 32 MiB, kept as", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trailing star also removes the files kept aside by the row before, so the count
        // below belongs to this row.
        RunShell("rm -rf /opt/velmar/etc/qg_config.json*");
        // A folder and a pipe cannot be described by text, so they are recognised by the name of
        // the row. Renaming one of these rows changes what gets created.
        bool folder = std::string(c.name) == "a folder", pipe = std::string(c.name) == "a pipe";
        // The file inside shows later that the folder was kept with its contents.
        if (folder) RunShell("mkdir /opt/velmar/etc/qg_config.json && echo x > /opt/velmar/etc/qg_config.json/f");
        // A plain open of a pipe for reading waits for a writer, and there is none here. The load
        // has to come back without one.
        if (pipe) RunShell("mkfifo /opt/velmar/etc/qg_config.json");
        if (c.present && !folder && !pipe) WriteFile(kConfFile, c.text);
        qg_testing::CLogCapture log;
        EXPECT_EQ(-1, Conf()->LoadJsonConfFile());
        EXPECT_TRUE(log.Contains(c.log));
        std::vector<std::string> kept = KeptAside();
        ASSERT_EQ(c.keptAside ? 1u : 0u, kept.size());
        if (c.keptAside) {
            if (folder) {
                // The folder was moved as a whole, so its file is found under the new name.
                EXPECT_EQ("x\n", ReadFile(kept[0] + "/f"));
            } else if (!pipe) {
                // The pipe is left out of this check because reading it would block.
                EXPECT_EQ(c.text, ReadFile(kept[0]));
            }
            if (!pipe) {
                // A folder needs the execute bit to be entered, hence 0700 where a file gets 0600.
                EXPECT_EQ(folder ? 0700u : 0600u, Mode(kept[0]));
            }
            EXPECT_TRUE(log.Contains("kept as " + kept[0]));
            // The command replies name the file kept aside and why.
            neb::CJsonObject reply;
            Conf()->AddSetAsideNotice(reply);
            EXPECT_EQ(kept[0], reply["configSetAside"]("path"));
            const std::string prefix = "LoadJsonConfFile /opt/velmar/etc/qg_config.json ";
            // Works out the reason expected in the reply from the expected log text. A message
            // with the common prefix loses it and everything from ", kept as" on, so the row above
            // 32 MiB leaves "is larger than 32 MiB". The parse errors logged by UpdateConfig have
            // no such prefix, and their reason starts with "is not valid JSON (".
            std::string why = std::string(c.log).compare(0, prefix.size(), prefix) == 0
                                  ? std::string(c.log).substr(prefix.size())
                                  : std::string("is not valid JSON (");
            why = why.substr(0, why.find(", kept as"));
            // A position of 0 means that the reason starts with the expected words; details such
            // as the parse position may follow.
            EXPECT_EQ(0u, reply["configSetAside"]("reason").find(why)) << reply.ToString();
        }

        // The load itself leaves no usable file behind. Writing the defaults is a second step,
        // which has to work after each kind of failure.
        EXPECT_EQ(0, Conf()->RestoreDefaultJsonConfFile());
        EXPECT_EQ(0600u, Mode(kConfFile));
        std::string text = ReadFile(kConfFile);
        // The extra parentheses keep the commas of the braced list from being read as separators
        // of macro arguments.
        EXPECT_EQ((std::vector<std::string>{"AutoRun", "OpenMainPage", "OpenPanel", "OpenDebugLog", "Upgrade",
                                            "VelMarModule", "paltform", "commport", "localproxy", "engineConf"}),
                  Keys(text));
        // The file holds the loaded document, printed formatted.
        EXPECT_EQ(text, neb::CJsonObject(Conf()->GetConfFileContent()).ToFormattedString());
        // The defaults also have to reach the running settings: 10318 is svr_port and 10315 is
        // notify_port of the default document.
        _st_BaseInfo base = CBaseConfigStorage::Instance()->BaseInfoCopy();
        EXPECT_EQ(10318, base.nUIMgrPort);
        EXPECT_EQ(10315, base.nUIStateSvcPort);
        EXPECT_TRUE(base.mPlatform.strArch.empty());
        _st_LocalProxyInfo proxy = CLocalProxyConfigStorage::Instance()->LocalProxyInfoCopy();
        EXPECT_EQ(11080, proxy.stSocksProxyInfo.nPort);
        EXPECT_FALSE(proxy.stSocksProxyInfo.bEnable);
        EXPECT_EQ(18080, proxy.stHttpProxyInfo.nPort);
    }
}

// A UTF-8 byte-order mark (editors put one) is no reason to drop the file.
TEST_F(ConfigFileTest, ByteOrderMarkIsAccepted)
{
    // A hex escape runs on as long as hex digits follow. The brace behind \xBF ends it here; a
    // letter from a to f in that place would become part of the escape.
    WriteFile(kConfFile, "\xEF\xBB\xBF{\"tid\": \"with-mark\", \"svrconf\": {\"svrList\": []}}\n");
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    EXPECT_EQ("with-mark", neb::CJsonObject(Conf()->GetConfFileContent())("tid"));
    // An accepted file must not leave a copy aside either.
    EXPECT_TRUE(KeptAside().empty());
}

// Every broken file is kept under its own name (an earlier one may hold the
// saved credential), owner only, the newest few of them.
TEST_F(ConfigFileTest, BrokenFilesAreKeptAsideEachUnderItsOwnNameBounded)
{
    RunShell("rm -rf /opt/velmar/etc/qg_config.json*");
    const int broken = 8;
    // Eight broken files against a limit of five. The numbered text tells later which of them
    // survived.
    for (int i = 0; i < broken; ++i) {
        WriteFile(kConfFile, "{\"broken\": " + std::to_string(i));
        // Set to a wider mode on purpose, so that the 0600 found on the kept file must come from
        // setting it aside.
        chmod(kConfFile, 0644);
        EXPECT_EQ(-1, Conf()->LoadJsonConfFile());
        // The broken file is moved and not copied, so the next round starts with no file in place.
        EXPECT_FALSE(Exists(kConfFile));
    }
    std::vector<std::string> kept = KeptAside();
    ASSERT_EQ(5u, kept.size());
    // A set, so that two kept files with the same content would show as a missing number in the
    // check below, which looks for 3 to 7.
    std::set<std::string> texts;
    for (const auto& path : kept) {
        EXPECT_EQ(0600u, Mode(path)) << path;
        // regex_match has to cover the whole path, so a name with anything else behind the digits
        // fails.
        EXPECT_TRUE(std::regex_match(path, std::regex(R"(/opt/velmar/etc/qg_config\.json\.bad-\d{8}-\d{6}-\d{6}(-\d+)?)")))
            << path;
        texts.insert(ReadFile(path));
    }
    // The five newest are the ones kept.
    for (int i = broken - 5; i < broken; ++i) EXPECT_EQ(1u, texts.count("{\"broken\": " + std::to_string(i))) << i;
}

TEST_F(ConfigFileTest, LoadingTightensTheFileToOwnerOnly)
{
    // The default file is valid, so the result of the loads below depends on the mode alone.
    ASSERT_EQ(0, Conf()->InitDefaultConfigFile());
    // The modes open the file to group and others together and to one of them at a time; 0600 must
    // stay as it is. A failure prints the mode as a decimal number, 0644 as 420.
    for (mode_t mode : {0644, 0666, 0640, 0604, 0600}) {
        ASSERT_EQ(0, chmod(kConfFile, mode));
        EXPECT_EQ(0, Conf()->LoadJsonConfFile()) << mode;
        EXPECT_EQ(0600u, Mode(kConfFile)) << mode;
    }
}

TEST_F(ConfigFileTest, DefaultDocumentContent)
{
    ASSERT_EQ(0, Conf()->InitDefaultConfigFile());
    neb::CJsonObject doc = FileDoc();
    neb::CJsonObject svr;
    // The defaults contain no gateway list, so Get has to report the section as absent.
    EXPECT_FALSE(doc.Get("svrconf", svr));
    // The brackets step into a section, and the parentheses return a member's value as text. That
    // is why numbers are compared with strings here, as in "30" for WaitTime.
    EXPECT_EQ("Tvn234SKFEngine", doc["engineConf"]("defaultSelect"));
    EXPECT_EQ("3", doc["engineConf"]["skfModuleConf"]("defaultSelect"));
    // This reference points into doc, so doc must not be assigned or go out of scope while it is
    // in use.
    neb::CJsonObject& modules = doc["engineConf"]["skfModuleConf"]["skfModuleList"];
    ASSERT_EQ(3, modules.GetArraySize());
    EXPECT_EQ("libskf_tvnapp.so", modules[1]("SkfLib"));
    EXPECT_EQ((std::vector<std::string>{"ModuleID", "ProductName", "AppName", "ContainerName", "IssuerName",
                                        "DevName", "SkfLib", "CertMode", "HardAlgFlag"}),
              Keys(modules[2].ToString()));
    neb::CJsonObject& engines = doc["engineConf"]["engineList"];
    ASSERT_EQ(2, engines.GetArraySize());
    EXPECT_EQ((std::vector<std::string>{"AgrithType", "EngineShowName", "EngineFile", "EngineID", "Symmetry",
                                        "Asymmetry", "Degest"}),
              Keys(engines[0].ToString()));
    // The second engine has EngineID before EngineFile, the first one the other way round. The
    // order is part of the written document and differs between the entries.
    EXPECT_EQ((std::vector<std::string>{"AgrithType", "EngineShowName", "EngineID", "EngineFile", "Symmetry",
                                        "Asymmetry", "Degest"}),
              Keys(engines[1].ToString()));
    // Counts the switches and checks the last one, so a switch appended to the defaults has to be
    // entered here too.
    EXPECT_EQ(17u, Keys(doc["VelMarModule"].ToString()).size());
    EXPECT_EQ("enableIpsecServerDetect", Keys(doc["VelMarModule"].ToString()).back());
    EXPECT_EQ("30", doc["Upgrade"]("WaitTime"));
}

TEST_F(ConfigFileTest, DefaultDocumentHoldsEveryKeyInOrder)
{
    // Every member of the built-in defaults, in the order they are written.
    const std::string expected = std::string("{") +
        R"("AutoRun":true,"OpenMainPage":false,"OpenPanel":true,"OpenDebugLog":false,)"
        R"("Upgrade":{"CheckNewVersion":true,"UpgradeAddr":"","RandomWait":false,"WaitTime":30},)"
        R"("VelMarModule":{"enableServiceKeepAlive":false,"ipv6":false,"diableWarnHint":false,)"
        R"("checkKeyEvent":true,"CheckKeyPassword":false,"showSavePwd":true,"showAutoLogin":true,)"
        R"("showIpsecCfg":false,"enableConsoleOutputLog":false,"enableTerminalId":false,)"
        R"("enableTunnelSocketShare":false,"enableTunWriteDirect":true,"enableSM4SoftEncrpty":true,)"
        R"("enableDebugLevel2":false,"enableNODelay":false,"autoDetectSKFMiddleware":true,)"
        R"("enableIpsecServerDetect":false},)"
        R"("paltform":{},)"
        R"("commport":{"notify_port":10315,"svr_port":10318},)"
        R"("localproxy":{"httpproxy":false,"httpproxy_port":18080,"socksproxy":false,"socksproxy_port":11080,)"
        R"("nfeproxy":true,"nfeproxy_port":10800,"netcap":false,"netcap_port":10800},)"
        R"("engineConf":{"defaultSelect":"Tvn234SKFEngine","engineList":[)"
        R"({"AgrithType":1,"EngineShowName":"RSA SKF引擎","EngineFile":"librsaskfeng.so",)"
        R"("EngineID":"TvnRsaSKFEngine","Symmetry":"2.16.840.1.101.3.4.1.42","Asymmetry":"1.2.840.113549.1.1.1",)"
        R"("Degest":"1.3.14.3.2.26"},)"
        R"({"AgrithType":2,"EngineShowName":"国密SKF引擎","EngineID":"Tvn234SKFEngine",)"
        R"("EngineFile":"libskfsmeng.so","Symmetry":"1.2.156.10197.1.104","Asymmetry":"1.2.156.10197.1.501",)"
        R"("Degest":"1.2.156.10197.1.401"}],)"
        R"("skfModuleConf":{"defaultSelect":"3","skfModuleList":[)"
        R"({"ModuleID":"4","ProductName":"龙脉GM3000","AppName":"","ContainerName":"","IssuerName":"",)"
        R"("DevName":"","SkfLib":"libskflm.so","CertMode":0,"HardAlgFlag":0},)"
        R"({"ModuleID":"3","ProductName":"Orvane K3","AppName":"","ContainerName":"","IssuerName":"",)"
        R"("DevName":"","SkfLib":"libskf_tvnapp.so","CertMode":0,"HardAlgFlag":0},)"
        R"({"ModuleID":"6","ProductName":"海泰HT20103","AppName":"","ContainerName":"","IssuerName":"",)"
        R"("DevName":"","SkfLib":"libskfht.so","CertMode":0,"HardAlgFlag":0}]}}})";
    // Whatever the document held before, nothing of it survives the rebuild.
    WriteFile(kConfFile, R"({"svrconf": {"defaultSelect": "g"}, "userCredential": {"passwd": "p"}})");
    // Loading puts svrconf and userCredential into the held document first, so that the rebuild
    // has something to drop.
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    ASSERT_EQ(0, Conf()->InitDefaultConfigFile());
    // The file is written formatted, so it is parsed and printed compactly before the comparison.
    // The held document is checked as well, because both must have been rebuilt.
    EXPECT_EQ(expected, FileDoc().ToString());
    EXPECT_EQ(expected, Conf()->GetConfFileContent());
}

TEST_F(ConfigFileTest, EmptyObjectLoadsAndIsNotRewritten)
{
    WriteFile(kConfFile, "{}");
    // The text alone would not reveal a rewrite with the same content; the inode does.
    ino_t before = Inode(kConfFile);
    EXPECT_EQ(0, Conf()->LoadJsonConfFile());
    EXPECT_EQ(before, Inode(kConfFile));
    EXPECT_EQ("{}", ReadFile(kConfFile));
}

TEST_F(ConfigFileTest, UpdateKeepsUnknownMembersAndKeyOrder)
{
    // The members stand in an order unlike that of the defaults, and some are unknown to the
    // program. A save that rebuilt the document from the settings would lose both.
    const std::string original = R"({
        "zUnknown": {"keep": [1, 2, {"deep": "x"}]},
        "localproxy": {"socksproxy_port": 2080, "socksproxy": false, "httpproxy_port": 3080},
        "Upgrade": {"WaitTime": 5, "UpgradeAddr": "http://old", "Extra": true},
        "AutoRun": true,
        "VelMarModule": {"custom": 7, "autoDetectSKFMiddleware": false},
        "aLast": "text"
    })";
    WriteFile(kConfFile, original);
    // AutoRun is true in the file and false in the update, so the script has to exist and succeed.
    RunShell("printf '#!/bin/sh\\nexit 0\\n' > /opt/velmar/bin/autorun.sh && chmod +x /opt/velmar/bin/autorun.sh");
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    // Mixes members that exist in the file, new ones, and two at the end that must not be stored:
    // unknownInUpdate and editorType.
    const std::string update = R"({"tid": "T-1", "AutoRun": false, "OpenPanel": false,
        "Upgrade": {"UpgradeAddr": "https://new:8443", "CheckNewVersion": true},
        "VelMarModule": {"autoDetectSKFMiddleware": true, "ipv6": true},
        "localproxy": {"socksproxy": true, "socksproxy_port": 9999, "httpproxy_port": 9998},
        "unknownInUpdate": 1, "editorType": 0})";
    // This call passes the length of the text. Many other calls here pass 0 with a text that ends
    // in a zero byte.
    ASSERT_EQ(0, Conf()->UpdateConfig(update.c_str(), (int)update.size(), true));
    EXPECT_EQ(0, Conf()->SaveConfigFileInfo());

    std::string text = ReadFile(kConfFile);
    // Members already in the file keep their places, changed or not. The new ones, tid and
    // OpenPanel, are appended at the end.
    EXPECT_EQ((std::vector<std::string>{"zUnknown", "localproxy", "Upgrade", "AutoRun", "VelMarModule", "aLast",
                                        "tid", "OpenPanel"}),
              Keys(text));
    neb::CJsonObject doc(text);
    EXPECT_EQ(R"({"keep":[1,2,{"deep":"x"}]})", doc["zUnknown"].ToString());
    // The file keeps its own ports, 2080 and 3080, although the update carries 9999 and 9998; from
    // this section only socksproxy is stored. The settings checked further down do have the new
    // ports.
    EXPECT_EQ(R"({"socksproxy_port":2080,"socksproxy":true,"httpproxy_port":3080})", doc["localproxy"].ToString());
    // A section is merged member by member: WaitTime and Extra stay, UpgradeAddr changes in place
    // and CheckNewVersion is added behind them.
    EXPECT_EQ(R"({"WaitTime":5,"UpgradeAddr":"https://new:8443","Extra":true,"CheckNewVersion":true})",
              doc["Upgrade"].ToString());
    // Of the two switches sent, the file takes autoDetectSKFMiddleware. ipv6 reaches the running
    // settings and is not added here.
    EXPECT_EQ(R"({"custom":7,"autoDetectSKFMiddleware":true})", doc["VelMarModule"].ToString());
    EXPECT_EQ("T-1", doc("tid"));
    EXPECT_EQ("false", doc("AutoRun"));

    // The running settings took the whole update, ports included.
    _st_LocalProxyInfo proxy = CLocalProxyConfigStorage::Instance()->LocalProxyInfoCopy();
    EXPECT_EQ(9999, proxy.stSocksProxyInfo.nPort);
    EXPECT_EQ(9998, proxy.stHttpProxyInfo.nPort);
    EXPECT_TRUE(CBaseConfigStorage::Instance()->IsIPv6On());
    // The port is the one contained in the new UpgradeAddr.
    EXPECT_EQ(AppGetUpgradeServerPort(), 8443);
}

TEST_F(ConfigFileTest, MergeTable)
{
    // Each row loads stored, applies update with saving switched on and compares a single
    // top-level member of the resulting file.
    struct Case {
        const char* name;
        const char* stored;
        const char* update;
        const char* member;  // stored member compared afterwards
        const char* expected;
    };
    // The first row expects nothing, because an update does not create an Upgrade section the file
    // lacks. In the engine rows the choice arrives as defaultSelectEngine or defaultSelectID and
    // is stored as defaultSelect. A module entry is matched by ModuleID, so entry 6 takes the new
    // values, CertMode and csp included, while entry 3 stays as it was.
    const Case cases[] = {
        {"upgrade section absent in the file", R"({"AutoRun": true})",
         R"({"Upgrade": {"CheckNewVersion": true, "UpgradeAddr": "http://x"}})", "Upgrade", ""},
        {"engine choice by its other name", R"({"engineConf": {"defaultSelect": "A"}})",
         R"({"engineConf": {"defaultSelectEngine": "B"}})", "engineConf", R"({"defaultSelect":"B"})"},
        {"module choice and its entry",
         R"({"engineConf": {"skfModuleConf": {"defaultSelect": "3", "skfModuleList": [
              {"ModuleID": "3", "AppName": "", "CertMode": 0}, {"ModuleID": "6", "AppName": ""}]}}})",
         R"({"engineConf": {"skfModuleConf": {"defaultSelectID": "6", "skfModuleList": [
              {"ModuleID": "6", "AppName": "APP", "CertMode": 2, "csp": {"DefaultProvider": "P"}}]}}})",
         "engineConf",
         R"({"skfModuleConf":{"defaultSelect":"6","skfModuleList":[{"ModuleID":"3","AppName":"","CertMode":0},)"
         R"({"ModuleID":"6","AppName":"APP","CertMode":2,"csp":{"DefaultProvider":"P"}}]}})"},
        {"no svrconf keeps the stored list and digest",
         R"({"svrconf": {"defaultSelect": "g"}, "configFileHash": "abc"})", R"({"tid": "t"})", "svrconf",
         R"({"defaultSelect":"g"})"},
        {"IPSecConf replaced whole", R"({"IPSecConf": {"old": 1}})",
         R"({"IPSecConf": {"modeConf": true, "ikeVersion": "GMv1"}})", "IPSecConf",
         R"({"modeConf":true,"ikeVersion":"GMv1"})"},
        {"wrongly typed values are not stored", R"({"AutoRun": true, "localproxy": {"socksproxy": false}})",
         R"({"AutoRun": "no", "localproxy": {"socksproxy": 1}})", "localproxy", R"({"socksproxy":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kConfFile, c.stored);
        // Loading replaces the held document, so nothing is merged into the row before.
        ASSERT_EQ(0, Conf()->LoadJsonConfFile());
        ASSERT_EQ(0, Conf()->UpdateConfig(c.update, 0, true));
        neb::CJsonObject doc = FileDoc();
        neb::CJsonObject member;
        // The result is not checked: when the member is absent, member stays empty and prints as
        // an empty text, which is what the first row expects.
        doc.Get(c.member, member);
        EXPECT_EQ(c.expected, member.ToString());
    }
    // The untouched digest of the "no svrconf" case.
    WriteFile(kConfFile, R"({"svrconf": {"defaultSelect": "g"}, "configFileHash": "abc"})");
    // A row compares one member, so the digest stored beside the list gets a run of its own.
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    ASSERT_EQ(0, Conf()->UpdateConfig(R"({"tid": "t"})", 0, true));
    EXPECT_EQ("abc", FileDoc()("configFileHash"));
}

TEST_F(ConfigFileTest, EngineUpdateFlagsARestart)
{
    WriteFile(kConfFile, R"({"engineConf": {"defaultSelect": "A"}})");
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    // The flag belongs to the shared object and could still be set by an earlier test.
    Conf()->ResetEngineConfigUpdate();
    bool handedOver = false;
    // The hook writes to a local variable by reference, so it must not be called once this test
    // has ended.
    ConfigHooks().parseEngineConf = [&](neb::CJsonObject& section, bool update) {
        // Takes both to count: the call is marked as an update, and the section already carries
        // the new choice.
        handedOver = update && section("defaultSelect") == "B";
        return 0;
    };
    // The same text is applied twice and only the last argument differs. Without saving, the flag
    // stays clear; with it, the section is handed over and the restart is flagged.
    ASSERT_EQ(0, Conf()->UpdateConfig(R"({"engineConf": {"defaultSelect": "B"}})", 0, false));
    EXPECT_FALSE(Conf()->GetEngineConfigUpdate());
    ASSERT_EQ(0, Conf()->UpdateConfig(R"({"engineConf": {"defaultSelect": "B"}})", 0, true));
    EXPECT_TRUE(handedOver);
    EXPECT_TRUE(Conf()->GetEngineConfigUpdate());
    // Leaves no pending restart for the tests that follow.
    Conf()->ResetEngineConfigUpdate();
}

TEST_F(ConfigFileTest, TextErrorsAndNullText)
{
    qg_testing::CLogCapture log;
    // A null text is an update with nothing in it: it succeeds and logs its begin and end, but no
    // save.
    EXPECT_EQ(0, Conf()->UpdateConfig(nullptr, 0, true));
    EXPECT_TRUE(log.Contains("ConfFile update config begin!update flag true"));
    EXPECT_TRUE(log.Contains("ConfFile update config end!"));
    EXPECT_FALSE(log.Contains("Desktop App save config"));
    EXPECT_EQ(-1, Conf()->UpdateConfig("[1,", 3, true));
    EXPECT_TRUE(log.Contains("CConfigFile::UpdateConfig conf parse error:"));

    // The error names where parsing stopped; the text behind it, which may
    // hold the saved password, stays out of the log.
    const std::string broken = R"({"tid": "t" x, "userCredential": {"passwd": "s3cret-pw", "pinCode": "8642"}})";
    // The parse error logged above would otherwise satisfy the check below.
    log.Clear();
    // The same broken text goes through both ways in, the direct update and the load from the
    // file, and neither may log what stands behind the error.
    EXPECT_EQ(-1, Conf()->UpdateConfig(broken.c_str(), 0, true));
    WriteFile(kConfFile, broken);
    EXPECT_EQ(-1, Conf()->LoadJsonConfFile());
    EXPECT_TRUE(log.Contains("CConfigFile::UpdateConfig conf parse error:"));
    // The stray x is at byte 12: {"tid": "t" fills bytes 0 to 10 and a space follows.
    EXPECT_TRUE(log.Contains("byte " + std::to_string(broken.find("x,"))));
    EXPECT_FALSE(log.Contains("s3cret-pw"));
    EXPECT_FALSE(log.Contains("8642"));
}

TEST_F(ConfigFileTest, SavedCredential)
{
    struct Case {
        const char* name;
        std::string section;
        int authType;
        std::string uid, user, password;
    };
    const std::string longPwd(200, 'p');
    // The first row shows that an empty section still gives a credential, with default values. The
    // password of 200 characters has to come back as its first 127. In the last row a number sent
    // as text and a name sent as a number are both ignored, so the defaults remain.
    const Case cases[] = {
        {"empty", "{}", 0, "", "", ""},
        {"full", R"({"authType": 1, "svrID": "gw1", "username": "u", "passwd": "pw"})", 1, "gw1", "u", "pw"},
        {"long password is cut", R"({"passwd": ")" + longPwd + R"("})", 0, "", "", longPwd.substr(0, 127)},
        {"types are strict", R"({"authType": "1", "username": 5})", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string(R"({"userCredential": )") + c.section + "}";
        WriteFile(kConfFile, text);
        ASSERT_EQ(0, Conf()->LoadJsonConfFile());
        UserCredentialPTR cred = Conf()->GetAutoLoginUserCred();
        // The checks below dereference the pointer, so an absent credential has to stop the test
        // here.
        ASSERT_TRUE(cred);
        EXPECT_EQ(c.authType, cred->nAuthType);
        EXPECT_EQ(c.uid, cred->szUid);
        EXPECT_EQ(c.user, cred->szUserName);
        EXPECT_EQ(c.password, cred->szPassword);
        EXPECT_STREQ("", cred->szPin);
        EXPECT_TRUE(cred->strToken.empty());
    }
    // A text without the section leaves the held credential in place; the
    // file keeps its secrets readable by the owner only.
    UserCredentialPTR held = Conf()->GetAutoLoginUserCred();
    // This file has no userCredential section, unlike those of the rows above.
    WriteFile(kConfFile, "{}");
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    // Compares the pointers, so the load must have left the very same object in place and not made
    // an equal one.
    EXPECT_EQ(held, Conf()->GetAutoLoginUserCred());
    ASSERT_EQ(0, Conf()->SaveJsonConfFile());
    EXPECT_EQ(0600u, Mode(kConfFile));
}

// The key PIN lives only in the root-only store: a PIN an older file holds
// moves there and out of the file, one the desktop program sends goes there
// and never into the file.
TEST_F(ConfigFileTest, SavedPinMovesToThePrivateStore)
{
    // The PIN store is a file of its own beside the configuration.
    const std::string store = Etc("autologin.pin");
    const std::string oldFile =
        R"({"tid": "t", "userCredential": {"authType": 1, "svrID": "gw1", "pinCode": "8642"}, "AutoRun": true})";
    WriteFile(kConfFile, oldFile);
    // One load does all of it: it writes the store, clears the PIN in the held credential and
    // rewrites the configuration without it.
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    EXPECT_EQ("8642", ReadFile(store));
    EXPECT_EQ(0600u, Mode(store));
    EXPECT_STREQ("", Conf()->GetAutoLoginUserCred()->szPin);
    std::string saved = ReadFile(kConfFile);
    EXPECT_EQ(std::string::npos, saved.find("8642")) << saved;
    // The member itself has to go; an empty pinCode left in the file would fail here.
    EXPECT_EQ(std::string::npos, saved.find("pinCode")) << saved;
    // The rest of the file is unchanged, in order.
    EXPECT_EQ((std::vector<std::string>{"tid", "userCredential", "AutoRun"}), Keys(saved));
    neb::CJsonObject doc;
    std::string uid;
    ASSERT_TRUE(doc.Parse(saved));
    // The rest of the section the PIN was taken from survives the rewrite.
    EXPECT_TRUE(doc["userCredential"].Get("svrID", uid));
    EXPECT_EQ("gw1", uid);

    // Loaded again: nothing left to move, the store keeps the PIN.
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    // A file without pinCode must not be taken as a wish to empty the store.
    EXPECT_EQ("8642", ReadFile(store));

    // An update from the desktop program with a PIN, saved.
    const std::string update = R"({"userCredential": {"pinCode": "1357"}})";
    ASSERT_EQ(0, Conf()->UpdateConfig(update.c_str(), (int)update.size(), true));
    // The store already has the new PIN when the update returns. The save below then shows that
    // the held document does not bring it back into the file.
    EXPECT_EQ("1357", ReadFile(store));
    ASSERT_EQ(0, Conf()->SaveJsonConfFile());
    EXPECT_EQ(std::string::npos, ReadFile(kConfFile).find("1357"));

    // A store that cannot be written: the PIN stays where it was and in
    // memory, so automatic login still has it; nothing is lost.
    ASSERT_EQ(0, RunShell("rm -f " + store + " && mkdir " + store));
    // The store's name now belongs to a folder, which stops a write even for root, whom permission
    // bits would not. The file with the old PIN is put back so that the load tries the move again.
    WriteFile(kConfFile, oldFile);
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    EXPECT_STREQ("8642", Conf()->GetAutoLoginUserCred()->szPin);
    // The whole text is compared: when the PIN cannot be moved, the file is not rewritten at all.
    EXPECT_EQ(oldFile, ReadFile(kConfFile));
    // rmdir removes empty folders only, so this also shows that nothing was left inside.
    ASSERT_EQ(0, RunShell("rmdir " + store));
}

TEST_F(ConfigFileTest, SectionWriters)
{
    // The writers below change the held document and save it, so they need a complete one to start
    // from.
    ASSERT_EQ(0, Conf()->InitDefaultConfigFile());
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());

    // Virtual interface: a change of any field is saved; no change writes nothing.
    VirtualNetInterfaceCardInfo vnic;
    strcpy(vnic.Ip, "10.8.0.5");
    strcpy(vnic.Mask, "255.255.255.0");
    strcpy(vnic.Gateway, "10.8.0.1");
    strcpy(vnic.DNS, "10.8.0.53");
    Conf()->SaveCurVnicConf(&vnic);
    // The default document has no defaultVNIC section; the first save appends it as the last
    // member.
    EXPECT_EQ("defaultVNIC", Keys(ReadFile(kConfFile)).back());
    EXPECT_EQ(R"({"vnic_vip":"10.8.0.5","vnic_mask":"255.255.255.0","vnic_gw":"10.8.0.1","vnic_dns":"10.8.0.53"})",
              FileDoc()["defaultVNIC"].ToString());
    // Taken after the first save, so the two calls that follow, one with equal values and one with
    // null, must not replace the file.
    ino_t before = Inode(kConfFile);
    Conf()->SaveCurVnicConf(&vnic);
    Conf()->SaveCurVnicConf(nullptr);
    EXPECT_EQ(before, Inode(kConfFile));
    // A single differing field is enough to bring about a write.
    strcpy(vnic.Mask, "255.255.0.0");
    Conf()->SaveCurVnicConf(&vnic);
    EXPECT_EQ("255.255.0.0", FileDoc()["defaultVNIC"]("vnic_mask"));
    // Reads back into a fresh structure, so the mask must come from what was saved.
    VirtualNetInterfaceCardInfo read;
    Conf()->ReadCurVnicConf(&read);
    EXPECT_STREQ("255.255.0.0", read.Mask);

    // SKF module choice.
    before = Inode(kConfFile);
    // An empty choice is ignored and does not overwrite the stored one.
    Conf()->SaveCurSkfSelect("");
    EXPECT_EQ(before, Inode(kConfFile));
    Conf()->SaveCurSkfSelect("6");
    neb::CJsonObject doc = FileDoc();
    EXPECT_EQ("6", doc["engineConf"]["skfModuleConf"]("defaultSelect"));
    // Changing the choice must leave the list of modules beside it complete.
    EXPECT_EQ(3, doc["engineConf"]["skfModuleConf"]["skfModuleList"].GetArraySize());

    // Upgrade address into a document without the section, and over a
    // value of the wrong type.
    struct UpgradeCase {
        const char* stored;
        const char* expected;
    };
    // In the first row the section is created. In the second the number 5 gives way to the address
    // in the same place, ahead of WaitTime.
    const UpgradeCase upgrades[] = {
        {"{}", R"({"UpgradeAddr":"http://up:81/x"})"},
        {R"({"Upgrade": {"UpgradeAddr": 5, "WaitTime": 1}})", R"({"UpgradeAddr":"http://up:81/x","WaitTime":1})"},
    };
    CBaseConfigStorage::Instance()->SetUpgradeUrl("http://up:81/x");
    for (const UpgradeCase& u : upgrades) {
        WriteFile(kConfFile, u.stored);
        ASSERT_EQ(0, Conf()->LoadJsonConfFile());
        // Set again after the load, so that the address to be saved is this one whatever the load
        // put into the settings.
        CBaseConfigStorage::Instance()->SetUpgradeUrl("http://up:81/x");
        Conf()->SaveCurUpgradeConf();
        EXPECT_EQ(u.expected, FileDoc()["Upgrade"].ToString());
    }

    // Feature switches.
    WriteFile(kConfFile, "{}");
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    Conf()->SaveVelMarModuleConf();
    std::vector<std::string> keys = Keys(FileDoc()["VelMarModule"].ToString());
    // A section created from nothing gets 16 of the 17 switches; CheckKeyPassword is the one left
    // out.
    EXPECT_EQ(16u, keys.size());
    EXPECT_EQ(keys.end(), std::find(keys.begin(), keys.end(), "CheckKeyPassword"));
    WriteFile(kConfFile, R"({"VelMarModule": {"ipv6": "yes", "custom": 1}})");
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    Conf()->SaveVelMarModuleConf();
    doc = FileDoc();
    keys = Keys(doc["VelMarModule"].ToString());
    // Here the section exists, so all 17 switches are written, and the unknown member custom makes
    // it 18. ipv6 is corrected in place and therefore stays first.
    EXPECT_EQ(18u, keys.size());
    EXPECT_EQ("ipv6", keys[0]);
    bool ipv6;
    // The text "yes" must have become a real boolean, or this typed Get would fail.
    EXPECT_TRUE(doc["VelMarModule"].Get("ipv6", ipv6));
}

TEST_F(ConfigFileTest, FeatureSwitchesAreWrittenUnderTheirOwnKeys)
{
    // The names stand in the order in which the writer adds them to an empty section. The final
    // comparison is on the printed text, so the order counts as well as the values.
    const char* const keys[] = {"enableServiceKeepAlive", "diableWarnHint", "CheckKeyPassword", "showSavePwd",
                                "showAutoLogin", "showIpsecCfg", "enableTerminalId", "enableTunnelSocketShare",
                                "enableTunWriteDirect", "enableSM4SoftEncrpty", "enableDebugLevel2", "enableNODelay",
                                "enableIpsecServerDetect", "ipv6", "checkKeyEvent", "enableConsoleOutputLog",
                                "autoDetectSKFMiddleware"};
    // One switch differs from all others: the writer must put each field back
    // under the key it was read from.
    for (const char* odd : keys) {
        // Both polarities are tried, so a switch that is stuck at on or at off is found too. With
        // 17 keys this makes 34 rounds.
        for (bool value : {true, false}) {
            SCOPED_TRACE(std::string(odd) + (value ? " on" : " off"));
            neb::CJsonObject module;
            for (const char* key : keys) {
                // The odd switch gets value and the other 16 its opposite. If two keys were
                // swapped, the odd value would turn up under the wrong name.
                bool on = strcmp(key, odd) == 0 ? value : !value;
                // The value is passed twice because this is the form of Add that stores a JSON
                // boolean.
                module.Add(key, on, on);
            }
            neb::CJsonObject doc;
            doc.Add("VelMarModule", module);
            WriteFile(kConfFile, doc.ToString());
            ASSERT_EQ(0, Conf()->LoadJsonConfFile());
            // The second load empties the section in the held document while the settings keep the
            // values of the first. What the save writes must therefore come from the settings.
            WriteFile(kConfFile, R"({"VelMarModule": {}})");
            ASSERT_EQ(0, Conf()->LoadJsonConfFile());
            Conf()->SaveVelMarModuleConf();
            EXPECT_EQ(module.ToString(), FileDoc()["VelMarModule"].ToString());
        }
    }
}

TEST_F(ConfigFileTest, FailedWriteLeavesThePreviousFile)
{
    // A small file system of its own that a filler file then fills up.
    ASSERT_EQ(0, mount("tmpfs", kEtc, "tmpfs", 0, "size=64k"));
    // Written while the small file system still has room, so there is a good file to lose.
    const std::string previous = R"({"AutoRun": true, "OpenMainPage": false, "tid": "old"})";
    WriteFile(kConfFile, previous);
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    const std::string before = Conf()->GetConfFileContent();
    // 64 blocks of 4 KiB are 256 KiB, four times the size of the file system, so dd runs until no
    // room is left.
    RunShell("dd if=/dev/zero of=/opt/velmar/etc/filler bs=4k count=64 2>/dev/null");
    qg_testing::CLogCapture log;
    // A save is all or nothing: the failed one leaves neither the document
    // nor the settings changed, and no temporary file behind.
    const std::string update = R"({"OpenMainPage": true, "tid": ")" + std::string(20000, 'n') + R"("})";
    // An update that was understood but could not be written has a result of its own, kNotSaved.
    // The update carries 20000 characters so that it cannot fit into what little may be left.
    EXPECT_EQ(CConfigFile::kNotSaved, Conf()->UpdateConfig(update.c_str(), 0, true));
    EXPECT_TRUE(log.Contains("SaveJsonConfFile write /opt/velmar/etc/qg_config.json failed, previous file kept"));
    EXPECT_TRUE(log.Contains("CConfigFile::UpdateConfig not saved, nothing changed"));
    EXPECT_EQ(before, Conf()->GetConfFileContent());
    // OpenMainPage is true in the update, so this shows that the running settings were not touched
    // either.
    EXPECT_FALSE(CBaseConfigStorage::Instance()->IsShowMainPage());
    EXPECT_EQ(previous, ReadFile(kConfFile));
    // ls -A includes names that start with a dot, so the lock file is counted, and so would be a
    // temporary file left behind.
    EXPECT_EQ(0, RunShell("test $(ls -A /opt/velmar/etc | wc -l) -eq 3"));  // the file, its lock, the filler
    // Saving the unchanged document fails just the same, so it has to clean up after itself as
    // well.
    EXPECT_EQ(-1, Conf()->SaveConfigFileInfo());
    EXPECT_TRUE(log.Contains("SaveConfigFileInfo end,nRet = -1"));
    EXPECT_EQ(0, RunShell("test $(ls -A /opt/velmar/etc | wc -l) -eq 3"));
    // The next save, with room again, writes the old values, not the failed ones.
    RunShell("rm /opt/velmar/etc/filler");
    EXPECT_EQ(0, Conf()->SaveConfigFileInfo());
    // The refused tid is a run of the letter n; any part of it in the file would mean that the
    // failed update had stayed in memory.
    EXPECT_EQ(std::string::npos, ReadFile(kConfFile).find("nnnn"));
    // Unmounting brings back the folder that the small file system had covered.
    ASSERT_EQ(0, umount(kEtc));

    // Defaults that cannot be written show as a failed load.
    RunShell("rm -rf /opt/velmar/etc");
    // Drops the messages of the failed saves above, so the checks below see those of the restore.
    log.Clear();
    // The folder is gone, so there is no place to write the defaults to.
    EXPECT_EQ(-1, Conf()->RestoreDefaultJsonConfFile());
    EXPECT_TRUE(log.Contains("CConfigFile::RestoreDefaultJsonConfFile restore default config"));
    EXPECT_TRUE(log.Contains("CConfigFile::RestoreDefaultJsonConfFile failed"));
}

// A temporary file may hold the remembered password: it is owner only
// while it is written, whatever mode the finished file gets, and those an
// interrupted save left are removed when the file is loaded.
TEST_F(ConfigFileTest, TemporaryFilesAreOwnerOnlyAndLeftOnesAreCleared)
{
    const std::string target = Etc("plain.txt");
    // The mode asked for is that of the finished file. It is wider than 0600, so the two stages
    // can be told apart.
    CAtomicFileWriter writer(target.c_str(), 0644);
    ASSERT_TRUE(writer.Open());
    ASSERT_TRUE(writer.Write("secret", 6));
    // Looked at between Write and Commit, while the data is still under its temporary name. The
    // glob stands for the part of that name that differs from run to run.
    EXPECT_EQ(0, RunShell("test \"$(stat -c %a /opt/velmar/etc/plain.txt.tmp.*)\" = 600"));
    ASSERT_EQ(0, writer.Commit());
    // Commit puts the file under its final name with the mode asked for; the mask keeps the
    // permission bits and drops the file type.
    EXPECT_EQ(0644u, Mode(target) & 07777);

    WriteFile(kConfFile, R"({"tid": "t"})");
    // The suffix behind .tmp. has exactly six characters in both names, and this is how the load
    // recognises a leftover.
    const char* left[] = {"qg_config.json.tmp.AbC123", "qg_config.json.tmp.zzzzzz"};
    for (const char* name : left) WriteFile(Etc(name), R"({"userCredential": {"passwd": "pw"}})");
    // Not a temporary file of a save: kept.
    const char* other[] = {"qg_config.json.tmp.toolong7", "qg_config.json.bak", "other.json.tmp.AbC123"};
    // These names miss the pattern in one way each: a suffix of eight characters, no .tmp. part,
    // and another base name.
    for (const char* name : other) WriteFile(Etc(name), "x");
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    for (const char* name : left) EXPECT_FALSE(Exists(Etc(name))) << name;
    for (const char* name : other) EXPECT_TRUE(Exists(Etc(name))) << name;
}

// The save takes the advisory lock that other writers of the file (the
// management tool) hold while they edit it: it waits for the lock, and
// leaves the file alone when the lock does not come.
TEST_F(ConfigFileTest, SaveTakesTheFilesAdvisoryLock)
{
    const std::string previous = R"({"AutoRun": true, "tid": "old"})";
    WriteFile(kConfFile, previous);
    ASSERT_EQ(0, Conf()->LoadJsonConfFile());
    // The lock is on a separate file beside the configuration. flock belongs to the opened file,
    // so a lock on the configuration itself would stay with the old file once a save puts a new
    // one in its place.
    const std::string lockPath = CConfigFileLock::LockPath(kConfFile);
    EXPECT_EQ("/opt/velmar/etc/.qg_config.json.lock", lockPath);
    // In the first row the lock is freed after 300 ms and the save has to succeed; in the second
    // it is held to the end and the save has to give up.
    struct Case {
        int releaseAfterMs;  // -1: never
        int result;
        const char* tid;
    } cases[] = {{300, 0, "first"}, {-1, -1, "second"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tid);
        // flock counts per open and not per process, so this descriptor stands in the way of the
        // save although both are in the same program.
        int other = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(other, 0);
        // LOCK_NB makes the test fail at once, instead of hanging, if someone still holds the
        // lock.
        ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
        std::thread release;
        if (c.releaseAfterMs >= 0) {
            // The thread uses c and other by reference, so it is joined before the descriptor is
            // closed and the round ends.
            release = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.releaseAfterMs));
                flock(other, LOCK_UN);
            });
        }
        qg_testing::CLogCapture log;
        const std::string before = ReadFile(kConfFile);
        auto begin = std::chrono::steady_clock::now();
        // An update saves the file at once.
        const std::string update = std::string(R"({"tid": ")") + c.tid + "\"}";
        // The two rows save in different ways: the first by an update, which also changes the tid,
        // the second by writing out the held document as it is.
        EXPECT_EQ(c.result, c.result == 0 ? Conf()->UpdateConfig(update.c_str(), 0, true) : Conf()->SaveConfigFileInfo());
        auto took = std::chrono::steady_clock::now() - begin;
        // A std::thread destroyed without a join ends the program. In the second row no thread was
        // started, hence the test for joinable.
        if (release.joinable()) release.join();
        if (c.result == 0) {
            // The clock starts a little after the thread does, so part of the 300 ms may already
            // be over. The bound is therefore 250 ms.
            EXPECT_GE(took, std::chrono::milliseconds(c.releaseAfterMs - 50)) << "saved while the lock was held";
            EXPECT_NE(std::string::npos, ReadFile(kConfFile).find(c.tid));
        } else {
            // Twice the waiting time leaves room for a slow machine and still catches a save that
            // waits without end.
            EXPECT_LT(took, std::chrono::milliseconds(2 * CConfigFileLock::kWaitMs)) << "the save did not give up";
            EXPECT_TRUE(log.Contains("is locked by another writer, not saved"));
            EXPECT_EQ(before, ReadFile(kConfFile));
        }
        // Closing the descriptor also frees the lock that the second row held to the end.
        close(other);
    }
    // The lock file stays in place after the saves and has to be open to its owner alone, like the
    // configuration.
    struct stat st;
    ASSERT_EQ(0, stat(lockPath.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}
