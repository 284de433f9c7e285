// Which SKF libraries the engine loads: required entry points, the soft-card
// extensions, and the folder and ownership rules for the configured path.
#include "SkfEngineFixture.h"

#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <qg_testing/TimeFactor.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include "qg_testing/TestPaths.h"

namespace skftest {
namespace {

class SkfLibraryTest : public CEngineTest {};

TEST_F(SkfLibraryTest, LibraryLackingRequiredEntriesIsRefused)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    qg_testing::CLogCapture log;
    SetSkfSettings("libsoftskf_lacking.so");
    StartEngine();  // the engine starts without a library
    EXPECT_TRUE(log.Contains("Load lib API function failed:  SKF_DigestFinal ", 40000));
    EXPECT_TRUE(log.Contains("Load lib API function failed:  SKF_ExportCertificate ", 40000));
    EXPECT_EQ(-316, Login("12345678"));
    EXPECT_EQ(-316, Ctrl(TSE_KEY_IS_EXIST));
    // Without a library the event wait answers at once. Had the library been
    // taken after all, the wait would block inside it: bounded, and ended
    // through that very instance with an insertion.
    auto wait = std::async(std::launch::async, [this] {
        UINT32 type = 0;
        return Ctrl(TSE_KEY_EVENT, &type);
    });
    if (wait.wait_for(std::chrono::milliseconds(qg_testing::Scaled(10000))) != std::future_status::ready) {
        ADD_FAILURE() << "the event wait blocked inside the refused library";
        CSoftDevice lacking(std::string(kLibDir) + "libsoftskf_lacking.so");
        ASSERT_NE(nullptr, lacking.AddDevice);
        lacking.AddDevice("KEY-WAKE");
    }
    EXPECT_EQ(0, wait.get());
    EXPECT_EQ(nullptr, ENGINE_load_public_key(m_engine, "user verify", nullptr, nullptr));
}

// The library stays loaded from one init to the next (a thread may still
// be inside it); switching libraries is the engine reset's work.
TEST_F(SkfLibraryTest, ASecondInitKeepsTheLoadedLibrary)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    StartEngine();
    ASSERT_EQ(1, Login("12345678"));
    ASSERT_EQ(1, ENGINE_finish(m_engine));
    m_inited = false;
    SetSkfSettings("libsoftskf_lacking.so");
    ASSERT_EQ(1, ENGINE_init(m_engine));
    m_inited = true;
    EXPECT_EQ(1, Login("12345678"));  // the first library's device
}

TEST_F(SkfLibraryTest, PathRules)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/extra /opt/velmar/other && chmod 755 /opt/velmar/extra"));
    InstallLibrary(QG_SOFTSKF_PATH, "group-writable.so");
    chmod((std::string(kLibDir) + "group-writable.so").c_str(), 0775);
    InstallLibrary(QG_SOFTSKF_PATH, "not-root.so");
    ASSERT_EQ(0, chown((std::string(kLibDir) + "not-root.so").c_str(), 1000, 0));
    ASSERT_EQ(0, system("cp /opt/velmar/lib/libsoftskf.so /opt/velmar/extra/ && cp /opt/velmar/lib/libsoftskf.so "
                        "/opt/velmar/other/ && ln -sf /opt/velmar/other/libsoftskf.so /opt/velmar/lib/escape.so"));
    // A settings file over 64 KiB is refused whole, never read in part.
    const std::string oversized = "SkfLibraryDir=/opt/velmar/extra\n#" + std::string(70000, '-') + "\n";
    struct Case {
        const char* configured;
        const char* settings;  // engine settings file, or null for none
        bool loads;
    } cases[] = {
        {"libsoftskf.so", nullptr, true},
        {"/opt/velmar/lib/libsoftskf.so", nullptr, true},
        {"/opt/velmar/other/libsoftskf.so", nullptr, false},     // outside the allowed folders
        {"escape.so", nullptr, false},                            // symlink leading outside
        {"../other/libsoftskf.so", nullptr, false},               // relative path
        {"group-writable.so", nullptr, false},
        {"not-root.so", nullptr, false},
        {"missing.so", nullptr, false},
        {"", nullptr, false},
        {"/opt/velmar/extra/libsoftskf.so", "SkfLibraryDir=/opt/velmar/extra\n", true},
        {"/opt/velmar/extra/../other/libsoftskf.so", "SkfLibraryDir=/opt/velmar/extra\n", false},
        {"/opt/velmar/extra/libsoftskf.so", oversized.c_str(), false},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        if (c.settings) WriteFile(std::string(kCfgDir) + "skfengine.conf", c.settings, 0600);
        qg_testing::CLogCapture log;
        SetSkfSettings(c.configured);
        StartEngine();
        // A loaded library answers -303 at most (copies elsewhere hold no device).
        EXPECT_EQ(c.loads, Ctrl(TSE_KEY_IS_EXIST) != -316) << c.configured;
        if (!c.loads) {
            EXPECT_TRUE(log.Contains("refused", 40000)) << c.configured;
        }
    }
}

// The stored settings are fixed-width fields, and a path may fill its field
// to the last byte with no terminator: the engine reads the path up to the
// field's end, never on into the next field (the device rule here).
TEST_F(SkfLibraryTest, ALibraryPathFillingItsWholeFieldLoads)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    QG_SKFModuleInfo conf;
    memset(&conf, 0, sizeof(conf));
    std::string path = std::string(kLibDir) + "lib";
    path += std::string(sizeof(conf.strSKFFileName) - path.size() - 3, 'w') + ".so";
    ASSERT_EQ(sizeof(conf.strSKFFileName), path.size());
    InstallLibrary(QG_SOFTSKF_PATH, path.substr(strlen(kLibDir)));
    conf.bFlags = 1;
    memcpy(conf.strSKFFileName, path.data(), path.size());  // no terminator: the field is full
    snprintf(conf.strDevName, sizeof(conf.strDevName), "KEY");
    SetSkfEngineConfInfo(&conf);
    StartEngine();
    EXPECT_NE(-316, Ctrl(TSE_KEY_IS_EXIST));  // -316: no library loaded
}

TEST_F(SkfLibraryTest, UnsafeSettingsFileIsIgnored)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/extra && cp /opt/velmar/lib/libsoftskf.so /opt/velmar/extra/"));
    WriteFile(std::string(kCfgDir) + "skfengine.conf", "SkfLibraryDir=/opt/velmar/extra\n", 0666);
    SetSkfSettings("/opt/velmar/extra/libsoftskf.so");
    StartEngine();
    s_dev->AddDevice("KEY-1");
    EXPECT_EQ(-316, Ctrl(TSE_KEY_IS_EXIST));
}

TEST_F(SkfLibraryTest, SoftCardIsPreparedThroughTheExtensions)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // A level that is not positive keeps the default 3.
    const struct {
        int configured;
        const char* passed;
    } levels[] = {{0, "3"}, {-1, "3"}, {7, "7"}};
    for (const auto& l : levels) {
        TearDown();
        SetUp();
        QG_SKFModuleInfo conf;
        GetSkfEngineConfInfo(&conf);
        snprintf(conf.szPelkLogDir, sizeof(conf.szPelkLogDir), "/opt/velmar/data/pelk/");
        snprintf(conf.szPelkDevClass, sizeof(conf.szPelkDevClass), "softCardX");
        conf.nPelkLogLevel = l.configured;
        SetSkfEngineConfInfo(&conf);
        AddContainer("KEY-1", "APP", "CONT");
        StartEngine();
        EXPECT_EQ(1, Login("12345678"));
        char state[1024] = {0};
        s_dev->VendorState(state, sizeof(state));
        EXPECT_EQ(
            std::string(kLibDir) + "|/opt/velmar/data/pelk/|" + l.passed + "|softCardX|" + kLibDir + "libkestrelsdk.so",
            std::string(state))
            << l.configured;
    }
}

}  // namespace
}  // namespace skftest
