// Command 21 over scripted gateway sessions: the named gateway whatever its
// state, or every logged-in one with its own address and counters, and the
// bare statuses of the refusals.
#include "AuthTestKit.h"
#include "HandlerRun.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>
#include <sys/stat.h>

#include <string>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

// The list is checked through one table of requests against two sessions, one logged in and one
// not, so each row can tell a lookup by name from a listing by login state.
TEST(WorkInfoCommandTest, NamedOrEveryLoggedInGatewayWithItsOwnFigures)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    mkdir("/opt/velmar/etc", 0755);
    authtest::ResetGateways();
    // No gateway configured at all.
    Answer none = Ask(21, "", nullptr);
    ASSERT_TRUE(none.replied);
    EXPECT_EQ(-1, none.frame.status);
    EXPECT_EQ("", none.frame.body);

    CAuthClientService* service = CAuthClientService::Instance();
    // Neither session is logged in when it is added. Only "up" gets setAuthed below, so a request
    // that names no gateway must leave "idle" out.
    auto* idle = new authtest::FakeSession(authtest::AddGateway("idle", 1, {"127.0.0.1:1"}));
    auto* up = new authtest::FakeSession(authtest::AddGateway("up", 1, {"127.0.0.1:1"}));
    service->AddAuthServer(idle);
    service->AddAuthServer(up);
    up->setAuthed(true);
    up->SetVip("10.9.0.7");
    // Four different figures, so that a swapped direction or a mix-up of tunnel and proxy shows in
    // the comparison below.
    up->ntunnel_recv = 11;
    up->ntunnel_send = 22;
    up->nproxy_recv = 33;
    up->nproxy_send = 44;
    // No body and an empty svrid both ask for every logged-in gateway. The "SvrId" row expects
    // "idle", which is listed only when named, so the key must be found whatever its case. An
    // unknown name is refused, not answered with an empty list.
    struct Case {
        const char* body;
        int status;
        const char* listed;  // the one gateway listed; null: none
    } cases[] = {
        {nullptr, 0, "up"},
        {R"({"svrid":""})", 0, "up"},
        {R"({"SvrId":"idle"})", 0, "idle"},
        {R"({"svrid":"up"})", 0, "up"},
        {R"({"svrid":"zz"})", V4_E_FIND_SERVER_FAILED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body ? c.body : "(none)");
        Answer a = Ask(21, "", c.body);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(21, a.frame.code);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        if (c.listed == nullptr) {
            EXPECT_EQ("", a.frame.body);
            // A refusal carries no JSON at all, so there is nothing to parse.
            continue;
        }
        neb::CJsonObject reply;
        ASSERT_TRUE(reply.Parse(a.frame.body)) << a.frame.body;
        ASSERT_EQ(1, reply["gw_list"].GetArraySize()) << a.frame.body;
        neb::CJsonObject gw = reply["gw_list"][0u];
        std::string id, vip;
        gw.Get("svrid", id);
        EXPECT_EQ(c.listed, id);
        // Get returns whether the member is there: "idle" never had an address set, and its entry
        // must lack virtual_ip rather than carry an empty one.
        bool isUp = id == "up";
        EXPECT_EQ(isUp, gw.Get("virtual_ip", vip)) << a.frame.body;
        if (isUp) {
            EXPECT_EQ("10.9.0.7", vip);
            // Compared as text, so the order of the two members counts as well as their values.
            EXPECT_EQ(R"({"recv":11,"send":22})", gw["tunnel_traffic"].ToString());
            EXPECT_EQ(R"({"recv":33,"send":44})", gw["proxy_traffic"].ToString());
        }
    }
    // The sessions hang on the process-wide service instance and would otherwise be seen by later
    // tests.
    authtest::ResetGateways();
}

}  // namespace
