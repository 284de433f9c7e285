// Which handler the factory makes for a code or an action, the code its
// replies carry, and which requests need a permitted caller.
#include "ReplyReader.h"
#include "UICMDHandlerFactory.h"
#include "UICommandBaseHandler.h"
#include "v4_error.h"

#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// Each row is one call to MakeCommandHandler. Two things are pinned: the code a made handler
// reports back, which may differ from the one asked for, and whether a refusal is silent or
// logged. Rows 0, -3 and 1001 get no handler and no log line, while 2, 15, 101 and 207 get no
// handler but do log.
TEST(HandlerFactoryTest, MakesHandlersByCode)
{
    struct Case {
        int code;
        // Zero can stand for "no handler" because code 0 itself yields none, so no made handler is
        // expected to report it.
        int kept;  // 0: no handler
        bool logged;
    } cases[] = {
        {6, 6, false},   {9, 9, false},   {13, 13, false},  {17, 17, false}, {18, 18, false},
        {19, 19, false}, {21, 21, false}, {22, 22, false},  {99, 99, false}, {105, 105, false},
        {0, 0, false},   {-3, 0, false},  {1001, 0, false}, {2, 0, true},
        {15, 0, true},   {101, 0, true},   {207, 0, true},
        // The second codes of the configuration answer with the first.
        {1, 1, false},   {100, 1, false}, {3, 3, false},    {102, 3, false}, {29, 29, false},
        {11, 11, false}, {20, 20, false}, {104, 104, false}, {10, 10, false}, {103, 10, false}, {26, 26, false},
        {7, 7, false},    {14, 14, false},  {16, 16, false}, {23, 23, false}, {24, 24, false},
        // The browser and plug-in family; 211 and 212 share one handler.
        {201, 201, false}, {211, 211, false}, {212, 212, false}, {216, 216, false}, {220, 220, false},
        // The client library's login, logout and web-service addresses.
        {4, 4, false}, {5, 5, false}, {218, 218, false},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps the rows apart: the message logged for 207 must not be
        // seen when row 1, which expects none, is checked next.
        qg_testing::CLogCapture log;
        // The 7 is only a number handed in and read back through GetFd; this test opens no
        // descriptor and sends nothing. The caller owns the returned handler, so the unique_ptr
        // deletes it at the end of the row.
        std::unique_ptr<CUICommandBaseHandler> h(CUICMDHandlerFactory::Instance()->MakeCommandHandler(c.code, 7));
        ASSERT_EQ(c.kept != 0, h != nullptr) << c.code;
        if (h) {
            // For a second code the reported one differs from the requested one: asking for 102
            // gives a handler whose GetCMD is 3, and 103 gives 10. A client therefore sees the
            // first code in the reply.
            EXPECT_EQ(c.kept, h->GetCMD()) << c.code;
            EXPECT_EQ(7, h->GetFd()) << c.code;
        }
        EXPECT_EQ(c.logged, log.Contains("CMD is not supported!")) << c.code;
    }
}

// Names are matched exactly: a change of case or a trailing space, as in "UISystemEventNotify ",
// finds nothing. Lower case is accepted for some names only, so tac_ui_logout works beside
// TAC_UI_LOGOUT while tac_ui_query_status does not. Adding or removing a spelling changes what
// clients can call.
TEST(HandlerFactoryTest, MakesHandlersByAction)
{
    struct Case {
        std::string action;
        bool made;
    } cases[] = {
        {"UIRestartSVC", true},         {"uirestartsvc", false},        {"TAC_UI_QUERY_STATUS", true},
        {"tac_ui_query_status", false}, {"UISystemEventNotify", true},  {"UISystemEventNotify ", false},
        {"", false},                    {"tac_ui_login", true},         {"noSuchAction", false},
        {"TAC_UI_LOGOUT", true},        {"tac_ui_logout", true},        {"UIQueryWM", true},
        {"uiquerywm", false},           {"TAC_SERVER_CONFIG", true},    {"TAC_UI_RELOAD_CONF", true},
        {"UIGetPolicys", true},         {"uigetpolicys", false},        {"testAction", true},
        {"GetGateWayAddrList", true},   {"getgatewayaddrlist", false},  {"UIGetSignAndToken", true},
        {"uigetsignandtoken", false},   {"UIGetCertInfo", true},        {"UIGetUserCert", true},
    };
    for (const Case& c : cases) {
        qg_testing::CLogCapture log;
        std::unique_ptr<CUICommandBaseHandler> h(CUICMDHandlerFactory::Instance()->MakeCommandHandlerByAction(c.action, 5));
        ASSERT_EQ(c.made, h != nullptr) << c.action;
        if (h) {
            // A handler made by action reports 99 whatever the action is, so replies are told
            // apart by the action name in the body and not by the code.
            EXPECT_EQ(99, h->GetCMD()) << c.action;
            // The name is kept in the spelling the caller used: a handler made for "tac_ui_logout"
            // holds the lower-case form, not the upper-case one.
            EXPECT_EQ(c.action, h->m_strAction);
        } else {
            // Unlike unknown codes, which may be refused silently, an unknown action leaves a line
            // in every refused row here. The empty action gives "action  is not supported!" with
            // two spaces.
            EXPECT_TRUE(log.Contains("action " + c.action + " is not supported!")) << c.action;
        }
    }
}

TEST(HandlerFactoryTest, CommandsThatChangeTheSystemNeedAPermittedCaller)
{
    // For the numbered commands the action is empty and the code alone decides. Under 99 the
    // action decides: UIRestartSVC needs a permitted caller, UIQueryWM does not. An empty action
    // or the unknown spelling "uirestartsvc" answers false, and the factory makes no handler for
    // either by action.
    struct Case {
        int code;
        std::string action;
        bool needed;
    } cases[] = {
        {6, "", true},   {9, "", true},   {105, "", true}, {99, "UIRestartSVC", true}, {99, "UISystemEventNotify", true},
        {22, "", false}, {17, "", false}, {18, "", false}, {19, "", false},           {21, "", false},
        {99, "TAC_UI_QUERY_STATUS", false}, {99, "uirestartsvc", false}, {99, "", false},
        {1, "", true},   {100, "", true}, {3, "", true},   {102, "", true},   {29, "", true},   {11, "", true},
        {99, "TAC_UI_RELOAD_CONF", true}, {99, "TAC_SERVER_CONFIG", true}, {99, "UIUpdateWM", true},
        {99, "UICloseSvcKeepalive", true}, {99, "tac_ui_logout", true}, {99, "UIQueryWM", false},
        {99, "VerifyCode", true},
        {99, "UIAddPassedNetRule", true}, {99, "tac_ui_login", true}, {104, "", true}, {20, "", true},
        {26, "", true}, {10, "", false}, {103, "", false},
        {99, "UIAddPassedNetRule", true}, {7, "", false}, {14, "", false}, {16, "", false},
        {99, "UIGetPolicys", false}, {99, "testAction", false}, {99, "GetGateWayAddrList", false},
        {23, "", true}, {24, "", true},
        // The browser and plug-in family uses the user's key and session:
        // only the version and reachability checks are open to anyone.
        {203, "", true}, {209, "", true}, {211, "", true}, {212, "", true}, {217, "", true}, {220, "", true},
        {215, "", false}, {216, "", false}, {99, "UIGetSignAndToken", true}, {99, "UIGetUserInfo", true},
        {4, "", true}, {5, "", true}, {218, "", true},
    };
    // The question is answered from code and action alone, before a handler exists, so the loop
    // needs neither a socket nor a log capture.
    for (const Case& c : cases)
        EXPECT_EQ(c.needed, CUICMDHandlerFactory::Instance()->NeedsPermittedPeer(c.code, c.action))
            << c.code << " " << c.action;
}

// Command 99 made by code re-dispatches to the action's handler, which
// answers on the same connection; a caller that is not on a loopback TCP
// connection has no uid and is refused where the action needs one.
TEST(HandlerFactoryTest, JsonActionByCodeRunsTheActionsHandler)
{
    // The rc column is what DealUIRequest returns, not the status sent to the client. In the last
    // row the caller is refused, yet rc is 0 because the refusal was delivered as a reply; the
    // error travels in the frame. An unknown action also returns 0 but sends nothing.
    struct Case {
        std::string body;
        int rc;
        std::string reply;  // empty: none
        std::string log;
    } cases[] = {
        {"", V4_E_INNER_DATA_ERROR, "", "CUIJsonActionCMDHandler::DealUIRequest:Request Data InValid!"},
        {R"({"action":"noSuch"})", 0, "", "CUIJsonActionCMDHandler Make CMDHandler failed! Action is:noSuch"},
        {R"({"Action":"UIRestartSVC"})", 0, R"({"action":"UIRestartSVC","errInfo":"caller not permitted","errCode":-119})",
         "refused action UIRestartSVC"},
    };
    for (const Case& c : cases) {
        int fd[2];
        // The handler writes to fd[0] and the test reads as the client from fd[1]. The pair is
        // AF_UNIX, so the peer is not on loopback TCP, which is what makes the UIRestartSVC row
        // end in a refusal.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
        qg_testing::CLogCapture log;
        std::unique_ptr<CUICommandBaseHandler> h(CUICMDHandlerFactory::Instance()->MakeCommandHandler(99, fd[0]));
        ASSERT_TRUE(h != nullptr);
        // The length is passed beside the pointer, so the empty body arrives as length 0 and must
        // give V4_E_INNER_DATA_ERROR before any action is looked up.
        int rc = h->DealUIRequest(reinterpret_cast<const unsigned char*>(c.body.data()), static_cast<int>(c.body.size()));
        EXPECT_EQ(c.rc, rc) << c.body;
        uicmdtest::Frame f;
        // Rows that expect silence use the smaller limit of 100 so they do not hold up the run; a
        // row that expects a reply allows 2000 for it to arrive.
        std::string wire = uicmdtest::Drain(fd[1], c.reply.empty() ? 100 : 2000);
        if (c.reply.empty()) {
            EXPECT_EQ("", wire) << c.body;
        } else {
            ASSERT_TRUE(uicmdtest::Parse(wire, &f)) << c.body;
            EXPECT_EQ(99, f.code);
            // The frame's status word and the errCode in the JSON body carry the same value, -119,
            // so a client may read either.
            EXPECT_EQ(V4_E_CALLER_NOT_PERMITTED, f.status);
            EXPECT_EQ(c.reply, f.body);
        }
        EXPECT_TRUE(log.Contains(c.log)) << c.body;
        close(fd[0]);
        close(fd[1]);
    }
}

}  // namespace

namespace {

// The commands on the user's key, certificates, identity servers and
// passwords need a permitted caller too: another local user must not change
// the key's PIN, import into it or sign with it.
TEST(HandlerFactoryTest, CommandsOnTheUsersKeyAndAccountsNeedAPermittedCaller)
{
    // Code 12 is the one row that stays open to any caller; it guards against a rule that simply
    // answers true for everything. The account actions appear in the spellings clients send, such
    // as tac_uas_get_auth_methods in lower case and TAC_UAS_RESET_PWD in upper case.
    struct Case {
        int code;
        std::string action;
        bool needed;
    } cases[] = {
        {8, "", true},
        {99, "UIChangePwd", true},
        {25, "", true},
        {27, "", true},
        {28, "", true},
        {12, "", false},
        {99, "TAC_UI_ALG", true},
        {99, "TAC_CIPHERDEVICE", true},
        {99, "UIUserCertName", true},
        {99, "UIGetCertInfo", true},
        {99, "UIGetUserCert", true},
        {99, "UIMakeP10", true},
        {99, "UIImportCert", true},
        {99, "tac_uas_get_auth_methods", true},
        {99, "TAC_UAS_RESET_PWD", true},
        {99, "cms_request_cert", true},
        {99, "CMS_REVOKE_CERT", true},
        {201, "", true},
        {202, "", true},
        {204, "", true},
        {205, "", true},
        {206, "", true},
        {208, "", true},
        {210, "", true},
        {213, "", true},
        {214, "", true},
        {219, "", true},
    };
    // Code and action are both printed on a mismatch, since many rows share code 99 and the code
    // alone would not identify the row.
    for (const Case& c : cases)
        EXPECT_EQ(c.needed, CUICMDHandlerFactory::Instance()->NeedsPermittedPeer(c.code, c.action))
            << c.code << " " << c.action;
}

}  // namespace
