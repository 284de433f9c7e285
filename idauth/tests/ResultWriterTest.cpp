// The answers written from the result record, and the failure answer.
#include <gtest/gtest.h>

#include <cJSON.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "IdentityAuthentResult.h"

namespace {

// Checks, character for character, the JSON text that a result record writes for each
// authentication type. A row pairs a type with a function that fills a fresh record and with the
// whole expected answer, so the order of members and the defaults of unset ones count too. The
// other tests cover appending to existing text, unknown types, certificate fields read back
// through cJSON, and the failure answer, which needs no record. No server or session takes part.
struct SWriterCase {
    const char* authType;
    std::function<void(IdentityAuthentResult&)> fill;
    std::string answer;
};

TEST(ResultWriter, AnswersByAuthType)
{
    // Shared by the four login rows, so their answers differ by type alone. "PWDAUTH" gives the
    // same text as "pwdauth", which shows that case is ignored there.
    auto login = [](IdentityAuthentResult& r) {
        r.SetUuid("u-1");
        r.setIdToken("h.p.s");
        r.setLastLoginTime("t");
        r.setLastLoginIp("ip");
        r.setLastLoginDevice("pc");
        r.setExpireTime("2027-01-01 00:00:00");
        r.setAuthMessage("登录成功");
    };
    // The member order for pwdauth and certauth. PwdWithCert leaves out the uuid and puts
    // identifyToken after lastLoginDevice, so it spells out its own text.
    const std::string loginResult =
        "{\"uuid\":\"u-1\",\"identifyToken\":\"h.p.s\",\"lastLoginTime\":\"t\",\"lastLoginIp\":\"ip\","
        "\"lastLoginDevice\":\"pc\",\"idTokenExpireTime\":\"2027-01-01 00:00:00\"}";
    SWriterCase cases[] = {
        {"pwdauth", login, "{\"errcode\":0,\"errMsg\":\"登录成功\",\"authResult\":" + loginResult + "}"},
        {"PWDAUTH", login, "{\"errcode\":0,\"errMsg\":\"登录成功\",\"authResult\":" + loginResult + "}"},
        {"certauth", login, "{\"errcode\":0,\"errMsg\":\"登录成功\",\"authResult\":" + loginResult + "}"},
        {"PwdWithCert", login,
         "{\"errcode\":0,\"errMsg\":\"登录成功\",\"authResult\":{\"lastLoginTime\":\"t\",\"lastLoginIp\":\"ip\","
         "\"lastLoginDevice\":\"pc\",\"identifyToken\":\"h.p.s\",\"idTokenExpireTime\":\"2027-01-01 00:00:00\"}}"},
        {"pwdauth", [](IdentityAuthentResult& r) { r.SetErrCode(-1); },
         "{\"errcode\":-1,\"errMsg\":\"\",\"authResult\":{\"uuid\":\"\",\"identifyToken\":\"\",\"lastLoginTime\":\"\","
         "\"lastLoginIp\":\"\",\"lastLoginDevice\":\"\",\"idTokenExpireTime\":\"\"}}"},
        {"logout", [](IdentityAuthentResult& r) { r.setAuthMessage("ok"); }, "{\"errcode\":0,\"errMsg\":\"ok\"}"},
        {"smsauth", [](IdentityAuthentResult& r) { r.setFirstStep(true); }, "{\"errcode\":0,\"errMsg\":\"\"}"},
        {"smsauth", [](IdentityAuthentResult&) {},
         "{\"errcode\":0,\"errMsg\":\"\",\"authResult\":{\"uuid\":\"\",\"lastLoginTime\":\"\",\"lastLoginIp\":\"\","
         "\"lastLoginDevice\":\"\",\"identifyToken\":\"\",\"nextAuthType\":\"NULL\"}}"},
        {"getAuthMethods", [](IdentityAuthentResult&) {},
         "{\"errcode\":0,\"errMsg\":\"\",\"authResult\":{\"suportAuthMethods\":\"\"}}"},
        {"getAuthMethods",
         [](IdentityAuthentResult& r) {
             // Each call adds one method to the record, so two calls give an array of two. With no
             // call the member is written as the empty text "", not as [].
             r.SetSuportAuthMethods("A");
             r.SetSuportAuthMethods("B");
         },
         "{\"errcode\":0,\"errMsg\":\"\",\"authResult\":{\"suportAuthMethods\":[\"A\",\"B\"]}}"},
        {"getUserInfo",
         [](IdentityAuthentResult& r) {
             r.setGender(2);
             r.setAccountStatus(0);
         },
         "{\"errcode\":0,\"errMsg\":\"\",\"authResult\":{\"name\":\"\",\"gender\":\"女\",\"phone\":\"\",\"title\":\"\","
         "\"titleRank\":\"\",\"secretLevel\":\"\",\"organization\":\"\",\"accountStatus\":\"停用\",\"account\":\"\","
         "\"email\":\"\"}}"},
        {"GetUserAPPList", [](IdentityAuthentResult& r) { r.setAppUserList("[1,2]"); }, "[1,2]"},
        {"GetUserAPPList", [](IdentityAuthentResult&) {}, ""},
        {"getCode",
         [](IdentityAuthentResult& r) {
             r.SetCode("c");
             r.SetState("s");
         },
         "{\"errcode\":0,\"errMsg\":\"\",\"authResult\":{\"code\":\"c\",\"state\":\"s\"}}"},
        // Values that would break a joined text are escaped; others stay as they are.
        {"getImageCode",
         [](IdentityAuthentResult& r) {
             // The line ends inside the Base64 text must come out as the escapes \r\n, because raw
             // control characters are not allowed in a JSON string.
             r.setImageCode("iVBO\r\nRw==\r\n");
             r.setAuthMessage("say \"hi\" \\ now");
         },
         "{\"errcode\":0,\"errMsg\":\"say \\\"hi\\\" \\\\ now\",\"authResult\":{\"imagecode\":\"iVBO\\r\\nRw==\\r\\n\"}}"},
    };
    for (const auto& c : cases) {
        // A new record for each row keeps values of one row out of the next. out is new as well,
        // since toJsonString appends to it; only from an empty start does it equal the returned
        // text.
        IdentityAuthentResult r;
        c.fill(r);
        std::string out;
        std::string copy = r.toJsonString(out, c.authType);
        EXPECT_EQ(c.answer, out) << c.authType;
        EXPECT_EQ(out, copy) << c.authType;
    }
}

TEST(ResultWriter, AppendsAndUnknownTypesWriteNothing)
{
    IdentityAuthentResult r;
    std::string out = "prefix";
    r.toJsonString(out, "logout");
    EXPECT_EQ("prefix{\"errcode\":0,\"errMsg\":\"\"}", out);
    std::string none = "x";
    // For an unknown type the return value is empty although out still holds "x", so the result is
    // not simply a copy of out.
    EXPECT_EQ("", r.toJsonString(none, "noSuchType"));
    EXPECT_EQ("x", none);
}

TEST(ResultWriter, CertificateObjectHoldsWholeNames)
{
    // The expected times are in UTC; without this they would shift with the machine's time zone.
    // The setting holds for the whole process, including tests that run later.
    setenv("TZ", "UTC", 1);
    tzset();
    IdentityAuthentResult r;
    SCertInfoV3 info;
    memset(&info, 0, sizeof(info));
    memset(info.szDNStringAll, 'S', sizeof(info.szDNStringAll) - 1);
    // All 256 bytes are filled, so the writer must stop at the array's size; looking for a NUL
    // would run on into whatever follows. The subject above keeps its last byte zero and gives 255
    // characters.
    memset(info.szIssuerDNStringAll, 'I', sizeof(info.szIssuerDNStringAll));  // no terminator at all
    info.beginTime = 0;
    // One day plus 3661 seconds, that is 1 hour, 1 minute and 1 second: 1970-01-02 01:01:01.
    info.endTime = 86400 + 3661;
    r.setCertInfo(info);
    std::string out;
    r.toJsonString(out, "queryCertInfo");
    cJSON* root = cJSON_Parse(out.c_str());
    ASSERT_NE(nullptr, root) << out;
    cJSON* cert = cJSON_GetObjectItem(root, "authResult");
    ASSERT_NE(nullptr, cert);
    EXPECT_STREQ("1970-01-01 00:00:00", cJSON_GetObjectItem(cert, "userBegineTime")->valuestring);
    EXPECT_STREQ("1970-01-02 01:01:01", cJSON_GetObjectItem(cert, "userEndTime")->valuestring);
    EXPECT_EQ(std::string(255, 'S'), cJSON_GetObjectItem(cert, "userDNString")->valuestring);
    EXPECT_EQ(std::string(256, 'I'), cJSON_GetObjectItem(cert, "issuerDNString")->valuestring);
    cJSON_Delete(root);
}

// Quotes and line ends are escaped as in the record's answers, while UTF-8 text passes through
// unchanged.
TEST(ResultWriter, FailureAnswerEscapesServerTexts)
{
    EXPECT_EQ("{\"errcode\":-1,\"errMsg\":\"参数错误：不支持的authType认证类型\"}",
              FailureAnswer(-1, "参数错误：不支持的authType认证类型"));
    EXPECT_EQ("{\"errcode\":1001,\"errMsg\":\"a\\\"b\\n\"}", FailureAnswer(1001, "a\"b\n"));
}

}  // namespace
