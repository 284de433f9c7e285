// Refusals that name the gateway id the caller sent: however long the id,
// the text is cut between characters, never inside one, so that the JSON
// reply and the notice stay readable UTF-8.
#include "AuthTestKit.h"
#include "HandlerRun.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

// Whether text is whole UTF-8: no sequence cut short or broken.
bool WholeUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t n = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; k++) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

std::string Member(const std::string& json, const char* key)
{
    neb::CJsonObject o;
    std::string value;
    if (o.Parse(json)) o.Get(key, value);
    return value;
}

TEST(RefusalTextTest, ALongUnknownIdIsCutBetweenCharacters)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    mkdir("/opt/velmar/etc", 0755);
    struct Case {
        const char* what;
        int code;
        const char* action;
        std::string id;  // long enough to be cut inside a character
        size_t idKept;   // bytes of it in the text
        std::function<std::string(const std::string& id)> body;
        int status;
        const char* begins;  // the refusal's own words before the id
        bool notice;         // the text is read from the notice, not the reply
    } cases[] = {
        // The login keeps 127 bytes of the id: 42 characters and a piece.
        {"login", 99, "TAC_UI_LOGIN", Repeat("网", 43), 126,
         [](const std::string& id) { return R"({"action":"TAC_UI_LOGIN","AuthType":2,"SvrId":")" + id + "\"}"; },
         V4_E_FIND_SERVER_FAILED, "认证失败，不存在ID为[", false},
        // The password change keeps 255 bytes of the id.
        {"password change", 99, "UIChangePwd", "a" + Repeat("网", 86), 253,
         [](const std::string& id) { return R"({"action":"UIChangePwd","LoginType":2,"SvrId":")" + id + "\"}"; },
         V4_E_FIND_SERVER_FAILED, "未找到id为[", false},
        // The desktop list's notice keeps 511 bytes of the id.
        {"desktop list", 14, "", "ab" + Repeat("网", 200), 509,
         [](const std::string& id) { return R"({"svrid":")" + id + "\"}"; }, V4_E_GET_DESKTOP_FAIL,
         "获取应用列表失败，未找到id为[", true},
        // The logout's text has 511 bytes: with these ids it ends inside, or
        // right after, the closing words' first characters.
        {"logout 476", 99, "TAC_UI_LOGOUT", std::string(476, 'x'), 476,
         [](const std::string& id) { return R"({"action":"TAC_UI_LOGOUT","SvrId":")" + id + "\"}"; },
         V4_E_FIND_SERVER_FAILED, "退出失败，不存在ID为[", false},
        {"logout 477", 99, "TAC_UI_LOGOUT", std::string(477, 'x'), 477,
         [](const std::string& id) { return R"({"action":"TAC_UI_LOGOUT","SvrId":")" + id + "\"}"; },
         V4_E_FIND_SERVER_FAILED, "退出失败，不存在ID为[", false},
        {"logout 478", 99, "TAC_UI_LOGOUT", std::string(478, 'x'), 478,
         [](const std::string& id) { return R"({"action":"TAC_UI_LOGOUT","SvrId":")" + id + "\"}"; },
         V4_E_FIND_SERVER_FAILED, "退出失败，不存在ID为[", false},
        {"logout 479", 99, "TAC_UI_LOGOUT", std::string(479, 'x'), 479,
         [](const std::string& id) { return R"({"action":"TAC_UI_LOGOUT","SvrId":")" + id + "\"}"; },
         V4_E_FIND_SERVER_FAILED, "退出失败，不存在ID为[", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        authtest::FakeSessions fakes;
        authtest::PushReceiver pushes;
        const std::string body = c.body(c.id);
        Answer a = Ask(c.code, c.action, body.c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status);
        std::string text;
        if (c.notice) {
            std::vector<std::string> notices = pushes.Drain(53);
            ASSERT_EQ(1u, notices.size());
            EXPECT_TRUE(WholeUtf8(notices[0])) << notices[0];
            text = Member(notices[0], "message");
        } else {
            EXPECT_TRUE(WholeUtf8(a.frame.body)) << a.frame.body;
            text = Member(a.frame.body, "errInfo");
        }
        const std::string begins = c.begins;
        ASSERT_EQ(0u, text.rfind(begins, 0)) << text;
        // The id as it was sent, as far as it was kept.
        const std::string rest = text.substr(begins.size());
        const size_t idPart = std::min(rest.find(']'), rest.size());
        EXPECT_EQ(c.idKept, idPart) << text;
        EXPECT_EQ(c.id.substr(0, idPart), rest.substr(0, idPart));
        if (c.code == 99 && std::string(c.action) == "TAC_UI_LOGOUT") {
            EXPECT_LE(text.size(), 511u);
        }
        EXPECT_TRUE(WholeUtf8(text)) << text;
        authtest::ResetGateways();
    }
}

}  // namespace

namespace {

// The later answer of a login: the given text when it says something (more
// than two bytes), else the service's text for the code; a long text is cut
// between characters.
TEST(RefusalTextTest, ALaterLoginAnswerTakesItsTextOrTheServicesOwn)
{
    const std::string longText = Repeat("网", 200);
    struct Case {
        int code;
        std::string text;
        std::string shown;
    } cases[] = {
        {V4_E_NO_OPER_LONG_TIME, "", v4_err_desp(V4_E_NO_OPER_LONG_TIME)},
        {V4_E_NO_OPER_LONG_TIME, "ab", v4_err_desp(V4_E_NO_OPER_LONG_TIME)},
        {V4_E_NO_OPER_LONG_TIME, "abc", "abc"},
        {V4_E_LOGIN_CANCELLED, longText, longText.substr(0, 510)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 12));
        int fd[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
        std::unique_ptr<CUICommandBaseHandler> h(
            CUICMDHandlerFactory::Instance()->MakeCommandHandlerByAction("TAC_UI_LOGIN", fd[0]));
        ASSERT_TRUE(h != nullptr);
        h->ResponseToUI(c.code, c.text.c_str());
        uicmdtest::Frame f;
        EXPECT_TRUE(uicmdtest::Parse(uicmdtest::Drain(fd[1], 2000), &f));
        close(fd[0]);
        close(fd[1]);
        EXPECT_EQ(c.code, f.status);
        EXPECT_TRUE(WholeUtf8(f.body)) << f.body;
        EXPECT_EQ(c.shown, Member(f.body, "errInfo"));
    }
}

}  // namespace
