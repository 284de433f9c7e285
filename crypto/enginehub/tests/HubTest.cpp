// The hub's functions against the SM2 SKF engine and the software device:
// argument checks, the result conventions and the records they fill.
#include "SkfEngineFixture.h"

#include <enginehub/TseEngine.h>

#include <qg_testing/Sandbox.h>

#include <cstring>
#include <vector>

namespace skftest {
namespace {

class HubTest : public CEngineTest {
protected:
    void SetUp() override
    {
        CEngineTest::SetUp();
        AddContainer("KEY-1", "APP", "CONT", "Alpha CA", "12345678", 5);
        StartEngine();
    }
};

TEST_F(HubTest, BadArgumentsNeverReachTheEngine)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    ENGINE* e = m_engine;
    char buf[64] = {0};
    int len = 64;
    int calls = s_dev->CallCount("SKF_VerifyPIN");
    struct Case {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"login null engine", TSE_Login(nullptr, "12345678", 8), -1},
        {"login null pin", TSE_Login(e, nullptr, 8), -1},
        {"login zero length", TSE_Login(e, "12345678", 0), -1},
        {"change null new", TSE_ChangePassword(e, "a", 1, nullptr, 1), -1},
        {"change zero old length", TSE_ChangePassword(e, "a", 0, "b", 1), -1},
        {"unblock null admin", TSE_UnblockPin(e, nullptr, "x"), -1},
        {"get cert null buffer", TSE_GetCert(e, 1, nullptr, &len), -180},
        {"get cert null length", TSE_GetCert(e, 1, buf, nullptr), -180},
        {"get password null", TSE_GetPassword(e, nullptr, &len), -1},
        {"p12 empty", TSE_SetP12File(e, "x", 0), -1},
        {"container name null engine", TSE_GetContainerName(nullptr, 0, buf, &len), -1},
        {"key event null out", TSE_CheckKeyEvent(e, nullptr), -1},
        {"p10 null request", TSE_MakeP10Req(e, nullptr, nullptr, nullptr), -1},
        {"session key null", TSE_KeyToSKFSessionKey(e, nullptr, 16, nullptr), -1},
        {"import null record", TSE_ImportCert(e, nullptr), -1},
        {"read bin file", TSE_ReadBinFile(e), 0},
        {"write bin file", TSE_WriteBinFile(e, 1, 0, 4, buf), 0},
        {"device serial", TSE_GetDeviceSerial(e, buf), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.result) << c.what;
    EXPECT_EQ(64, len);
    EXPECT_EQ(calls, s_dev->CallCount("SKF_VerifyPIN"));
}

TEST_F(HubTest, LoginPassesTheEnginesAnswer)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EXPECT_EQ(TSE_RESULT_PIN_TRIES_BASE + 4, TSE_Login(m_engine, "wrong", 5));
    EXPECT_EQ(0, TSE_IsLogined(m_engine));
    EXPECT_EQ(1, TSE_Login(m_engine, "12345678", 8));
    EXPECT_EQ(1, TSE_IsLogined(m_engine));
    EXPECT_EQ(1, s_dev->IsLoggedIn("KEY-1", "APP", 1));
    EXPECT_EQ(1, TSE_Logout(m_engine));
    EXPECT_EQ(0, TSE_IsLogined(m_engine));
}

TEST_F(HubTest, LongPinIsCutTo63CharactersAndKeepsItsLength)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    s_dev->RemoveDevice("KEY-1");
    AddContainer("KEY-3", "APP", "CONT", "Alpha CA", std::string(63, 'p').c_str(), 5);
    std::string pin70(70, 'p');
    EXPECT_EQ(1, TSE_Login(m_engine, pin70.c_str(), 70));
}

TEST_F(HubTest, ChangeAndUnblockReachTheDevice)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EXPECT_EQ(1, TSE_ChangePassword(m_engine, "12345678", 8, "87654321", 8));
    EXPECT_EQ(1, TSE_Login(m_engine, "87654321", 8));
    EXPECT_EQ(1, TSE_Logout(m_engine));
    for (int i = 0; i < 5; ++i) TSE_Login(m_engine, "wrong", 5);
    EXPECT_EQ(TSE_RESULT_PIN_LOCKED, TSE_Login(m_engine, "87654321", 8));
    // A long administrator PIN is cut to 31 characters, so it no longer matches.
    EXPECT_NE(1, TSE_UnblockPin(m_engine, (std::string("admin123") + std::string(30, 'x')).c_str(), "11112222"));
    EXPECT_EQ(1, TSE_UnblockPin(m_engine, "admin123", "11112222"));
    EXPECT_EQ(1, TSE_Login(m_engine, "11112222", 8));
}

TEST_F(HubTest, GetCertFillsTheLengthOnlyOnSuccess)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    std::vector<char> buf(8192, 0);
    int len = static_cast<int>(buf.size());
    ASSERT_EQ(1, TSE_GetCert(m_engine, 1, buf.data(), &len));
    EXPECT_EQ("KEY-1/APP/CONT/sign", CommonNameOfPem(std::string(buf.data(), static_cast<size_t>(len))));
    s_dev->RemoveDevice("KEY-1");
    EXPECT_EQ(TSE_RESULT_NO_DEVICE, TSE_ResetEngine(m_engine));  // passed on unchanged
    int len2 = 1234;
    EXPECT_LT(TSE_GetCert(m_engine, 1, buf.data(), &len2), 1);
    EXPECT_EQ(1234, len2);
    EXPECT_NE(1, TSE_KeyIsExist(m_engine));
}

TEST_F(HubTest, CommandsTheEngineDoesNotKnowFollowTheirConvention)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    char name[64] = {0};
    int len = sizeof(name);
    // Answer 0 of an unknown command: -1 for the exact-one functions.
    EXPECT_EQ(-1, TSE_SetP12File(m_engine, "/tmp/x.p12", 10));
    EXPECT_EQ(-1, TSE_SetCertIssue(m_engine, "CA", 2));
    EXPECT_EQ(-1, TSE_GetContainerName(m_engine, 0, name, &len));
    EXPECT_EQ(static_cast<int>(sizeof(name)), len);
}

TEST(HubLoadTest, LoadsByFileAndReusesAKnownId)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EXPECT_EQ(nullptr, TSE_EngineLoad(nullptr, "x"));
    EXPECT_EQ(nullptr, TSE_EngineLoad(QG_SKF_ENGINE_PATH, nullptr));
    EXPECT_EQ(nullptr, TSE_EngineLoad("/nonexistent/libnone.so", "NoSuchEngine"));
    ENGINE* e = TSE_EngineLoad(QG_SKF_ENGINE_PATH, "Tvn234SKFEngine");
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("Tvn234SKFEngine", ENGINE_get_id(e));
    // Known to OpenSSL now: the path is not looked at again.
    ENGINE* again = TSE_EngineLoad("/nonexistent/libnone.so", "Tvn234SKFEngine");
    EXPECT_EQ(e, again);
    ENGINE_free(again);
    ENGINE_remove(e);
    ENGINE_free(e);
}

}  // namespace
}  // namespace skftest
