// Command 11 against the simulated gateway: the gateway's AD server list
// comes back as sent, with its NUL; every failure is a bare status.
#include "HandlerRun.h"
#include "SSLSessionFixture.h"

#include <string>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

class ADAddrCommandTest : public ssltest::SSLAuthServerTest {};

TEST_F(ADAddrCommandTest, AnswersTheGatewaysListOrABareStatus)
{
    const std::string list = "<ADServerList><ADServer ip=\"10.0.0.1\"/></ADServerList>";
    // Each request to the gateway takes the next answer.
    Start(R"({"34": [{"list": "<ADServerList><ADServer ip=\"10.0.0.1\"/></ADServerList>"},
                     {"status": "0xFFDDEEF8", "text": "no AD here"}]})");
    authtest::AddGateway("dead", 1, {"127.0.0.1:1"});
    struct Case {
        const char* body;
        int status;
        std::string payload;
    } cases[] = {
        {R"({"SvrId":"ssl1"})", 0, list + std::string(1, '\0')},
        // A refusal is an empty list: a single NUL.
        {R"({"svrid":"ssl1"})", 0, std::string(1, '\0')},
        {R"({"svrid":"nope"})", V4_E_FIND_SERVER_FAILED, ""},
        {R"({"other":1})", V4_E_FIND_SERVER_FAILED, ""},
        {nullptr, V4_E_INNER_DATA_ERROR, ""},
        {R"({"svrid":"dead"})", V4_E_GET_ADSERVER_FAIL, ""},
    };
    for (const Case& c : cases) {
        TrustCa();
        Answer a = Ask(11, "", c.body, 10000);
        const char* what = c.body ? c.body : "(none)";
        ASSERT_TRUE(a.replied) << what;
        EXPECT_EQ(11, a.frame.code) << what;
        EXPECT_EQ(c.status, a.frame.status) << what;
        EXPECT_EQ(c.status, a.rc) << what;
        EXPECT_EQ(c.payload, a.frame.body) << what;
    }
    // A request too long for the request buffer is refused, not cut.
    std::string huge = "{\"svrid\":\"ssl1\",\"pad\":\"" + std::string(16384, 'p') + "\"}";
    Answer a = Ask(11, "", huge.c_str());
    EXPECT_EQ(V4_E_INNER_DATA_ERROR, a.frame.status);
}

}  // namespace
