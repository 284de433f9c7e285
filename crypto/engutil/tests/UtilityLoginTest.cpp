// Device login, PIN answers, PIN change and unblock, the PIN rule, key
// presence and events, and the certificate cache.
#include "UtilityFixture.h"

#include <engutil/QGSMInterface.h>
#include <qg_testing/Sandbox.h>

#include <future>
#include <thread>

namespace skftest {
namespace {

using UtilityLoginTest = CUtilityTest;

std::string Desp(CEngineTcUtility* util)
{
    char buf[1024] = {0};
    util->GetErrorDesp(buf, sizeof(buf));
    return buf;
}

TEST_F(UtilityLoginTest, LoginAnswersMapToTheirOwnCodes)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    EXPECT_EQ(-302, m_util->Login("wrong", 5));
    EXPECT_EQ(4, m_util->GetTryCount());
    EXPECT_EQ("登录口令不正确,剩余尝试次数:4", Desp(m_util));
    EXPECT_FALSE(m_util->IsLogined());
    int verifies = s_dev->CallCount("SKF_VerifyPIN");
    ASSERT_EQ(0, m_util->Login("12345678", 8));
    EXPECT_TRUE(m_util->IsLogined());
    EXPECT_EQ(verifies + 1, s_dev->CallCount("SKF_VerifyPIN"));
    // Logged in: LoginDev does not send the PIN again, LoginNoCheck does.
    EXPECT_EQ(0, m_util->LoginDev("12345678", 8));
    EXPECT_EQ(verifies + 1, s_dev->CallCount("SKF_VerifyPIN"));
    EXPECT_EQ(0, m_util->LoginNoCheck("12345678", 8));
    EXPECT_EQ(verifies + 2, s_dev->CallCount("SKF_VerifyPIN"));
    // The text of the old failure stays until the next wrong PIN.
    EXPECT_EQ("登录口令不正确,剩余尝试次数:4", Desp(m_util));
    m_util->Logout();
    for (int i = 0; i < 5; ++i) m_util->Login("wrong", 5);  // the fifth failure locks
    EXPECT_EQ(-301, m_util->Login("12345678", 8));
    EXPECT_FALSE(m_util->IsLogined());

    s_dev->RemoveDevice("KEY-1");
    EXPECT_EQ(-303, m_util->Login("12345678", 8));
}

// A device that answers "PIN incorrect" with no try left is locked: the
// login reports the locked state with its text, not a wrong PIN with
// zero tries, and keeps the count and text of the last wrong PIN.
TEST_F(UtilityLoginTest, IncorrectPinWithNoTryLeftIsLocked)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(-302, m_util->Login("wrong", 5));
    ASSERT_EQ(1, m_util->GetTryCount());
    EXPECT_EQ(V4_E_KEY_LOCKED, m_util->Login("wrong", 5));  // the device locks itself
    s_dev->InjectError("SKF_VerifyPIN", SAR_PIN_INCORRECT, 1);
    EXPECT_EQ(V4_E_KEY_LOCKED, m_util->Login("12345678", 8));
    EXPECT_FALSE(m_util->IsLogined());
    EXPECT_EQ(1, m_util->GetTryCount());
    EXPECT_EQ("登录口令不正确,剩余尝试次数:1", Desp(m_util));
    char text[256];
    ASSERT_EQ(0, QGSM_GetErrorDesp(V4_E_KEY_LOCKED, text, sizeof(text)));
    EXPECT_STREQ("登录安全模块已被锁住", text);
}

// A PIN check the device could not carry out is a failed device, not a
// wrong PIN: neither the try count nor the wrong-PIN text changes, which
// would send the user to retype a PIN that may be right.
TEST_F(UtilityLoginTest, FailedPinCheckIsADeviceFailure)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    ASSERT_EQ(-302, m_util->Login("wrong", 5));
    const std::string wrongPinText = Desp(m_util);
    for (ULONG code : {SAR_FAIL, SAR_UNKNOWNERR, SAR_DEVICE_REMOVED}) {
        s_dev->InjectError("SKF_VerifyPIN", code, 1);
        EXPECT_EQ(V4_E_KEY_OPEN, m_util->Login("12345678", 8)) << std::hex << code;
        EXPECT_FALSE(m_util->IsLogined()) << std::hex << code;
        EXPECT_EQ(4, m_util->GetTryCount()) << std::hex << code;
        EXPECT_EQ(wrongPinText, Desp(m_util)) << std::hex << code;
    }
    ASSERT_EQ(0, m_util->Login("12345678", 8));  // the device's tries were never spent
}

TEST_F(UtilityLoginTest, ErrorTextNeedsRoomForItsTerminator)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    ASSERT_EQ(-302, m_util->Login("wrong", 5));
    std::string text = "登录口令不正确,剩余尝试次数:4";
    std::vector<char> exact(text.size(), 'x');
    m_util->GetErrorDesp(exact.data(), exact.size());
    EXPECT_EQ(std::string(text.size(), 'x'), std::string(exact.data(), exact.size()));
}

TEST_F(UtilityLoginTest, CertificatesAreCachedWhileLoggedIn)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    std::vector<char> buf(10240);
    int len = static_cast<int>(buf.size());
    EXPECT_EQ(0, m_util->GetCert(1, buf.data(), &len));  // from the device before login
    ASSERT_EQ(0, m_util->Login("12345678", 8));
    EXPECT_NE(nullptr, m_util->GetSignPubKey());
    int exports = s_dev->CallCount("SKF_ExportCertificate");
    for (int type = 0; type < 2; ++type) {
        len = static_cast<int>(buf.size());
        ASSERT_EQ(0, m_util->GetCert(type, buf.data(), &len));
        EXPECT_EQ(type ? "KEY-1/APP/CONT/sign" : "KEY-1/APP/CONT/enc",
                  CommonNameOfPem(std::string(buf.data(), static_cast<size_t>(len))));
    }
    EXPECT_EQ(exports, s_dev->CallCount("SKF_ExportCertificate"));
    char name[64];
    EXPECT_EQ(0, m_util->GetUserName(name, sizeof(name)));
    EXPECT_STREQ("KEY-1/APP/CONT/enc", name);
    m_util->Logout();
    EXPECT_EQ(nullptr, m_util->GetSignPubKey());
    len = static_cast<int>(buf.size());
    EXPECT_EQ(0, m_util->GetCert(0, buf.data(), &len));
    EXPECT_LT(exports, s_dev->CallCount("SKF_ExportCertificate"));
    // No device: no certificate.
    s_dev->RemoveDevice("KEY-1");
    m_util->ResetEngine();
    len = static_cast<int>(buf.size());
    EXPECT_EQ(-304, m_util->GetCert(1, buf.data(), &len));
}

TEST_F(UtilityLoginTest, LoginWithoutCertificatesStaysLoggedIn)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    s_dev->AddDevice("KEY-1");
    s_dev->AddApplication("KEY-1", "APP", "admin123", 3, "12345678", 5);
    ASSERT_EQ(0, s_dev->AddContainer("KEY-1", "APP", "CONT"));
    ENGINE_INFO info = Sm2EngineInfo();
    ASSERT_EQ(0, m_util->LoadEngine(&info, false));
    EXPECT_EQ(0, m_util->Login("12345678", 8));
    EXPECT_TRUE(m_util->IsLogined());
    EXPECT_EQ(nullptr, m_util->GetSignPubKey());
}

TEST_F(UtilityLoginTest, ChangeAndUnblockTexts)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    char text[256];
    struct Case {
        const char* what;
        bool unblock;
        const char* first;
        const char* second;
        int result;
        const char* text;
    } cases[] = {
        {"empty new PIN", false, "12345678", "", -1, "口令修改失败：新旧密码参数错误"},
        {"wrong old PIN", false, "wrong", "Abcdef12345", -302, "旧口令不正确,剩余尝试次数:4"},
        {"changed", false, "12345678", "Abcdef12345", 0, ""},
        {"empty admin PIN", true, "", "12345678", -1, "参数无效"},
        {"wrong admin PIN", true, "wrong", "12345678", -302, "旧口令不正确,剩余尝试次数:2"},
        {"unblocked", true, "admin123", "12345678", 0, ""},
    };
    for (const auto& c : cases) {
        text[0] = '\0';
        int rc = c.unblock ? m_util->UnblockPin(c.first, c.second, text) : m_util->ChangePin(c.first, c.second, text);
        EXPECT_EQ(c.result, rc) << c.what;
        EXPECT_STREQ(c.text, text) << c.what;
    }
    EXPECT_EQ(0, m_util->Login("12345678", 8));
    EXPECT_EQ(-1, m_util->ChangePin(nullptr, "x", text));
    // A missing device is told apart from a failed change, for both.
    s_dev->RemoveDevice("KEY-1");
    m_util->ResetEngine();
    EXPECT_EQ(-303, m_util->ChangePin("12345678", "Abcdef12345", text));
    EXPECT_STREQ("打开设备失败", text);
    EXPECT_EQ(-303, m_util->UnblockPin("admin123", "12345678", text));
    EXPECT_STREQ("打开设备失败", text);
}

TEST_F(UtilityLoginTest, NewPinRule)
{
    struct Case {
        const char* pin;
        int result;
    } cases[] = {
        {"Abcdefgh12", 0}, {"abcdefgh12", -4}, {"Ab1", -2}, {"Abcdefgh123456789", -3},
        {"", -2},          {"Ab1!@#$%^&*(", 0}, {nullptr, -180}, {"ABCDEFGHIJ", -4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, CEngineTcUtility::Instance()->CheckKeyPin(c.pin)) << (c.pin ? c.pin : "null");
}

TEST_F(UtilityLoginTest, PresenceAndEvents)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    EXPECT_EQ(1, m_util->CheckKeyExist());
    auto wait = std::async(std::launch::async, [this] { return m_util->CheckKeyEvent(); });
    while (s_dev->WaiterCount() == 0) std::this_thread::yield();
    s_dev->RemoveDevice("KEY-1");
    EXPECT_EQ(2u, wait.get());
    EXPECT_EQ(0, m_util->CheckKeyExist());
    EXPECT_NE(0, m_util->GetErrorCode());
    s_dev->InjectError("SKF_WaitForDevEvent", SAR_DEVICE_REMOVED, 1);
    EXPECT_EQ(4294967295u, m_util->CheckKeyEvent());
}

}  // namespace
}  // namespace skftest
