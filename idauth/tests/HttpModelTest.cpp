// The head model, the header and body callbacks, the percent coding and the
// text helpers of the requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CUrlUtil.h"
#include "ExchangeSteps.h"
#include "HTTPProtocol.h"

namespace {

// Letters and digits pass unchanged, a percent sign is doubled, and the other bytes of the table
// become % with two upper-case hex digits, a NUL byte included. The result is the length without
// the terminating NUL, or -1.
TEST(HttpCoding, EncodeTable)
{
    // The room check is stricter than the text needs: ab with its NUL takes 3 bytes yet is refused
    // with 4, while a alone passes. This fits a check that wants room for a three-character escape
    // and the NUL before each byte.
    struct {
        std::string in;
        int outSize;
        int result;
        std::string out;
    } cases[] = {
        {"a b%", 64, 7, "a%20b%%"},
        {"-_.~", 64, 12, "%2D%5F%2E%7E"},
        {"AZaz09", 64, 6, "AZaz09"},
        {"+/=", 64, 9, "%2B%2F%3D"},
        {std::string("\xe4\xb8\xad\0x", 5), 64, 13, "%E4%B8%AD%00x"},
        {"", 1, 0, ""},
        {"ab", 4, -1, ""},   // one byte fits, the second does not
        {"%", 4, 2, "%%"},
        {"a", 4, 1, "a"},
    };
    for (const auto& c : cases) {
        std::vector<char> out(static_cast<size_t>(c.outSize), 'X');
        int n = HttpEncode(c.in.data(), static_cast<int>(c.in.size()), out.data(), c.outSize);
        EXPECT_EQ(c.result, n) << c.in;
        if (n >= 0) {
            EXPECT_EQ(c.out, std::string(out.data())) << c.in;
        }
    }
    char out[8];
    EXPECT_EQ(-1, HttpEncode("a", -1, out, sizeof(out)));
    // The sized form never cuts: a long certificate text encodes whole.
    std::string cert(3000, '/');
    EXPECT_EQ(9000u, HttpEncodeText(cert).size());
}

// A plus becomes a space, %% one percent sign, and hex digits count in either case: a+b%41%% gives
// the 5 bytes a, space, b, A and %.
TEST(HttpCoding, DecodeTable)
{
    struct {
        std::string in;
        int outSize;
        int result;
        std::string out;
    } cases[] = {
        {"a+b%41%%", 64, 5, "a bA%"},
        {"%e4%B8%ad", 64, 3, "\xe4\xb8\xad"},
        {"", 1, 0, ""},
        {"abc", 3, -1, ""},   // room for two bytes and the NUL only
        {"abc", 4, 3, "abc"},
        {"x%4", 64, -1, ""},  // the escape runs past the input
        {"x%", 64, -1, ""},
        {"ab", 1, -1, ""},
    };
    for (const auto& c : cases) {
        std::vector<char> out(static_cast<size_t>(c.outSize) + 1, 'X');
        int n = HttpDecode(c.in.data(), static_cast<int>(c.in.size()), out.data(), c.outSize);
        EXPECT_EQ(c.result, n) << c.in;
        if (n >= 0) {
            // Compared by count, since decoded bytes may include a NUL.
            EXPECT_EQ(c.out, std::string(out.data(), static_cast<size_t>(n))) << c.in;
        }
    }
}

// Base64Encode allocates its result and the caller frees it. A call also releases the text the
// pointer held before, so the pointer has to start as null.
TEST(HttpCoding, Base64AndHexTables)
{
    // 16 bytes without breaks: 24 characters ending "==", no line break.
    char* text = nullptr;
    std::string zeros(16, '\0');
    ASSERT_EQ(24, Base64Encode(zeros.data(), 16, false, &text));
    EXPECT_STREQ("AAAAAAAAAAAAAAAAAAAAAA==", text);
    ASSERT_EQ(5, Base64Encode("abc", 3, true, &text));  // the old text is released first
    EXPECT_STREQ("YWJj\n", text);
    std::string longIn(60, 'a');
    int n = Base64Encode(longIn.data(), 60, true, &text);
    ASSERT_EQ(82, n);  // 80 characters, a break after 64 and at the end
    // Characters fill 0 to 63 and 65 to 80, so the breaks sit at 64 and 81.
    EXPECT_EQ('\n', text[64]);
    EXPECT_EQ('\n', text[81]);
    EXPECT_EQ(-1, Base64Encode("a", 0, false, &text));
    EXPECT_EQ(nullptr, text);
    free(text);

    // The one-line form: every padding length, and no break past 64 characters.
    std::string sixtyA;
    for (int i = 0; i < 20; ++i) sixtyA += "YWFh";
    struct {
        std::string in;
        std::string out;
    } lines[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\x10", 3), "AP8Q"},
        {std::string(60, 'a'), sixtyA},
    };
    for (const auto& c : lines) {
        EXPECT_EQ(c.out, Base64Text(c.in.data(), static_cast<int>(c.in.size()))) << c.in.size();
    }
    EXPECT_EQ("", Base64Text(nullptr, 4));

    // Two digits a byte plus the NUL: 2 bytes need a room of 5, and 4 gives -2. Empty input is an
    // error, -1, not a result of length 0.
    struct {
        std::vector<unsigned char> in;
        int outSize;
        int result;
        std::string out;
    } hex[] = {
        {{0x00, 0xAB}, 5, 4, "00ab"},
        {{0x00, 0xAB}, 4, -2, ""},  // no room for the NUL
        {{}, 8, -1, ""},
        {{0xff}, 3, 2, "ff"},
    };
    for (const auto& h : hex) {
        char out[16] = {0};
        EXPECT_EQ(h.result, BinToHexString(h.in.data(), static_cast<int>(h.in.size()), out, h.outSize));
        if (h.result > 0) {
            EXPECT_EQ(h.out, out);
        }
    }
    char trimmed[32];
    EXPECT_STREQ("abcd", TrimStr("a\r\nb\nc\rd\r\n", trimmed));
}

// Field names match without regard to case. Setting a field again keeps its place and its first
// spelling, so COOKIE changes the value of Cookie and the list stays at two.
TEST(HttpHead, RequestAndResponseFieldRules)
{
    CHttpRequestHead req;
    EXPECT_EQ(-1, req.SetMethod("get"));
    EXPECT_EQ(0, req.SetMethod("PROPFIND"));
    EXPECT_EQ(-1, req.SetVersion("HTTP/2"));
    EXPECT_EQ(0, req.SetVersion("HTTP/1.0"));
    req.SetHeadField("Cookie", "a=1");
    req.SetHeadField("user-agent", "x");
    req.SetHeadField("COOKIE", "b=2");  // replaces in place
    std::list<_Http_Message_Field_st_> fields;
    req.GetHeadFieldList(fields);
    ASSERT_EQ(2u, fields.size());
    EXPECT_EQ("Cookie", fields.front().sFieldName);
    EXPECT_EQ("b=2", fields.front().sFieldVaule);
    EXPECT_EQ(nullptr, req.GetHeadField("missing"));

    req.SetMethod("GET");
    req.SetURI("/p");
    char buf[256];
    int n = req.GetHeadData(buf, sizeof(buf));
    EXPECT_EQ("GET /p HTTP/1.0\r\nCookie: b=2\r\nuser-agent: x\r\n\r\n\r\n", std::string(buf, static_cast<size_t>(n)));
    EXPECT_EQ(-1, req.GetHeadData(buf, 10));

    CHttpResponseHead resp;
    EXPECT_EQ(-1, resp.SetStatusCode(nullptr));
    EXPECT_STREQ("", resp.GetStatusCode());
}

// The header callback fed line by line, as libcurl does.
struct SHeaderCase {
    const char* name;
    std::vector<std::string> lines;
    // The expected reason keeps the CR LF of its line, while version and cookie come without it.
    // An empty cookie stands for an absent field.
    std::string status, reason, version, cookie;
};

// The lines of a row go to one head, so a later status line overwrites an earlier one: 100
// Continue gives way to 200 OK. Without a reason the status stays empty: HTTP/1.0 204 stores just
// its version, HTTP/2 200 nothing.
TEST(HttpHead, HeaderCallbackTable)
{
    SHeaderCase cases[] = {
        {"plain", {"HTTP/1.1 404 Not Found\r\n", "Content-Type: x\r\n", "\r\n"}, "404", "Not Found\r\n", "HTTP/1.1", ""},
        {"two cookies", {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "set-cookie: b=2; Path=/\r\n", "\r\n"},
         "200", "OK\r\n", "HTTP/1.1", "b=2; Path=/"},
        {"interim", {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, "200", "OK\r\n",
         "HTTP/1.1", ""},
        {"http2", {"HTTP/2 200\r\n", "content-type: x\r\n", "\r\n"}, "", "", "", ""},
        {"no reason", {"HTTP/1.0 204\r\n"}, "", "", "HTTP/1.0", ""},
        {"short", {"HT\r\n", ": \r\n"}, "", "", "", ""},
    };
    for (const auto& c : cases) {
        CHttpResponseHead head;
        for (const auto& l : c.lines) {
            std::string line = l;
            // libcurl aborts the transfer when the callback returns anything but the byte count,
            // so even an ignored line has to report its full size.
            EXPECT_EQ(line.size(), curl_recv_header_data(&line[0], 1, line.size(), &head)) << c.name;
        }
        EXPECT_EQ(c.status, head.GetStatusCode()) << c.name;
        EXPECT_EQ(c.reason, head.GetReadon()) << c.name;
        EXPECT_EQ(c.version, head.GetVersion()) << c.name;
        const char* cookie = head.GetHeadField("Set-Cookie");
        EXPECT_EQ(c.cookie, cookie ? cookie : "") << c.name;
    }
}

TEST(HttpHead, CallbacksBoundWhatAPeerSends)
{
    // The limits are shared state that later tests see too. The checks here are EXPECT ones, which
    // carry on after a failure, so the restoring line at the end is reached; a failing ASSERT
    // would return before it.
    SCurlLimits saved = CurlLimits();
    CurlLimits().maxBody = 100;
    std::string body;
    std::string chunk(60, 'x');
    EXPECT_EQ(60u, curl_recv_string_data(&chunk[0], 1, 60, &body));
    EXPECT_EQ(0u, curl_recv_string_data(&chunk[0], 1, 60, &body));  // over the cap: the transfer stops
    // 60 + 60 passes the cap of 100, and the second chunk is dropped whole, not cut to the 40
    // bytes still free.
    EXPECT_EQ(60u, body.size());
    EXPECT_EQ(static_cast<size_t>(-1), curl_recv_string_data(nullptr, 1, 1, &body));

    CurlLimits().maxFields = 3;
    CHttpResponseHead head;
    for (int i = 0; i < 10; ++i) {
        std::string line = "X-" + std::to_string(i) + ": v\r\n";
        curl_recv_header_data(&line[0], 1, line.size(), &head);
    }
    EXPECT_EQ(3u, head.FieldCount());
    std::string again = "X-0: w\r\n";  // a known name still updates
    curl_recv_header_data(&again[0], 1, again.size(), &head);
    EXPECT_STREQ("w", head.GetHeadField("x-0"));
    CurlLimits() = saved;
}

// split drops empty pieces, and the payload is the second piece that remains. The signature may be
// missing, but a token of one piece gives an empty payload.
TEST(ExchangeSteps, SplitAndIdTokenPayloadTable)
{
    std::vector<std::string> pieces;
    split("..a.b..c.", pieces, ".");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), pieces);
    pieces.clear();
    split("", pieces, ".");
    EXPECT_TRUE(pieces.empty());

    // This payload's standard Base64 holds "+", "/" and "=".
    const std::string json = "{\"sub\":\">>>???\",\"exp\":\"e\"}";
    char* std64 = nullptr;
    ASSERT_GT(Base64Encode(json.data(), static_cast<int>(json.size()), false, &std64), 0);
    std::string padded = std64;
    free(std64);
    // The bytes :"> encode to OiI+ and >>? to Pj4/, so both characters that the URL alphabet
    // replaces occur in the text.
    ASSERT_NE(std::string::npos, padded.find_first_of("+"));
    ASSERT_NE(std::string::npos, padded.find_first_of("/"));
    std::string unpadded = padded.substr(0, padded.find('='));
    std::string url = unpadded;
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // Padded, unpadded and URL-alphabet forms give the same JSON. 1400 characters decode to 1400 /
    // 4 * 3 = 1050 bytes, too many for the buffer, and the payload is then empty, not cut.
    struct {
        std::string token;
        std::string payload;
    } cases[] = {
        {"h." + padded + ".s", json},
        {"h." + unpadded + ".s", json},
        {"h." + url + ".s", json},
        {"h." + url, json},
        {"only-one-piece", ""},
        {"h..s", "" /* the second non-empty piece is "s" */},
        {"h." + std::string(1400, 'A') + ".s", ""},  // decodes past the 1,023-byte buffer
    };
    for (const auto& c : cases) {
        std::string got = IdTokenPayload(c.token);
        // The piece s takes the payload's place here; the test settles that the JSON does not come
        // out, not what does.
        if (c.token == "h..s") {
            EXPECT_NE(json, got);
        } else {
            EXPECT_EQ(c.payload, got) << c.token.substr(0, 40);
        }
    }
}

}  // namespace
