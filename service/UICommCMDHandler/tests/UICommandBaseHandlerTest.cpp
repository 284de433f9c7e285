// The reply builders of the handler base: framing, the XML error reply, the
// JSON action replies, in-process replies and the refusal of a caller.
#include "ReplyReader.h"
#include "UICommandBaseHandler.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <qg_testing/LogCapture.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using uicmdtest::Frame;

// A handler with no behaviour of its own, so the tests reach the reply builders of the base
// directly. The inherited constructors matter: one takes a code, one takes an action name, and one
// takes nothing.
class CTestHandler : public CUICommandBaseHandler {
public:
    using CUICommandBaseHandler::CUICommandBaseHandler;
    int DealUIRequest(const unsigned char*, int) override { return 0; }
};

// Every test gets its own socket pair: the handler under test writes to m_fd[0] and the test reads
// as the client from m_fd[1].
class BaseHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, m_fd)); }
    void TearDown() override
    {
        close(m_fd[0]);
        close(m_fd[1]);
    }
    Frame Read()
    {
        Frame f;
        // EXPECT is used because an ASSERT cannot return from a function that gives back a value.
        // After a failed parse the test goes on and compares whatever the frame holds.
        EXPECT_TRUE(uicmdtest::Parse(uicmdtest::Drain(m_fd[1], 2000), &f));
        return f;
    }
    // Starts at -1 because TearDown runs even when SetUp fails, and closing -1 touches no real
    // descriptor.
    int m_fd[2] = {-1, -1};
};

// The ErrorInfo text and root name of an XML error reply.
std::pair<std::string, std::string> ReadErrorXml(const std::string& xml)
{
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    // Unparsable XML gives two empty strings, which then fail the caller's comparison with the
    // expected root name.
    if (doc == nullptr) return {};
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // The text comes back with entities decoded, so an escaped "a&lt;b&gt;&amp;c" reads as
    // "a<b>&c". It is a separate allocation that needs xmlFree, apart from the document.
    xmlChar* text = xmlNodeGetContent(root->children);
    // Both strings are copied before the document is freed, since root->name points into it.
    std::pair<std::string, std::string> out(reinterpret_cast<const char*>(root->name),
                                            text ? reinterpret_cast<const char*>(text) : "");
    xmlFree(text);
    xmlFreeDoc(doc);
    return out;
}

TEST_F(BaseHandlerTest, FramesEveryReplyWithBigEndianWords)
{
    // The body with a zero byte is built with an explicit length, as the literal alone would stop
    // after "x". Its frame measures 15 bytes: 12 of header and 3 of body. Status -104 checks that
    // the sign survives the trip.
    struct Case {
        int cmd, status;
        std::string body;
    } cases[] = {{22, 0, ""}, {9, -104, ""}, {99, 0, "{\"a\":1}"}, {10, 0, std::string("x\0y", 3)}};
    for (const Case& c : cases) {
        CTestHandler h(c.cmd, m_fd[0]);
        ASSERT_EQ(0, h.BuildDataPack(m_fd[0], c.cmd, c.status, c.body.data(), static_cast<int>(c.body.size())));
        Frame f = Read();
        EXPECT_EQ(c.cmd, f.code) << c.cmd;
        EXPECT_EQ(c.status, f.status) << c.cmd;
        EXPECT_EQ(c.body, f.body) << c.cmd;
        EXPECT_EQ(12 + c.body.size(), f.wireSize) << c.cmd;
    }
}

// A reply the socket cannot take at once: the part that did not fit follows
// as the client reads, in order and without a byte twice.
TEST_F(BaseHandlerTest, AReplyLargerThanTheSocketBufferArrivesWhole)
{
    // Linux doubles the requested size to 8192, still well below the 16000 bytes of the body, so
    // one send cannot take it all.
    int small = 4096;
    ASSERT_EQ(0, setsockopt(m_fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
    ASSERT_EQ(0, setsockopt(m_fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    std::string body(16000, '\0');
    // The letters repeat every 23 bytes, which does not divide the usual block sizes. A lost or
    // repeated block of 4096 would shift the letters by 2 and show up in the comparison.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    Frame f;
    bool got = false;
    // The reader needs its own thread because BuildDataPack can finish only while someone empties
    // the socket. The thread fills f and got, so neither may be read before the join.
    std::thread client([&] { got = uicmdtest::NextFrame(m_fd[1], 5000, &f); });
    CTestHandler h(99, m_fd[0]);
    EXPECT_EQ(0, h.BuildDataPack(m_fd[0], 99, 0, body.data(), static_cast<int>(body.size())));
    client.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(99, f.code);
    EXPECT_EQ(body, f.body);
}

TEST_F(BaseHandlerTest, FailedSendAnswersMinusFour)
{
    CTestHandler h(22, m_fd[0]);
    // With the reading end gone, the send fails instead of filling the buffer, and -4 is how that
    // failure reaches the caller.
    close(m_fd[1]);
    EXPECT_EQ(-4, h.BuildDataPack(m_fd[0], 22, 0, "x", 1));
    // Puts an open descriptor back in the slot, so that TearDown closes one this test owns and
    // does not close the old number twice.
    m_fd[1] = socket(AF_UNIX, SOCK_STREAM, 0);
}

// The success line names the code, or gives its number when it has none;
// the codes polled all the time leave no line.
TEST_F(BaseHandlerTest, SuccessLineNamesTheCodeButQuietCodesLeaveNone)
{
    // The quiet rows look for a shorter piece of text, so they would also catch a line with a
    // different beginning. The last code is the smallest int, written as a subtraction because
    // 2147483648 does not fit an int; it checks that a code without a name is printed with its
    // sign.
    const struct {
        int code;
        const char* line;
        bool shown;
    } cases[] = {
        {18, "response cmd TAC_UI_QUERY_TRAFFIC", false},
        {19, "response cmd TAC_UI_HEARTBEAT", false},
        {22, "UICommand response cmd TAC_UI_QUERY_VERSION to  UI success", true},
        {4242, "UICommand response cmd 4242 to  UI success", true},
        {-2147483647 - 1, "UICommand response cmd -2147483648 to  UI success", true},
    };
    // One capture spans all the rows and is checked after the loop; this works because each row
    // searches for a text of its own.
    qg_testing::CLogCapture log;
    for (const auto& c : cases) {
        CTestHandler h(c.code, m_fd[0]);
        ASSERT_EQ(0, h.BuildDataPack(m_fd[0], c.code, 0, nullptr, 0));
        // Takes the reply off the socket so that the next row starts with nothing waiting.
        Read();
    }
    for (const auto& c : cases) EXPECT_EQ(c.shown, log.Contains(c.line)) << c.line;
}

TEST_F(BaseHandlerTest, ErrorXmlKeepsAtMost1023BytesOfText)
{
    // The limit counts bytes, not characters. In the last row 1022 letters and a 3-byte character
    // make 1025 bytes; a plain cut at 1023 would keep one byte of the three, so the whole
    // character goes and 1022 bytes remain. The active flag picks the root element.
    struct Case {
        std::string text;
        int active;
        std::string root, kept;
    } cases[] = {
        {std::string(1023, 'a'), 0, "AuthTerminalUI", std::string(1023, 'a')},
        {std::string(1500, 'b'), 0, "AuthTerminalUI", std::string(1023, 'b')},
        {"a<b>&c", 1, "AuthTerminalActive", "a<b>&c"},
        // A cut never leaves half a UTF-8 character behind.
        {std::string(1022, 'c') + "\xe4\xb8\xad", 0, "AuthTerminalUI", std::string(1022, 'c')},
    };
    for (const Case& c : cases) {
        char* xml = nullptr;
        int len = 0;
        ASSERT_EQ(0, CUICommandBaseHandler::ConstructErrorInfoXml(c.text.c_str(), &xml, &len, c.active));
        std::string doc(xml, static_cast<size_t>(len));
        // The builder allocates the XML and the caller must release it with xmlFree, so it is
        // first copied by its reported length.
        xmlFree(xml);
        EXPECT_NE(std::string::npos, doc.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << doc;
        auto parsed = ReadErrorXml(doc);
        EXPECT_EQ(c.root, parsed.first);
        EXPECT_EQ(c.kept, parsed.second) << c.text.size();
    }
}

TEST_F(BaseHandlerTest, ActionRepliesCarryTheirMembersInOrder)
{
    // Optional members are left out when empty, not sent as empty strings. An error without text
    // of its own gets the v4_err_desp text for its code, while "own" is kept as given. Data that
    // is not JSON is dropped and the reply still goes out with its code.
    struct Case {
        int code;
        std::string svrid, errInfo, data, expected;
    } cases[] = {
        {0, "", "", "", R"({"action":"A","errCode":0})"},
        {0, "gw", "", "", R"({"action":"A","svrId":"gw","errCode":0})"},
        {-104, "", "", "", R"({"action":"A","errInfo":")" + v4_err_desp(-104) + R"(","errCode":-104})"},
        {-101, "", "own", "", R"({"action":"A","errInfo":"own","errCode":-101})"},
        {0, "", "", R"({"k":1})", R"({"action":"A","errCode":0,"data":{"k":1}})"},
        {0, "", "", "not json", R"({"action":"A","errCode":0})"},
    };
    for (const Case& c : cases) {
        // Constructing with an action name instead of a number is what makes the reply go out
        // under code 99.
        CTestHandler h("A", m_fd[0]);
        h.m_strSvrid = c.svrid;
        ASSERT_EQ(0, h.ActionResponseToUI(c.code, c.errInfo, c.data));
        Frame f = Read();
        EXPECT_EQ(99, f.code);
        EXPECT_EQ(c.code, f.status);
        EXPECT_EQ(c.expected, f.body);
    }
}

TEST_F(BaseHandlerTest, InProcessRepliesStayInTheResult)
{
    CTestHandler h("A", m_fd[0]);
    // The flag turns the same BuildDataPack call from the socket to m_result. It must be set
    // before the call.
    h.bDirectUICommand = true;
    EXPECT_EQ(0, h.BuildDataPack(m_fd[0], 99, 0, "abc\0def", 7));
    // The in-process result is cut at the first zero byte: of the 7 bytes passed just "abc" is
    // kept, whereas a socket reply carries zero bytes through.
    EXPECT_EQ("abc", h.m_result);
    EXPECT_EQ("", uicmdtest::Drain(m_fd[1], 100));
}

TEST_F(BaseHandlerTest, JsonObjectBuilders)
{
    CTestHandler h;
    std::string out;
    // A null body and an unparsable one have different return values, -1 and -2. A null server id
    // is no error; the member is left out, and Action is added after the members already present.
    EXPECT_EQ(-1, h.ConstructUasResponse("A", "S", nullptr, out));
    EXPECT_EQ(-2, h.ConstructUasResponse("A", "S", "{broken", out));
    EXPECT_EQ(0, h.ConstructUasResponse("A", nullptr, R"({"k":"v"})", out));
    EXPECT_EQ(R"({"k":"v","Action":"A"})", out);
    // Here a null text is allowed and leaves errInfo out, while ConstructErrInfoJson below answers
    // a null text with -1 and a log line.
    EXPECT_EQ(0, h.ConstructActionResponse("A", "S", nullptr, -3, out));
    EXPECT_EQ(R"({"Action":"A","SvrId":"S","errCode":-3})", out);
    EXPECT_EQ(R"({"Action":"A","errCode":0,"errInfo":"t"})", CUICommandBaseHandler::MakeResponseData("A", nullptr, 0, "t"));
    char buf[64];
    int len = 0;
    qg_testing::CLogCapture log;
    EXPECT_EQ(-1, h.ConstructErrInfoJson(nullptr, buf, &len));
    EXPECT_TRUE(log.Contains("CUICommandBaseHandler::ConstructErrInfoJson invalid para"));
    ASSERT_EQ(0, h.ConstructErrInfoJson("bad", buf, &len));
    // The string is built from the reported length, so len must count the JSON text alone, without
    // a terminator.
    EXPECT_EQ(R"({"errInfo":"bad"})", std::string(buf, static_cast<size_t>(len)));
}

TEST_F(BaseHandlerTest, RefusalTakesTheCommandsOwnReplyForm)
{
    // The way the handler was constructed decides the form of the refusal: one made with a number
    // sends the XML error under that number, one made with an action sends JSON under 99. Both
    // carry the same text.
    CTestHandler numbered(9, m_fd[0]);
    ASSERT_EQ(0, numbered.RefuseRequest(V4_E_CALLER_NOT_PERMITTED));
    Frame f = Read();
    EXPECT_EQ(9, f.code);
    EXPECT_EQ(V4_E_CALLER_NOT_PERMITTED, f.status);
    EXPECT_EQ(std::make_pair(std::string("AuthTerminalUI"), std::string("caller not permitted")), ReadErrorXml(f.body));

    CTestHandler action("UIRestartSVC", m_fd[0]);
    ASSERT_EQ(0, action.RefuseRequest(V4_E_CALLER_NOT_PERMITTED));
    f = Read();
    EXPECT_EQ(99, f.code);
    EXPECT_EQ(R"({"action":"UIRestartSVC","errInfo":"caller not permitted","errCode":-119})", f.body);
}

}  // namespace
