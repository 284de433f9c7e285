// Which handler the factory makes for a code or an action, the code its
// replies carry, and which requests need a permitted caller.
#include "UICMDHandlerFactory.h"
#include "UICommandBaseHandler.h"

#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <memory>
#include <string>

namespace {

TEST(HandlerFactoryTest, MakesHandlersByCode)
{
    struct Case {
        int code;
        int kept;  // 0: no handler
        bool logged;
    } cases[] = {
        {6, 6, false},   {9, 9, false},   {13, 13, false},  {17, 17, false}, {18, 18, false},
        {19, 19, false}, {21, 21, false}, {22, 22, false},  {99, 99, false}, {105, 105, false},
        {0, 0, false},   {-3, 0, false},  {1001, 0, false}, {218, 0, true},  {2, 0, true},
        {4, 0, true},    {15, 0, true},   {101, 0, true},   {207, 0, true},
        // Rows whose handlers come later answer as unknown commands.
        {1, 0, true},    {201, 0, true},
    };
    for (const Case& c : cases) {
        qg_testing::CLogCapture log;
        std::unique_ptr<CUICommandBaseHandler> h(CUICMDHandlerFactory::Instance()->MakeCommandHandler(c.code, 7));
        ASSERT_EQ(c.kept != 0, h != nullptr) << c.code;
        if (h) {
            EXPECT_EQ(c.kept, h->GetCMD()) << c.code;
            EXPECT_EQ(7, h->GetFd()) << c.code;
        }
        EXPECT_EQ(c.logged, log.Contains("CMD is not supported!")) << c.code;
    }
}

TEST(HandlerFactoryTest, MakesHandlersByAction)
{
    struct Case {
        std::string action;
        bool made;
    } cases[] = {
        {"UIRestartSVC", true},         {"uirestartsvc", false},        {"TAC_UI_QUERY_STATUS", true},
        {"tac_ui_query_status", false}, {"UISystemEventNotify", true},  {"UISystemEventNotify ", false},
        {"", false},                    {"TAC_UI_LOGIN", false},        {"noSuchAction", false},
    };
    for (const Case& c : cases) {
        qg_testing::CLogCapture log;
        std::unique_ptr<CUICommandBaseHandler> h(CUICMDHandlerFactory::Instance()->MakeCommandHandlerByAction(c.action, 5));
        ASSERT_EQ(c.made, h != nullptr) << c.action;
        if (h) {
            EXPECT_EQ(99, h->GetCMD()) << c.action;
            EXPECT_EQ(c.action, h->m_strAction);
        } else {
            EXPECT_TRUE(log.Contains("action " + c.action + " is not supported!")) << c.action;
        }
    }
}

TEST(HandlerFactoryTest, CommandsThatChangeTheSystemNeedAPermittedCaller)
{
    struct Case {
        int code;
        std::string action;
        bool needed;
    } cases[] = {
        {6, "", true},   {9, "", true},   {105, "", true}, {99, "UIRestartSVC", true}, {99, "UISystemEventNotify", true},
        {22, "", false}, {17, "", false}, {18, "", false}, {19, "", false},           {21, "", false},
        {99, "TAC_UI_QUERY_STATUS", false}, {99, "uirestartsvc", false}, {99, "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.needed, CUICMDHandlerFactory::Instance()->NeedsPermittedPeer(c.code, c.action))
            << c.code << " " << c.action;
}

}  // namespace
