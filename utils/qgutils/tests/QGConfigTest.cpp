/*
 * Exercises the process-wide QGConfig record through the free set and get functions. The folder
 * tests walk the kFolders table, so the same checks run on each folder, and they look at the
 * record's fields directly where a getter would change them. Settings outlive a test within the
 * process, so the check of the initial zeros runs in a re-executed copy.
 */
#include <QGConfig.h>
#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One row ties a setter and a getter to the record field behind them. The member pointer lets a
// test read the stored text without calling the getter, and logText is the start of the logged
// line, to which the path is added directly.
struct FolderCase {
    const char* name;
    int (*set)(const char*);
    char* (*get)();
    const char* fixed;  // null: the getter answers what was stored
    const char* logText;
    char (QGConfig::*field)[QG_DIR_PATH_SIZE];
};

const FolderCase kFolders[] = {
    {"cfg", SetCfgDirPath, GetCfgDirPath, "/opt/velmar/etc/", "QGConfig::QG_SetCfgDirPath g_szLogPath =", &QGConfig::m_szCfgDir},
    {"module", SetModuleDirPath, GetModuleDirPath, "/opt/velmar/", "QGConfig::QG_SetModuleDirPath g_szLogPath =", &QGConfig::m_szModuleDir},
    {"log", SetLogDirPath, GetLogDirPath, "/opt/velmar/data/", "QGConfig::QG_SetLogDirPath g_szLogPath =", &QGConfig::m_szLogDir},
    {"library", SetLibraryDirPath, GetLibraryDirPath, nullptr, "QGConfig::QG_SetLibraryDirPath g_szLogPath =", &QGConfig::m_szLibraryDir},
};

TEST(QGConfigFolders, SettersTakeUpTo259CharactersAndLog)
{
    // One slash and 258 letters make 259 characters, the longest path taken; path260 is the first
    // length refused.
    const std::string path259 = "/" + std::string(258, 'p');
    const std::string path260 = "/" + std::string(259, 'q');
    for (const auto& f : kFolders) {
        qg_testing::CLogCapture log;
        ASSERT_EQ(f.set("/srv/short/"), 0) << f.name;
        EXPECT_TRUE(log.Contains(std::string(f.logText) + "/srv/short/", V4LOG_INFO)) << f.name;

        EXPECT_EQ(f.set(path259.c_str()), 0) << f.name;
        // The field is read directly, since the getter of a row with a fixed folder would
        // overwrite the stored path while the keep switch is off.
        EXPECT_EQ(QGConfig::Instance()->*f.field, path259) << f.name;
        EXPECT_EQ(f.set(path260.c_str()), -1) << f.name;
        EXPECT_EQ(f.set(nullptr), -1) << f.name;
        // Both refusals, too long and null, must leave the last good path in place, not a cut or
        // emptied one.
        EXPECT_EQ(QGConfig::Instance()->*f.field, path259) << f.name << ": refused path changed the field";
    }
}

TEST(QGConfigFolders, FixedGettersPutTheirFolderBack)
{
    for (const auto& f : kFolders) {
        ASSERT_EQ(f.set("/elsewhere/"), 0) << f.name;
        // The cfg, module and log rows answer their fixed folder in spite of the set; the library
        // row has none and answers "/elsewhere/".
        const std::string expected = f.fixed ? f.fixed : "/elsewhere/";
        EXPECT_EQ(f.get(), expected) << f.name;
        // Both sides are char pointers, so this compares addresses, not text.
        EXPECT_EQ(f.get(), f.get()) << f.name << ": one field for the process";
    }
}

// A host program's folders: kept while the switch is on, the fixed ones
// answered again once it is off.
TEST(QGConfigFolders, KeptFoldersAreAnsweredUntilTheSwitchGoesOff)
{
    // The switch is process state, so the test stops here if it is already on; it is turned off
    // again below because the other folder tests count on that.
    ASSERT_FALSE(IsKeepSetDirPaths());
    KeepSetDirPaths(true);
    EXPECT_TRUE(IsKeepSetDirPaths());
    for (const auto& f : kFolders) {
        const std::string host = std::string("/host/") + f.name + "/";
        ASSERT_EQ(f.set(host.c_str()), 0) << f.name;
        EXPECT_EQ(f.get(), host) << f.name;
        EXPECT_EQ(f.get(), host) << f.name << ": a second read keeps it too";
    }
    KeepSetDirPaths(false);
    for (const auto& f : kFolders) {
        // Turning the switch off restores the fixed folders for three rows, while the library row
        // still answers "/host/library/".
        const std::string expected = f.fixed ? f.fixed : std::string("/host/") + f.name + "/";
        EXPECT_EQ(f.get(), expected) << f.name;
    }
}

TEST(QGConfigFolders, StoredFolderIsTheRecordsField)
{
    ASSERT_EQ(SetLogDirPath("/var/log/qg/"), 0);
    // The field must be read before GetLogDirPath is called, because with the switch off that call
    // puts the fixed folder back.
    EXPECT_STREQ(QGConfig::Instance()->m_szLogDir, "/var/log/qg/");
    EXPECT_EQ(QGConfig::m_pSelf, QGConfig::Instance());
    // Equal pointers show that the getter hands out the field itself, so a caller's pointer sees
    // later changes.
    EXPECT_EQ(GetLogDirPath(), QGConfig::Instance()->m_szLogDir);
}

// A fresh process: the checks run in a re-executed copy of this program.
class QGConfigFresh : public ::testing::Test {
protected:
    // The "threadsafe" style starts the program anew; a plain fork would inherit whatever earlier
    // tests had set.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QGConfigFresh, EverythingZeroBeforeAnySet)
{
    auto check = [] {
        _st_qg_skfmodule_conf conf;
        // The 0x5A fill proves that each zero byte found below was written by the call and was not
        // there by chance.
        memset(&conf, 0x5A, sizeof(conf));
        bool ok = GetSkfEngineConfInfo(&conf) == 0;
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&conf);
        for (size_t i = 0; i < sizeof(conf); ++i) ok = ok && b[i] == 0;
        _SCMInitInfo scm;
        // With nothing stored this getter fails, whereas the SKF getter above succeeds with an
        // all-zero record.
        ok = ok && GetScmInitInfo(&scm) == -1;
        ok = ok && !IsEnableCustomECC() && GetLibraryDirPath()[0] == '\0';
        ok = ok && GetVerString() == nullptr && !IsKeepSetDirPaths();
        // The exit code is how the child reports its result to the parent, so all checks are
        // folded into ok: one failure gives 1.
        exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(QGConfigSettings, SkfModuleRecordRoundTrips)
{
    _st_qg_skfmodule_conf in;
    memset(&in, 0, sizeof(in));
    in.bFlags = 1;
    strcpy(in.strSKFFileName, "/opt/velmar/lib/libskf_test.so");
    strcpy(in.szCspContainerName, "last-field");
    in.ulCipherBlockLen = 1920;
    EXPECT_EQ(SetSkfEngineConfInfo(&in), 0);
    in.bFlags = 7;  // the stored copy does not follow the caller's record

    _st_qg_skfmodule_conf out;
    memset(&out, 0x5A, sizeof(out));
    EXPECT_EQ(GetSkfEngineConfInfo(&out), 0);
    EXPECT_EQ(out.bFlags, 1);
    EXPECT_STREQ(out.strSKFFileName, "/opt/velmar/lib/libskf_test.so");
    EXPECT_STREQ(out.szCspContainerName, "last-field");
    EXPECT_EQ(out.ulCipherBlockLen, 1920u);
}

TEST(QGConfigSettings, ScmRecordNeedsANonZeroFirstWord)
{
    _SCMInitInfo out;
    _SCMInitInfo empty;
    memset(&empty, 0, sizeof(empty));
    // The body is not empty but u64Tag is zero, so the refusal hangs on the first word alone.
    empty.abBody[0] = 9;
    EXPECT_EQ(SetScmInitInfo(&empty), -1);
    EXPECT_EQ(SetScmInitInfo(nullptr), -1);

    _SCMInitInfo rec;
    memset(&rec, 0, sizeof(rec));
    rec.u64Tag = 0x1122334455667788ULL;
    // A mark in the last body byte lets the memcmp below notice a copy that stops short of the
    // record's end.
    rec.abBody[sizeof(rec.abBody) - 1] = 0xEE;
    EXPECT_EQ(SetScmInitInfo(&rec), 0);
    EXPECT_EQ(GetScmInitInfo(nullptr), -1);
    memset(&out, 0, sizeof(out));
    EXPECT_EQ(GetScmInitInfo(&out), 0);
    EXPECT_EQ(memcmp(&out, &rec, sizeof(rec)), 0);

    EXPECT_EQ(SetScmInitInfo(&empty), -1) << "a refused record keeps the stored one";
    EXPECT_EQ(GetScmInitInfo(&out), 0);
    EXPECT_EQ(out.u64Tag, rec.u64Tag);
}

TEST(QGConfigSettings, CustomEccSwitch)
{
    // Going true, false, true makes the switch change in both directions, whatever state it
    // started in.
    const bool values[] = {true, false, true};
    for (bool v : values) {
        EnableCustomECC(v);
        EXPECT_EQ(IsEnableCustomECC(), v);
    }
}

}  // namespace
