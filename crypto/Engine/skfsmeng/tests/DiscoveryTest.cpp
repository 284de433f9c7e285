// Which device, application and container the matching rules select, and
// the default application and container made on an empty device.
#include "SkfEngineFixture.h"

#include <qg_testing/Sandbox.h>

namespace skftest {
namespace {

class SkfDiscoveryTest : public CEngineTest {
protected:
    void AddTwoDevices()
    {
        AddContainer("USBKEY-A-001", "APP1", "C1", "Alpha CA");
        AddContainer("USBKEY-A-001", "APP1", "C2", "Alpha CA");
        AddContainer("USBKEY-A-001", "APP2", "C3", "Beta CA");
        AddContainer("USBKEY-B-002", "APP1", "C4", "Beta CA");
        AddContainer("USBKEY-B-002", "MAIN", "C5", "Gamma CA");
    }

    // A fresh device pair and an engine started with these matching rules.
    void StartWithRules(const char* dev, const char* app, const char* cont, const char* issuer)
    {
        TearDown();
        SetUp();
        AddTwoDevices();
        SetSkfSettings("libsoftskf.so", dev, app, cont, issuer);
        StartEngine();
    }
};

TEST_F(SkfDiscoveryTest, RulesSelectTheWorkingContainer)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    struct Case {
        const char *dev, *app, *cont, *issuer;
        const char* inject;  // entry failing, or null
        int count;           // its failing calls (the probe of a rule set opens one container first)
        const char* expect;  // sign certificate's name; empty: nothing matches
    } cases[] = {
        {"", "", "", "", nullptr, 0, "USBKEY-A-001/APP1/C1"},
        {"*", "*", "*", "*", nullptr, 0, "USBKEY-A-001/APP1/C1"},
        {"", "APP2", "", "", nullptr, 0, "USBKEY-A-001/APP2/C3"},
        {"", "", "C2", "", nullptr, 0, "USBKEY-A-001/APP1/C2"},
        {"", "", "", "Beta", nullptr, 0, "USBKEY-A-001/APP2/C3"},
        {"USBKEY-B", "", "", "", nullptr, 0, "USBKEY-B-002/APP1/C4"},
        {"USBKEY-B", "", "", "Gamma", nullptr, 0, "USBKEY-B-002/MAIN/C5"},
        {"", "MAIN", "", "", nullptr, 0, "USBKEY-B-002/MAIN/C5"},
        {"", "", "", "Alpha", "SKF_ExportCertificate", 1, "USBKEY-A-001/APP1/C2"},  // unreadable C1 skipped
        {"", "", "C", "", "SKF_OpenContainer", 2, "USBKEY-A-001/APP1/C2"},
        {"", "", "C9", "", nullptr, 0, ""},
        {"xUSB", "", "", "", nullptr, 0, ""},
        {"KEY-B", "", "", "", nullptr, 0, ""},  // rules match from the start of a name
    };
    for (const auto& c : cases) {
        StartWithRules(c.dev, c.app, c.cont, c.issuer);
        if (c.inject) s_dev->InjectError(c.inject, SAR_FAIL, c.count);
        int rc = 0;
        EXPECT_EQ(c.expect[0] ? std::string(c.expect) + "/sign" : "", CertName(UIS_CERT_USER_VERIFY, &rc)) << c.dev << "|" << c.app << "|" << c.cont << "|"
                                                                   << c.issuer;
        EXPECT_EQ(c.expect[0] ? 1 : -2, rc);
        // Every connection named a device as the device lists itself.
        EXPECT_EQ(0, s_dev->ConnectMisses()) << c.dev;
    }
}

TEST_F(SkfDiscoveryTest, LoginReopensTheContainerInTheSameApplication)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddTwoDevices();
    SetSkfSettings("libsoftskf.so", "", "APP2", "", "");
    StartEngine();
    EXPECT_EQ(1, Login("12345678"));
    EXPECT_EQ("USBKEY-A-001/APP2/C3/sign", CertName(UIS_CERT_USER_VERIFY));
    EXPECT_EQ(1, s_dev->IsLoggedIn("USBKEY-A-001", "APP2", 1));
    EXPECT_EQ(0, s_dev->IsLoggedIn("USBKEY-A-001", "APP1", 1));
}

TEST_F(SkfDiscoveryTest, DefaultApplicationAndContainerOnAnEmptyDevice)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    struct Case {
        const char* settings;
        const char* userPin;
        int result;
    } cases[] = {
        {nullptr, "40718253", 0},
        {"SoftCardUserPin=99990000\nSoftCardAdminPin=admin-9\n", "99990000", 0},
        {"SoftCardDevAuthKey=0000000000000000\n", "40718253", -303},  // the device refuses the key
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        if (c.settings) WriteFile(std::string(kCfgDir) + "skfengine.conf", c.settings, 0600);
        s_dev->AddDevice("SOFTCARD");
        StartEngine();
        EXPECT_EQ(c.result, Ctrl(TSE_CREATE_KEY_APPCONTAINER)) << (c.settings ? c.settings : "defaults");
        if (c.result != 0) continue;
        EXPECT_EQ(0, Ctrl(TSE_CREATE_KEY_APPCONTAINER));  // already there: nothing new
        EXPECT_EQ(1, Login(c.userPin));
        EXPECT_EQ(1, s_dev->IsLoggedIn("SOFTCARD", "SKF_DEFAULTAPP", 1));
        EXPECT_EQ(1, s_dev->CallCount("SKF_CreateContainer"));
    }
}

// A search leaves open only what it chose: every container and application
// it looked at and passed over is closed again.
TEST_F(SkfDiscoveryTest, PassedOverHandlesAreClosed)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    struct Case {
        const char *dev, *app, *cont, *issuer;
        const char* expect;
    } cases[] = {
        {"", "", "", "Beta", "USBKEY-A-001/APP2/C3"},
        {"", "", "", "Gamma", "USBKEY-B-002/MAIN/C5"},
        {"", "", "C2", "", "USBKEY-A-001/APP1/C2"},
        {"", "", "", "Delta", ""},
    };
    for (const auto& c : cases) {
        StartWithRules(c.dev, c.app, c.cont, c.issuer);
        EXPECT_EQ(c.expect[0] ? std::string(c.expect) + "/sign" : "", CertName(UIS_CERT_USER_VERIFY)) << c.issuer;
        const int held = c.expect[0] ? 1 : 0;
        EXPECT_EQ(held, s_dev->CallCount("SKF_OpenContainer") - s_dev->CallCount("SKF_CloseContainer"))
            << c.cont << "|" << c.issuer;
        EXPECT_EQ(held, s_dev->CallCount("SKF_OpenApplication") - s_dev->CallCount("SKF_CloseApplication"))
            << c.cont << "|" << c.issuer;
    }
}

}  // namespace
}  // namespace skftest
