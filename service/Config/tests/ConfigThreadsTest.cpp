// Several threads edit and read the configuration at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BaseConfigStorage.h"
#include "CJsonObject.hpp"
#include "ConfigFile.h"
#include "ConfigSandbox.h"
#include "IpsecConfigStorage.h"
#include "LocalProxyConfigStorage.h"
#include "NetCatch.h"
#include "ServerConfigStorage.h"

using namespace cfgtest;

namespace {

// Runs the shared configuration objects from several threads at once and checks that what is read,
// saved and batched stays whole. A test prepares the document or rule file in the sandbox, starts
// threads that work on the same instances, and joins them before it compares the end state. The
// hooks stand in for the neighbouring services, and some of them make the calling thread wait for
// another one. A lock held across such a call shows as a hang here, not as a failed check.
const int kRounds = 150;

class ConfigThreadsTest : public ConfigSandbox {};

}  // namespace

TEST_F(ConfigThreadsTest, UpdatesWhileOthersReadAndWrite)
{
    CConfigFile* conf = CConfigFile::Instance();
    ASSERT_EQ(0, conf->InitDefaultConfigFile());
    ASSERT_EQ(0, conf->LoadJsonConfFile());
    // Set before the threads start: the hooks are one shared object, so assigning one while other
    // threads call through it would be a race.
    ConfigHooks().getPolicyHash = [](EPolicyHashStore) { return std::string("h"); };

    std::atomic<int> brokenSnapshots{0};
    std::atomic<bool> done{false};
    std::thread updater([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Each value follows from the round, so the end state is known: round 149 leaves tid
            // t149, socks port 1149, dpd-interval 150 and the single gateway g149.
            std::string update = "{\"tid\": \"t" + std::to_string(i) + "\", \"OpenPanel\": " +
                                 (i % 2 ? "true" : "false") + ", \"VelMarModule\": {\"ipv6\": " +
                                 (i % 2 ? "true" : "false") + ", \"autoDetectSKFMiddleware\": true}, " +
                                 "\"localproxy\": {\"socksproxy_port\": " + std::to_string(1000 + i) + "}, " +
                                 "\"IPSecConf\": {\"ike-config\": {\"dpd-interval\": " + std::to_string(i + 1) +
                                 "}}, \"svrconf\": {\"svrList\": [{\"svr_id\": \"g" + std::to_string(i) + "\"}]}}";
            conf->UpdateConfig(update.c_str(), 0, true);
            conf->SaveConfigFileInfo();
        }
        // Ends the reader's loop, which has no count of its own.
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            // Text caught in the middle of a change would not parse, and counts as broken.
            if (neb::CJsonObject(conf->GetConfFileContent()).IsEmpty()) ++brokenSnapshots;
            // The results are dropped: these getters are called to run against the updater's
            // changes.
            CBaseConfigStorage::Instance()->IsIPv6On();
            CBaseConfigStorage::Instance()->BaseInfoCopy();
            CLocalProxyConfigStorage::Instance()->SocksPort();
            CIpsecConfigStorage::Instance()->GetDPDTimeOutInterval();
            CServerConfigStorage::Instance()->GetServerCount();
            std::list<std::shared_ptr<AuthServerInfo>> all;
            CServerConfigStorage::Instance()->CopyAllServerList(all);
            // The copies stay readable while the updater rebuilds the list.
            for (const auto& info : all) brokenSnapshots += info->vpn_id.empty() ? 1 : 0;
        }
    });
    std::thread writer([&] {
        VirtualNetInterfaceCardInfo vnic;
        strcpy(vnic.Mask, "255.255.255.0");
        for (int i = 0; i < kRounds; ++i) {
            snprintf(vnic.Ip, sizeof(vnic.Ip), "10.9.%d.%d", i / 250, i % 250 + 1);
            conf->SaveCurVnicConf(&vnic);
            conf->SaveCurSkfSelect(i % 2 ? "3" : "6");
            CBaseConfigStorage::Instance()->UpdConfForShowSavePwdButton(i % 2 == 0, true);
            conf->SaveVelMarModuleConf();
            conf->SaveHashXml(nullptr);
        }
    });
    updater.join();
    reader.join();
    writer.join();

    EXPECT_EQ(0, brokenSnapshots.load());
    neb::CJsonObject doc(ReadFile(kConfFile));
    ASSERT_FALSE(doc.IsEmpty());
    EXPECT_EQ("t" + std::to_string(kRounds - 1), doc("tid"));
    // A literal that belongs to kRounds = 150; it has to change along with it.
    EXPECT_EQ("10.9.0.150", doc["defaultVNIC"]("vnic_vip"));
    // Whichever thread saved last, the file must hold the other one's changes too; a save from an
    // older copy would differ from the document in memory.
    EXPECT_EQ(neb::CJsonObject(conf->GetConfFileContent()).ToFormattedString(), ReadFile(kConfFile));
    EXPECT_EQ(1, CServerConfigStorage::Instance()->GetServerCount());
    // The interval read back is three times the dpd-interval: the last update gave 150, so 450.
    EXPECT_EQ(kRounds * 3, CIpsecConfigStorage::Instance()->GetDPDTimeOutInterval());
}

TEST_F(ConfigThreadsTest, NeighboursCalledDuringAnUpdateMayWaitForTheDocument)
{
    CConfigFile* conf = CConfigFile::Instance();
    ASSERT_EQ(0, conf->InitDefaultConfigFile());
    ASSERT_EQ(0, conf->LoadJsonConfFile());
    // A neighbour that, while it is called, waits for one of its own threads
    // using the document (a logout waiting for a tunnel thread, say).
    int waited = 0;
    std::function<void()> waitForOtherThread = [&] {
        // A thread of its own is needed: a call made directly from the hook could pass a lock that
        // its thread is allowed to take twice.
        std::thread other([conf] {
            conf->SaveCurSkfSelect("6");
            conf->GetConfFileContent();
        });
        other.join();
        ++waited;
    };
    struct Case {
        const char* name;
        std::function<void()> install;
        const char* update;
        bool save;
    };
    // One gateway only, so that the session hook runs once, as the count of 1 below expects.
    const char gateways[] = R"({"svrconf": {"svrList": [{"svr_id": "g1"}]}})";
    const Case cases[] = {
        {"gateway sessions cleared", [&] { ConfigHooks().clearAllServer = waitForOtherThread; }, gateways, true},
        {"gateway session made",
         [&] {
             ConfigHooks().getAuthServerByID = [&](const std::string&) -> IAuthServer* {
                 waitForOtherThread();
                 return nullptr;
             };
         },
         gateways, true},
        {"engine chosen",
         [&] {
             ConfigHooks().parseEngineConf = [&](neb::CJsonObject&, bool) {
                 waitForOtherThread();
                 return 0;
             };
         },
         R"({"engineConf": {"defaultSelect": "Tvn234SKFEngine"}})", true},
        {"event loop switch",
         [&] { ConfigHooks().setEnableEventLoop = [&](bool) { waitForOtherThread(); }; },
         R"({"VelMarModule": {"disableEventLoop": false}})", false},
        {"tampered gateway list warned about",
         [&] {
             ConfigHooks().isWorkModeNetIsolation = [] { return true; };
             ConfigHooks().showWarnMessage = [&](const char*) { waitForOtherThread(); };
             // Stores a hash that the gateway list of the case's own update will not match. This
             // update carries no list and must not warn, or the count would be 2.
             conf->UpdateConfig(R"({"configFileHash": "00"})", 0, false);
         },
         gateways, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset and zero come before install, because an install may itself run an update that
        // could reach a hook.
        ConfigHooks() = CConfigHooks();
        waited = 0;
        c.install();
        EXPECT_EQ(0, conf->UpdateConfig(c.update, 0, c.save));
        EXPECT_EQ(1, waited);
        // The other thread saved "6" in the middle of the update. It must still be there
        // afterwards, so the update may not put back an older document.
        EXPECT_EQ("6", neb::CJsonObject(ReadFile(kConfFile))["engineConf"]["skfModuleConf"]("defaultSelect"));
        // Another value again, so that the next case's "6" has to come from its own hook.
        conf->SaveCurSkfSelect("3");
    }
}

TEST_F(ConfigThreadsTest, SettingsStayReadableWhileTheAutorunScriptRuns)
{
    // A script that goes on only once a reader on another thread got through.
    WriteFile("/opt/velmar/bin/autorun.sh",
              "#!/bin/sh\ntouch /opt/velmar/etc/started\n"
              "while [ ! -e /opt/velmar/etc/go ]; do sleep 0.01; done\n");
    ASSERT_EQ(0, RunShell("chmod +x /opt/velmar/bin/autorun.sh"));
    CBaseConfigStorage* base = CBaseConfigStorage::Instance();
    bool eventLoop = false;
    // Called on the loader's thread. The plain bool needs no lock because it is read only after
    // the join.
    ConfigHooks().setEnableEventLoop = [&](bool on) {
        // The client service asking for a setting while it is told.
        base->IsIPv6On();
        eventLoop = on;
    };
    std::thread loader([base] {
        neb::CJsonObject doc(R"({"AutoRun": true, "VelMarModule": {"ipv6": true, "disableEventLoop": false}})");
        base->LoadBaseConfig(doc, false);
    });
    while (!Exists(Etc("started"))) std::this_thread::yield();
    // The script is released only on the next line, so a lock held while it runs would hang this
    // call.
    EXPECT_TRUE(base->IsIPv6On());
    WriteFile(Etc("go"), "");
    loader.join();
    EXPECT_TRUE(eventLoop);
    EXPECT_TRUE(base->BaseInfoCopy().nIsAutoRun);
}

TEST_F(ConfigThreadsTest, CaptureRuleBatchBelongsToTheThreadThatOpenedIt)
{
    const std::string socks = Etc("socks.cfg");
    WriteFile(socks, "#seed\n");
    CNetCatch* file = CNetCatch::Instance();
    ASSERT_EQ(1, file->OpenFile());
    EXPECT_TRUE(file->InsertruleItem("10.1.0.0", "255.255.0.0", 1, 2, 1080, false));

    // A logout on another thread empties the file meanwhile: it may neither
    // write into this batch, nor close it, nor cut it off.
    std::atomic<bool> started{false};
    bool strangerWrote = true;
    std::thread logout([&] {
        strangerWrote = file->InsertExclude("stranger");
        EXPECT_EQ(1, file->CloseFile());
        // Set before the clear, which waits for the open batch: set after it, both threads would
        // wait for each other.
        started = true;
        EXPECT_EQ(1, file->ClearAllItem());
    });
    while (!started) std::this_thread::yield();
    // Gives a clear that does not wait the time to reach the file; the seed line would then be
    // gone below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(file->InsertruleItem("10.2.0.0", "255.255.0.0", 3, 4, 1080, false));
    EXPECT_EQ("#seed\n", ReadFile(socks));
    // Writes the batch and lets the waiting clear go on, which is why the file ends up empty.
    file->CloseFile();
    logout.join();
    EXPECT_FALSE(strangerWrote);
    EXPECT_EQ("", ReadFile(socks));
}

TEST_F(ConfigThreadsTest, CaptureRuleFileClearedWhileOthersWriteBatches)
{
    const std::string batch = "#\nSOCKD4 @=127.0.0.1:1080 10.0.0.0 255.0.0.0 1 2\n";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &batch] {
            CNetCatch* file = CNetCatch::Instance();
            for (int i = 0; i < 100; ++i) {
                // Threads 0 and 2 clear while 1 and 3 write. OpenFile must return 1 even when
                // another thread's batch is open, so it has to wait rather than refuse.
                if (t % 2 == 0) {
                    EXPECT_EQ(1, file->ClearAllItem());
                    continue;
                }
                ASSERT_EQ(1, file->OpenFile());
                EXPECT_TRUE(file->InsertExclude(""));
                EXPECT_TRUE(file->InsertruleItem("10.0.0.0", "255.0.0.0", 1, 2, 1080, false));
                file->CloseFile();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Whole batches only, however the clears fell between them.
    std::string text = ReadFile(Etc("socks.cfg"));
    // Empty text passes as well: a clear may have come last.
    ASSERT_EQ(0u, text.size() % batch.size());
    for (size_t at = 0; at < text.size(); at += batch.size()) EXPECT_EQ(batch, text.substr(at, batch.size()));
}
