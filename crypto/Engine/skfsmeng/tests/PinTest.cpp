// Login, logout, PIN change and unblock, with the device's answers and
// injected failures mapped to the command results.
#include "SkfEngineFixture.h"

#include <qg_testing/Sandbox.h>

#include <cstring>

namespace skftest {
namespace {

// Fixture for the PIN commands: one device with one application and container, whose user PIN
// starts with five tries. The expected results count down from that five, and the helpers fill the
// engine's parameter structures.
class SkfPinTest : public CEngineTest {
protected:
    void SetUp() override
    {
        CEngineTest::SetUp();
        // The device content is in place before the engine is initialised. A first wrong PIN
        // therefore answers 0xF00 + 4, four tries left of five.
        AddContainer("KEY-1", "APP", "CONT", "Alpha CA", "12345678", 5);
        StartEngine();
    }

    int Change(const char* oldPin, const char* newPin)
    {
        // The structure takes non-const pointers, hence the casts. The lengths come from strlen
        // and leave the terminator out.
        change_password_st c{const_cast<char*>(oldPin), static_cast<int>(strlen(oldPin)),
                             const_cast<char*>(newPin), static_cast<int>(strlen(newPin))};
        return Ctrl(TSE_CHANGE_PASSWORD, &c);
    }

    int Unblock(const char* admin, const char* user)
    {
        key_unblock_parameter u;
        // Both PIN fields are fixed arrays. Zeroing the structure first gives any other field a
        // known value, and snprintf cuts an overlong PIN and still terminates it.
        memset(&u, 0, sizeof(u));
        snprintf(u.adminPin, sizeof(u.adminPin), "%s", admin);
        snprintf(u.userPin, sizeof(u.userPin), "%s", user);
        return Ctrl(TSE_UNBLOCK_PIN, &u);
    }
};

TEST_F(SkfPinTest, LoginAnswersAndLockOut)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // The order of the steps matters, since each one works on the tries the one before left. The
    // first failure leaves 4, the right PIN restores 5, and five failures in a row then answer 4,
    // 3, 2, 1 and locked.
    struct Step {
        const char* pin;
        int result;
        int loggedIn;
    } steps[] = {
        {"wrong", 0xF00 + 4, 0}, {"12345678", 1, 1},   // a right PIN restores the tries
        {"wrong", 0xF00 + 4, 0}, {"wrong", 0xF00 + 3, 0}, {"wrong", 0xF00 + 2, 0},
        {"wrong", 0xF00 + 1, 0}, {"wrong", -301, 0},        // the fifth failure locks
        {"12345678", -301, 0},                              // locked stays locked
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.result, Login(s.pin)) << s.pin;
        EXPECT_EQ(s.loggedIn, Ctrl(TSE_QUERY_IF_LOGINED)) << s.pin;
        // The engine's idea of the login and the device's are compared separately, so a state kept
        // on one side alone shows up. The last argument 1 asks for the user, 0 for the
        // administrator.
        EXPECT_EQ(s.loggedIn, s_dev->IsLoggedIn("KEY-1", "APP", 1)) << s.pin;
    }
}

TEST_F(SkfPinTest, LogoutClearsTheDevicesVerifiedState)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    ASSERT_EQ(1, Login("12345678"));
    EXPECT_EQ(1, s_dev->IsLoggedIn("KEY-1", "APP", 1));
    EXPECT_EQ(1, Ctrl(TSE_LOGOUT));
    EXPECT_EQ(0, s_dev->IsLoggedIn("KEY-1", "APP", 1));
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
    // The next command opens the container again.
    EXPECT_EQ("KEY-1/APP/CONT/sign", CertName(1));
}

TEST_F(SkfPinTest, LongPinIsVerifiedAsItsFirst63Characters)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    std::string pin63(63, 'p');
    // With KEY-1 gone, KEY-3 is the one device left for the login to find, although the engine is
    // already started.
    s_dev->RemoveDevice("KEY-1");
    AddContainer("KEY-3", "APP", "CONT", "Alpha CA", pin63.c_str(), 5);
    login_st l;
    memset(l.pwd, 'p', sizeof(l.pwd));  // 64 characters, no terminator
    // The length claims 70 characters for a buffer of 64. The login can match the 63-character PIN
    // only if both the claimed length and the unterminated buffer are cut to 63.
    l.nPwdLen = 70;
    EXPECT_EQ(1, Ctrl(TSE_LOGIN, &l));
}

TEST_F(SkfPinTest, InjectedDeviceAnswersMapToResults)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // Columns: login, PIN change, unblock (its administrator check or the
    // unblock itself, whichever the entry is).
    struct Case {
        const char* entry;
        ULONG code;
        int login, change, unblock;
    } cases[] = {
        {"SKF_VerifyPIN", SAR_PIN_LOCKED, -301, 1, -301},
        {"SKF_VerifyPIN", SAR_PIN_INCORRECT, 0xF00 + 5, 1, 0xF00 + 3},
        {"SKF_VerifyPIN", SAR_PIN_INVALID, 0xF00 + 5, 1, 0xF00 + 3},
        {"SKF_VerifyPIN", SAR_PIN_LEN_RANGE, -313, 1, -313},
        // A device that fails the check without judging the PIN has not
        // refused it: the login reports the device, not a wrong PIN.
        {"SKF_VerifyPIN", SAR_FAIL, -303, 1, -302},
        {"SKF_VerifyPIN", SAR_DEVICE_REMOVED, -303, 1, -302},
        {"SKF_VerifyPIN", SAR_UNKNOWNERR, -303, 1, -302},
        {"SKF_ChangePIN", SAR_PIN_LOCKED, 1, -301, 1},
        {"SKF_ChangePIN", SAR_PIN_INCORRECT, 1, 0xF00 + 5, 1},
        {"SKF_ChangePIN", SAR_PIN_LEN_RANGE, 1, -313, 1},
        {"SKF_ChangePIN", SAR_FAIL, 1, -328, 1},
        {"SKF_UnblockPIN", SAR_PIN_LOCKED, 1, 1, -301},
        {"SKF_UnblockPIN", SAR_PIN_INCORRECT, 1, 1, 0xF00 + 3},
        {"SKF_UnblockPIN", SAR_PIN_LEN_RANGE, 1, 1, -313},
        {"SKF_UnblockPIN", SAR_INVALIDHANDLEERR, 1, 1, -328},
        {"SKF_EnumDev", SAR_FAIL, -303, -303, -303},
        {"SKF_ConnectDev", SAR_FAIL, -1, -303, -303},
        {"SKF_OpenApplication", SAR_FAIL, -1, -303, -303},
        {"SKF_EnumContainer", SAR_FAIL, -1, -303, -303},
    };
    for (const auto& c : cases) {
        // The count -1 keeps the entry failing through the login, change and unblock below, until
        // the call at the end of the loop clears it.
        s_dev->InjectError(c.entry, c.code, -1);
        EXPECT_EQ(c.login, Login("12345678")) << c.entry << std::hex << " " << c.code;
        // Logged out, the PIN change cannot borrow the session's application and must connect by
        // itself, which is how the connect and open failures reach it as -303. Where the login
        // already failed, the logout's own answer does not matter.
        Ctrl(TSE_LOGOUT);
        // Old and new PIN are the same, and the unblock sets that PIN too, so each row starts from
        // the same PIN.
        EXPECT_EQ(c.change, Change("12345678", "12345678")) << c.entry << std::hex << " " << c.code;
        EXPECT_EQ(c.unblock, Unblock("admin123", "12345678")) << c.entry << std::hex << " " << c.code;
        s_dev->InjectError(c.entry, 0, 0);
    }
}

TEST_F(SkfPinTest, ChangePin)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EXPECT_EQ(0xF00 + 4, Change("bad-old", "87654321"));
    EXPECT_EQ(1, Change("12345678", "87654321"));
    // The wrong old PIN above had left 4 tries. A second 4 here, not 3, shows that the successful
    // change restored the count.
    EXPECT_EQ(0xF00 + 4, Login("12345678"));
    EXPECT_EQ(1, Login("87654321"));
    // While logged in the session's application is used and the login stays.
    EXPECT_EQ(1, Change("87654321", "11112222"));
    EXPECT_EQ(1, Ctrl(TSE_QUERY_IF_LOGINED));
    EXPECT_EQ(-1, Ctrl(TSE_CHANGE_PASSWORD, nullptr));
}

TEST_F(SkfPinTest, UnblockPin)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // Five failures use up the tries, so the right PIN is then refused as locked.
    for (int i = 0; i < 5; ++i) Login("wrong");
    ASSERT_EQ(-301, Login("12345678"));
    EXPECT_EQ(0xF00 + 2, Unblock("bad-admin", "55556666"));
    // The administrator check comes first, and its refusal stops the command before the device is
    // asked to unblock.
    EXPECT_EQ(0, s_dev->CallCount("SKF_UnblockPIN"));
    EXPECT_EQ(1, Unblock("admin123", "55556666"));
    EXPECT_EQ(5, s_dev->PinRetries("KEY-1", "APP", 1));
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
    EXPECT_EQ(0, s_dev->IsLoggedIn("KEY-1", "APP", 0));  // no administrator rights left behind
    EXPECT_EQ(1, Login("55556666"));
    // Unblocking logs the session out.
    EXPECT_EQ(1, Unblock("admin123", "77778888"));
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
}

TEST_F(SkfPinTest, CommandNumbersWithoutHandlers)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    for (int cmd : {305, 310, 400}) EXPECT_EQ(0, Ctrl(cmd)) << cmd;
    EXPECT_EQ(0, Ctrl(CASE_CMD_CREATE_SESSION));
    EXPECT_EQ(0, Ctrl(CASE_CMD_CLOSE_SESSION));
    EXPECT_EQ(1, Ctrl(TSE_GET_PASSWORD));
    char text[64];
    get_error_info_st e{static_cast<int>(SAR_PIN_LOCKED), text};
    EXPECT_EQ(1, Ctrl(TSE_GET_ERRINFO, &e));
    EXPECT_STREQ("PIN已被锁死", text);
    // A marker text shows whether the buffer is written. An error number without a text still
    // answers 1 and leaves the buffer alone, so the result does not tell a caller that a text was
    // stored.
    strcpy(text, "untouched");
    e.nErrNum = static_cast<int>(SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(1, Ctrl(TSE_GET_ERRINFO, &e));
    EXPECT_STREQ("untouched", text);
    EXPECT_EQ(-1, Ctrl(TSE_GET_ERRINFO, nullptr));
}

}  // namespace
}  // namespace skftest
