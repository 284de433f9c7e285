// The work-mode actions against the work-mode file in a private
// installation root: the query, a switch that needs the operator's code and
// an integer mode, and the keep-alive stop that needs the code.
#include "AuthClientService.h"
#include "HandlerRun.h"
#include "Runtime/WorkModeCode.h"
#include "VerifyCodeCheck.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <ModeHelper.h>
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

// The mode file and the keep-alive flag both outlive a fixture object, so they are put back before
// and after each test. A test that needs a mode file has to write one itself.
class WorkModeCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, because the lines after it create and delete paths under the installation
        // root.
        QG_REQUIRE_MOUNT_SANDBOX();
        mkdir("/opt/velmar/bin", 0755);
        unlink(QG_WORK_MODE_FILE);
        m_sn = get_device_uuid();
        // The code belongs to this serial number: a request must carry both m_sn and m_code to be
        // accepted.
        m_code = generate_verifycode(m_sn);
        CAuthClientService::Instance()->StopSvcKeepAlive(false);
    }
    void TearDown() override
    {
        unlink(QG_WORK_MODE_FILE);
        CAuthClientService::Instance()->StopSvcKeepAlive(false);
    }
    // The members are pasted in as they stand, so they must be empty or start with a comma, and
    // nothing is escaped. With "UIUpdateWM" and ,"workmode":2 the result is
    // {"action":"UIUpdateWM","workmode":2}.
    std::string Request(const std::string& action, const std::string& members)
    {
        return "{\"action\":\"" + action + "\"" + members + "}";
    }
    Answer Query() { return Ask(99, "UIQueryWM", Request("UIQueryWM", "").c_str()); }
    std::string m_sn;
    std::string m_code;
};

TEST_F(WorkModeCommandsTest, QueryWithoutAWorkModeFileFails)
{
    Answer a = Query();
    ASSERT_TRUE(a.replied);
    EXPECT_EQ(99, a.frame.code);
    EXPECT_EQ(V4_E_WORK_MODE_QUERY_FAILED, a.frame.status);
    neb::CJsonObject reply;
    ASSERT_TRUE(reply.Parse(a.frame.body));
    EXPECT_EQ(v4_err_desp(V4_E_WORK_MODE_QUERY_FAILED), reply("errInfo"));
}

TEST_F(WorkModeCommandsTest, SwitchNeedsTheCodeAndAnIntegerMode)
{
    // Gives the queries below a file to read; SetUp removed it, and without one a query fails.
    ASSERT_EQ(0, WM_ChgAndSaveMode(QG_WM_NORMAL, m_sn.c_str(), m_sn.size()));
    const std::string sn = ",\"sn\":\"" + m_sn + "\"";
    const std::string good = sn + ",\"code\":\"" + m_code + "\"";
    // The wrong code must differ from the real one, which could itself be "000000"; in that case
    // "000001" is used.
    const std::string bad = sn + ",\"code\":\"" + (m_code == "000000" ? "000001" : "000000") + "\"";
    // The rows share one mode file, so their order matters. The first switches to isolation and
    // the second back to normal, and each refusal after that must leave normal in place. A missing
    // mode, the string "2" and the number 7 all fail as a switch, while a missing or wrong code
    // fails as verification.
    struct Case {
        std::string members;
        int status;
        int modeAfter;
    } cases[] = {
        {good + ",\"workmode\":2", 0, QG_WM_ISOLATION},
        {good + ",\"workmode\":0", 0, QG_WM_NORMAL},
        {bad + ",\"workmode\":2", V4_E_WORK_MODE_VERIFY_CODE, QG_WM_NORMAL},
        {",\"workmode\":2", V4_E_WORK_MODE_VERIFY_CODE, QG_WM_NORMAL},
        {good, V4_E_WORK_MODE_SWITCH_FAILED, QG_WM_NORMAL},
        {good + ",\"workmode\":\"2\"", V4_E_WORK_MODE_SWITCH_FAILED, QG_WM_NORMAL},
        {good + ",\"workmode\":7", V4_E_WORK_MODE_SWITCH_FAILED, QG_WM_NORMAL},
    };
    for (const Case& c : cases) {
        Answer a = Ask(99, "UIUpdateWM", Request("UIUpdateWM", c.members).c_str());
        ASSERT_TRUE(a.replied) << c.members;
        EXPECT_EQ(c.status, a.frame.status) << c.members;
        // A second request reads the mode back, so a refusal that still wrote the file would be
        // caught.
        Answer q = Query();
        neb::CJsonObject reply;
        ASSERT_TRUE(reply.Parse(q.frame.body)) << q.frame.body;
        // Starts at a value no row expects, so a reply without the member cannot pass for a mode.
        int32 mode = -1;
        EXPECT_TRUE(reply["data"].Get("workmode", mode)) << q.frame.body;
        EXPECT_EQ(c.modeAfter, mode) << c.members;
    }
}

TEST_F(WorkModeCommandsTest, KeepAliveStopsOnlyWithTheRightCode)
{
    // The accepted row has to stay last: it sets the flag, and a refused row after it would find
    // keep-alive already stopped. The first row is the right code with one digit too many, so a
    // match on the beginning is not enough.
    struct Case {
        std::string code;
        int status;
        bool stopped;
    } cases[] = {{m_code + "1", V4_E_WORK_MODE_VERIFY_CODE, false}, {"", V4_E_WORK_MODE_VERIFY_CODE, false},
                 {m_code, 0, true}};
    for (const Case& c : cases) {
        // A fresh capture for each row, so that a message logged for an earlier one is not
        // counted.
        qg_testing::CLogCapture log;
        Answer a = Ask(99, "UICloseSvcKeepalive",
                       Request("UICloseSvcKeepalive", ",\"sn\":\"" + m_sn + "\",\"code\":\"" + c.code + "\"").c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << c.code;
        EXPECT_EQ(c.stopped, CAuthClientService::Instance()->IsSvcKeepAliveStopped()) << c.code;
        EXPECT_EQ(!c.stopped, log.Contains("验证码校验错误")) << c.code;
    }
}

// This action takes the serial and the code as RandomNumber and Captcha, not as the sn and code
// members of the work-mode actions.
std::string VerifyRequest(const std::string& serial, const std::string& code)
{
    return "{\"action\":\"VerifyCode\",\"RandomNumber\":\"" + serial + "\",\"Captcha\":\"" + code + "\"}";
}

// Returns a six-digit code sure to differ from the given one: "000000" gives "000001", anything
// else gives "000000".
std::string OtherCode(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

// The uninstall dialog's code is checked by the service, with constants
// from a file only root may read; the answer is match or no match.
TEST_F(WorkModeCommandsTest, VerifyCodeAnswersMatchOrNoMatch)
{
    std::string serial = "0042";
    const std::string builtIn = generate_verifycode(serial);
    // The 3 and 5 must match the multiplier and addend in the settings text below, or the rows
    // that use this code test nothing.
    const std::string custom = generate_verifycode_with(serial, 3, 5);
    const char* constants = "verify_code_multiplier=3\nverify_code_addend=5\n";
    // The mode matters only in rows that write a file. With 0644 even the code made from the
    // file's own constants is refused, so a file others may read is not used for a match.
    struct Case {
        const char* name;
        const char* settings;  // null: no file
        mode_t mode;
        std::string serial;
        std::string code;
        int status;
    } cases[] = {
        {"built-in constants", nullptr, 0, serial, builtIn, 0},
        {"wrong code", nullptr, 0, serial, OtherCode(builtIn), V4_E_WORK_MODE_VERIFY_CODE},
        {"no serial", nullptr, 0, "", builtIn, V4_E_WORK_MODE_VERIFY_CODE},
        {"no code", nullptr, 0, serial, "", V4_E_WORK_MODE_VERIFY_CODE},
        {"constants of the settings", constants, 0600, serial, custom, 0},
        {"built-in code under other constants", constants, 0600, serial, builtIn, V4_E_WORK_MODE_VERIFY_CODE},
        {"settings others may read", constants, 0644, serial, custom, V4_E_WORK_MODE_VERIFY_CODE},
    };
    mkdir("/opt/velmar/etc", 0755);
    for (const Case& c : cases) {
        // Refusals are counted across requests, and those of earlier rows could otherwise lock the
        // check before a row that expects a match.
        ResetVerifyCodeFailures();
        unlink(VerifyCodeSettingsPath().c_str());
        if (c.settings != nullptr) {
            FILE* f = fopen(VerifyCodeSettingsPath().c_str(), "w");
            ASSERT_NE(nullptr, f);
            fputs(c.settings, f);
            fclose(f);
            // The mode fopen gives a new file depends on the umask, so it is set outright once the
            // content is written.
            ASSERT_EQ(0, chmod(VerifyCodeSettingsPath().c_str(), c.mode));
        }
        Answer a = Ask(99, "VerifyCode", VerifyRequest(c.serial, c.code).c_str());
        ASSERT_TRUE(a.replied) << c.name;
        EXPECT_EQ(c.status, a.frame.status) << c.name;
        neb::CJsonObject reply;
        ASSERT_TRUE(reply.Parse(a.frame.body)) << a.frame.body;
        // Starts at 1 so that a missing errCode is not taken for the 0 of a match.
        int32 errCode = 1;
        EXPECT_TRUE(reply.Get("errCode", errCode)) << a.frame.body;
        EXPECT_EQ(c.status, errCode) << c.name;
    }
    // Left behind, the file would change the constants under the other tests, which use
    // generate_verifycode.
    unlink(VerifyCodeSettingsPath().c_str());
}

// Wrong codes in a row stop every check for a while: a million codes are
// not there to be tried one after the other.
TEST_F(WorkModeCommandsTest, WrongCodesInARowLockTheCheck)
{
    ResetVerifyCodeFailures();
    std::string serial = "0042";
    const std::string right = generate_verifycode(serial);
    qg_testing::CLogCapture log;
    // The answer to a wrong code is the same before and after the lock, so only a right code,
    // tried next, can show that the lock holds.
    for (int i = 0; i < 5; ++i) {
        Answer a = Ask(99, "VerifyCode", VerifyRequest(serial, OtherCode(right)).c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(V4_E_WORK_MODE_VERIFY_CODE, a.frame.status) << i;
    }
    // Another serial with its own right code, sent through another action: the lock is shared by
    // all of them, not kept per serial or per request type.
    const std::string sn = ",\"sn\":\"" + m_sn + "\",\"code\":\"" + m_code + "\"";
    struct Case {
        const char* action;
        std::string request;
    } cases[] = {
        {"VerifyCode", VerifyRequest(serial, right)},
        {"UICloseSvcKeepalive", Request("UICloseSvcKeepalive", sn)},
    };
    for (const Case& c : cases) {
        Answer a = Ask(99, c.action, c.request.c_str());
        ASSERT_TRUE(a.replied) << c.action;
        EXPECT_EQ(V4_E_WORK_MODE_VERIFY_CODE, a.frame.status) << c.action << ": the right code while locked";
    }
    EXPECT_FALSE(CAuthClientService::Instance()->IsSvcKeepAliveStopped());
    EXPECT_TRUE(log.Contains("verification code locked"));
    // The same request succeeds once the failures are cleared, which shows that it was the lock
    // and not the code that was refused above.
    ResetVerifyCodeFailures();
    Answer a = Ask(99, "VerifyCode", VerifyRequest(serial, right).c_str());
    EXPECT_EQ(0, a.frame.status);
}

// A lock that has run out does not open the way to unlimited guessing: the
// wrong codes after it lock the check again.
TEST_F(WorkModeCommandsTest, GuessesAfterALockRunsOutAreLimitedAgain)
{
    ResetVerifyCodeFailures();
    std::string serial = "0042";
    const std::string right = generate_verifycode(serial);
    // Uses EXPECT because the ASSERT macros return without a value, which a lambda that returns
    // the status does not allow.
    auto ask = [&](const std::string& code) {
        Answer a = Ask(99, "VerifyCode", VerifyRequest(serial, code).c_str());
        EXPECT_TRUE(a.replied);
        return a.frame.status;
    };
    for (int i = 0; i < 5; ++i) ask(OtherCode(right));
    ASSERT_EQ(V4_E_WORK_MODE_VERIFY_CODE, ask(right)) << "not locked after five wrong codes";
    for (int lock = 0; lock < 3; ++lock) {
        // Moves the clock the check goes by, so no real waiting is needed. An hour is well past
        // the lock, which the table in the next test shows to be over 65 seconds after the start.
        AdvanceVerifyCodeClock(std::chrono::hours(1));
        // Made anew in each round, so the lock message has to come from this round's five wrong
        // codes.
        qg_testing::CLogCapture log;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(V4_E_WORK_MODE_VERIFY_CODE, ask(OtherCode(right))) << lock << " " << i;
        EXPECT_EQ(V4_E_WORK_MODE_VERIFY_CODE, ask(right)) << "the right code after five more wrong ones, lock " << lock;
        EXPECT_TRUE(log.Contains("verification code locked")) << lock;
    }
    ResetVerifyCodeFailures();
    EXPECT_EQ(0, ask(right));
}

// Wrong codes count within a window: a lock that ran out is not taken again
// by the next wrong code, and wrong codes spread wider than the window
// never lock.
TEST_F(WorkModeCommandsTest, WrongCodesCountWithinAWindow)
{
    using std::chrono::seconds;
    std::string serial = "0042";
    const std::string right = generate_verifycode(serial);
    const std::string wrong = OtherCode(right);
    // In the third row the wrong code at 65 counts as the first of a new run, so the right one at
    // 66 passes. In the fourth, 65 to 69 make five again and 70 is refused. In the last, the fifth
    // wrong code comes 80 seconds after the first, so the five never count together and 81 passes.
    struct Case {
        const char* name;
        std::vector<int> wrongAt;  // seconds after the start
        int rightAt;
        bool accepted;
    } cases[] = {
        {"five in a row lock", {0, 1, 2, 3, 4}, 5, false},
        {"the lock runs out", {0, 1, 2, 3, 4}, 65, true},
        {"one wrong code after the lock ran out", {0, 1, 2, 3, 4, 65}, 66, true},
        {"five again after the lock lock again", {0, 1, 2, 3, 4, 65, 66, 67, 68, 69}, 70, false},
        {"five spread over more than the window", {0, 20, 40, 60, 80}, 81, true},
    };
    for (const Case& c : cases) {
        ResetVerifyCodeFailures();
        // Times are offsets from one fixed start, handed to the check directly. Earlier rows have
        // used times more than a minute ahead of now, so the reset has to come first.
        const auto start = std::chrono::steady_clock::now();
        // A wrong code is refused whether or not the check is locked; the right code afterwards is
        // what tells the two apart.
        for (int t : c.wrongAt) EXPECT_FALSE(CheckVerifyCodeAt(serial, wrong, start + seconds(t))) << c.name;
        EXPECT_EQ(c.accepted, CheckVerifyCodeAt(serial, right, start + seconds(c.rightAt))) << c.name;
    }
    ResetVerifyCodeFailures();
}

// The right code wipes the wrong ones before it: an operator who mistyped
// a few times and then got it right starts afresh, and is not locked out
// by the next slip.
TEST_F(WorkModeCommandsTest, ARightCodeClearsTheWrongOnesBeforeIt)
{
    using std::chrono::seconds;
    std::string serial = "0042";
    const std::string right = generate_verifycode(serial);
    const std::string wrong = OtherCode(right);
    // Without the wipe, the 1 + 4 wrong codes of the second row would make five and lock. In the
    // last row four wrong codes fall at 0 to 3, the right one at 4 and five more at 5 to 9; these
    // lock by themselves, so the right code at 10 is refused.
    struct Case {
        const char* name;
        int wrongBefore;  // wrong codes, then the right one
        int wrongAfter;   // wrong codes after it, then the right one again
        bool accepted;
    } cases[] = {
        {"four wrong, right, four wrong", 4, 4, true},
        {"one wrong, right, four wrong", 1, 4, true},
        {"four wrong, right, five wrong lock", 4, 5, false},
    };
    for (const Case& c : cases) {
        ResetVerifyCodeFailures();
        const auto start = std::chrono::steady_clock::now();
        int t = 0;
        // Each check comes one second after the last, so a whole row spans ten seconds at most and
        // no wrong code drops out of the window by age.
        for (int i = 0; i < c.wrongBefore; ++i) EXPECT_FALSE(CheckVerifyCodeAt(serial, wrong, start + seconds(t++)));
        EXPECT_TRUE(CheckVerifyCodeAt(serial, right, start + seconds(t++))) << c.name;
        for (int i = 0; i < c.wrongAfter; ++i) EXPECT_FALSE(CheckVerifyCodeAt(serial, wrong, start + seconds(t++)));
        EXPECT_EQ(c.accepted, CheckVerifyCodeAt(serial, right, start + seconds(t))) << c.name;
    }
    ResetVerifyCodeFailures();
}

}  // namespace
