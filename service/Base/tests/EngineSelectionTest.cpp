// Engine and SKF-module selection from the engineConf section.
#include "EngineManagement.h"

#include <QGConfig.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The starting point of the fixture's tests: the second engine and the second module are selected.
// The engine Other and the module mod3 name libraries by a path instead of a plain file name, for
// the refusal test.
const char* const kConf = R"({
  "defaultSelect": "Tvn234SKFEngine",
  "engineList": [
    {"AgrithType": 1, "EngineShowName": "RSA", "EngineID": "TvnRsaSKFEngine", "EngineFile": "librsaskfeng.so",
     "Symmetry": "2.16.840.1.101.3.4.1.42", "Asymmetry": "1.2.840.113549.1.1.1", "Degest": "1.3.14.3.2.26"},
    {"AgrithType": 2, "EngineShowName": "SM2", "EngineID": "Tvn234SKFEngine", "EngineFile": "libskfsmeng.so",
     "Symmetry": "1.2.156.10197.1.104", "Asymmetry": "1.2.156.10197.1.501", "Degest": "1.2.156.10197.1.401"},
    {"AgrithType": 2, "EngineShowName": "Elsewhere", "EngineID": "Other", "EngineFile": "../../tmp/libevil.so"}
  ],
  "skfModuleConf": {
    "defaultSelect": "mod2",
    "skfModuleList": [
      {"ModuleID": "mod1", "ProductName": "One", "SkfLib": "libone.so", "AppName": "A1", "ContainerName": "C1"},
      {"ModuleID": "mod2", "ProductName": "Two", "SkfLib": "libtwo.so", "AppName": "A2", "ContainerName": "C2",
       "CertMode": 1, "HardAlgFlag": 1},
      {"ModuleID": "mod3", "ProductName": "Three", "SkfLib": "/tmp/libthree.so", "AppName": "A3"}
    ]
  }
})";

neb::CJsonObject Json(const std::string& text)
{
    neb::CJsonObject o;
    EXPECT_TRUE(o.Parse(text)) << text;
    return o;
}

// The module id in the shared configuration store, which must follow the manager's own choice.
std::string StoredModule()
{
    QG_SKFModuleInfo info;
    GetSkfEngineConfInfo(&info);
    return info.strModuleID;
}

class EngineSelectionTest : public ::testing::Test {
protected:
    CEngineManagement m_mgmt;
    int m_restarts = 0;
    void SetUp() override
    {
        // Counts restart requests instead of restarting anything; ids offered for saving are
        // dropped.
        m_mgmt.SetConfigActions([this] { ++m_restarts; }, [](const std::string&) {});
        neb::CJsonObject conf = Json(kConf);
        // The false marks the first load, where an engine may be chosen. The tests pass true for a
        // later update, which treats an engine change differently.
        ASSERT_EQ(0, m_mgmt.ParseEngineConf(conf, false));
    }
};

TEST_F(EngineSelectionTest, SelectsTheNamedEngineAndModule)
{
    auto engine = m_mgmt.GetEngineInfo();
    ASSERT_NE(nullptr, engine);
    EXPECT_STREQ("Tvn234SKFEngine", engine->szEngineID);
    EXPECT_EQ(2, engine->nAgrithType);
    // The file name from the configuration becomes a full path: the configuration path with its
    // last four characters replaced by lib/ and the name.
    EXPECT_EQ(std::string(GetCfgDirPath()).substr(0, strlen(GetCfgDirPath()) - 4) + "lib/libskfsmeng.so",
              engine->szEngineFile);
    auto module = m_mgmt.GetSKFModule();
    ASSERT_NE(nullptr, module);
    EXPECT_STREQ("libtwo.so", module->strSKFFileName);
    EXPECT_EQ(1, module->nCertMode);
    EXPECT_EQ("mod2", StoredModule());
}

TEST_F(EngineSelectionTest, LibraryNamesThatLeaveTheLibraryFolderAreRefused)
{
    // The entry itself survives with an empty file name, so the lookup still finds it. Lookups
    // ignore case: "other" finds Other, and "MOD3" finds mod3.
    EXPECT_STREQ("", m_mgmt.FindEngineInfo("other")->szEngineFile);
    EXPECT_STREQ("", m_mgmt.FindSKFModuleInfo("MOD3")->strSKFFileName);
}

TEST_F(EngineSelectionTest, UpdatesFollowTheModuleButNotTheEngine)
{
    // The cases run in order on one manager and build on each other. restarts is a running total:
    // the engine switch raises it to 1 and the later cases keep it there. The first case moves the
    // selection from mod2 to mod1, and the failing ones after it must leave mod1 in place.
    struct Case {
        const char* what;
        std::string conf;
        int result;
        int restarts;
        const char* module;
    } cases[] = {
        {"alternate keys select the same",
         R"({"defaultSelectEngine":"tvn234skfengine","skfModuleConf":{"defaultSelectID":"MOD1"}})", 0, 0, "mod1"},
        {"unknown module keeps the current one",
         R"({"defaultSelect":"Tvn234SKFEngine","skfModuleConf":{"defaultSelect":"nope","skfModuleList":[]}})", -1, 0,
         "mod1"},
        {"engine switch asks for a restart",
         R"({"defaultSelect":"TvnRsaSKFEngine","skfModuleConf":{"defaultSelect":"mod2"}})", -1, 1, "mod1"},
        {"no engine choice", R"({"skfModuleConf":{"defaultSelect":"mod2"}})", -1, 1, "mod1"},
        {"no module section", R"({"defaultSelect":"Tvn234SKFEngine"})", -1, 1, "mod1"},
    };
    for (auto& c : cases) {
        neb::CJsonObject conf = Json(c.conf);
        EXPECT_EQ(c.result, m_mgmt.ParseEngineConf(conf, true)) << c.what;
        EXPECT_EQ(c.restarts, m_restarts) << c.what;
        // The manager and the store are checked after each case, since an update that changed just
        // one of them would leave the two apart.
        EXPECT_STREQ(c.module, m_mgmt.GetSKFModule()->strModuleID) << c.what;
        EXPECT_EQ(c.module, StoredModule()) << c.what;
    }
    // The switch to TvnRsaSKFEngine only asked for a restart; the running manager keeps the engine
    // it loaded.
    EXPECT_STREQ("Tvn234SKFEngine", m_mgmt.GetEngineInfo()->szEngineID);
}

TEST_F(EngineSelectionTest, ChangedSettingsOfTheCurrentModuleAreStoredAgain)
{
    // The id is the one already selected, but the container changes from C2 to NEW and the
    // certificate mode from 1 to 0. An update that compared ids alone would miss this.
    neb::CJsonObject conf = Json(
        R"({"defaultSelect":"Tvn234SKFEngine","skfModuleConf":{"defaultSelect":"mod2","skfModuleList":[
            {"ModuleID":"mod2","ContainerName":"NEW","CertMode":0}]}})");
    EXPECT_EQ(0, m_mgmt.ParseEngineConf(conf, true));
    QG_SKFModuleInfo info;
    GetSkfEngineConfInfo(&info);
    EXPECT_STREQ("NEW", info.strContainerName);
    EXPECT_EQ(0, info.nCertMode);
}

TEST(EngineSelectionLimits, LongNamesAreCutAndNoEngineMeansNoDetection)
{
    CEngineManagement mgmt;
    // The show name has 60 characters and the module id 40, given alike as the selection and in
    // the list. EngineFile is left out.
    std::string conf = std::string(R"({"defaultSelect":"X","engineList":[{"EngineID":"X","EngineShowName":")") +
                       std::string(60, 'n') + R"("}],"skfModuleConf":{"defaultSelect":")" + std::string(40, 'm') +
                       R"(","skfModuleList":[{"ModuleID":")" + std::string(40, 'm') + R"("}]}})";
    neb::CJsonObject json = Json(conf);
    mgmt.ParseEngineConf(json, false);
    ASSERT_NE(nullptr, mgmt.GetEngineInfo());
    // Of the 60 characters 47 remain, and the text is still terminated.
    EXPECT_EQ(std::string(47, 'n'), mgmt.GetEngineInfo()->szEngineShowName);
    // A missing library name gives an empty string, not a bare folder path.
    EXPECT_STREQ("", mgmt.GetEngineInfo()->szEngineFile);
    // An unknown id gives null, so callers must check the result before using it.
    EXPECT_EQ(nullptr, mgmt.FindSKFModuleInfo("x"));
}

}  // namespace
