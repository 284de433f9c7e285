// Real-name registration and the server's policy for it: the form's
// encoding (a face image of several kilobytes whole), the server's verdict
// carried in the answer, the status reply's rows.
#include <cJSON.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "IdAuthFixture.h"

namespace idtest {
namespace {

// The Base64 text of a JPEG-framed picture of n bytes: its text holds "+",
// "/" and "=", which the form must encode.
std::string FacePicture(size_t n)
{
    // The first three bytes encode to "/9j/", which a row of the form test looks for in its
    // encoded shape "%2F9j%2F".
    std::string picture = "\xff\xd8\xff\xe0";
    // Stops at n - 2 so that the two closing bytes bring the picture to exactly n. This needs an n
    // of at least 6; below 2 the unsigned n - 2 wraps round to a huge bound.
    for (size_t i = 0; picture.size() < n - 2; ++i) picture += static_cast<char>((i * 131 + 7) & 0xff);
    picture += "\xff\xd9";
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. For 64 bytes that is 4 * 22 + 1 = 89.
    std::string text(4 * ((picture.size() + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                              reinterpret_cast<const unsigned char*>(picture.data()), static_cast<int>(picture.size()));
    // The returned length leaves out the NUL, so the text for 64 bytes shrinks from 89 to 88
    // characters.
    text.resize(static_cast<size_t>(len));
    return text;
}

std::string RegisterParam(const std::string& name, const std::string& number, const std::string& image)
{
    // The values are pasted in unescaped, so callers must pass texts without quotes or
    // backslashes. The failing rows spell "IDENTITYNO" as "identityNo"; registrations built here
    // succeed only if the lookup ignores case.
    return R"({"username":")" + name + R"(","IDENTITYNO":")" + number + R"(","image":")" + image + "\"}";
}

// The texts of a list member of "authResult" (an empty text reads as none).
std::vector<std::string> List(const SAnswer& a, const char* name)
{
    std::vector<std::string> out;
    cJSON* root = cJSON_Parse(a.text.c_str());
    cJSON* result = root ? cJSON_GetObjectItem(root, "authResult") : nullptr;
    cJSON* list = result ? cJSON_GetObjectItem(result, name) : nullptr;
    // A missing member at any level leaves list null and skips the loop. A text or a number has no
    // children in cJSON, so it adds nothing here.
    for (int i = 0; list != nullptr && i < cJSON_GetArraySize(list); ++i) {
        cJSON* item = cJSON_GetArrayItem(list, i);
        out.push_back(item && item->valuestring ? item->valuestring : "<not a text>");
    }
    // The mask removes cJSON's flag bits from the type. A missing member, a number or a non-empty
    // text adds the marker, so a wrong kind of member cannot pass for an empty list.
    if (list == nullptr || ((list->type & 0xff) != JSON_ARRAY && (list->valuestring == nullptr || *list->valuestring)))
        out.push_back("<no list>");
    cJSON_Delete(root);
    return out;
}

using RealNameTest = CIdAuthTest;

// The three calls share one session and one fake server, and their order matters: the policy first
// asks for certification, the registration then succeeds, and the same question is afterwards
// answered with "false".
TEST_F(RealNameTest, PolicyRegistrationAndPolicyAgain)
{
    SAnswer a = Call(Request("queryIdCertification", m_server.Url(), ""));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("true", a.Member("authResult.shouldCertification"));
    EXPECT_EQ((std::vector<std::string>{"idCard"}), List(a, "certificationSelections"));
    EXPECT_EQ((std::vector<std::string>{"face", "idCardImage"}), List(a, "imageCertificationSelections"));

    // Several kilobytes of picture, each character encoded: the fake server
    // accepts only a whole JPEG.
    const std::string image = FacePicture(3000);
    ASSERT_GT(image.size(), 3000u);
    m_server.ClearRequests();
    a = Call(Request("faceRealNameAuth", m_server.Url(), RegisterParam("王 小明", "11010519491231002X", image)));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ(0, a.Code());
    EXPECT_EQ("实名认证成功", a.Member("errMsg"));
    auto reqs = m_server.Requests();
    // One request and no salt exchange: the sid in its query was fetched by the first call and is
    // still in the session.
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("POST", reqs[0].method);
    EXPECT_EQ("/webauth/register/imageCertification?sid=sid-1", reqs[0].path);
    EXPECT_EQ("application/x-www-form-urlencoded", reqs[0].Header("Content-Type"));
    EXPECT_FALSE(reqs[0].HasHeader("Cookie"));
    EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
    // The blank in the name must become %20, not "+", and each UTF-8 byte its own %XX. This checks
    // a prefix; the encoded picture follows it.
    EXPECT_EQ(0u, reqs[0].body.find("userName=%E7%8E%8B%20%E5%B0%8F%E6%98%8E&IdCard=11010519491231002X&Image="));

    a = Call(Request("queryIdCertification", m_server.Url(), R"({"ignored":1})"));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("false", a.Member("authResult.shouldCertification"));
}

// Each row sends one registration and compares the answer and the form. A refusal by the server,
// such as 1104, still has rc 0 and shows its number in errcode; a faulty reply or a failed
// connection gives a negative rc.
TEST_F(RealNameTest, RegistrationFormAndReplyRows)
{
    const std::string face = FacePicture(64);
    struct {
        const char* scenario;  // extra scenario members, or null
        std::string param;
        int rc;
        long long errcode;   // of a successful answer
        const char* errMsg;
        // Compared as a prefix, so a row may stop right after "Image=". In the first row "a+b/%="
        // becomes "a%2Bb%2F%%%3D": "%" turns into "%%", the other signs into their %XX codes.
        std::string body;    // the form sent ("" when nothing is sent)
    } cases[] = {
        // An empty name sends the picture alone; "%" is doubled.
        {nullptr, RegisterParam("", "", "a+b/%="), 0, 1101, "参数编码错误", "Image=a%2Bb%2F%%%3D"},
        {nullptr, RegisterParam("", "x", face), 0, 0, "实名认证成功", "Image=%2F9j%2F"},
        {nullptr, RegisterParam("A&b=c", "123", face), 0, 1104, "身份证号码错误", "userName=A%26b%3Dc&IdCard=123&Image="},
        {R"("replies":{"register":{"code":7,"msg":"重复 \"认证\""}})", RegisterParam("a", "b", "c"), 0, 7,
         "重复 \"认证\"", "userName=a&IdCard=b&Image=c"},
        {R"("replies":{"register":{"msg":"m"}})", RegisterParam("a", "b", "c"), -102, 0,
         "服务器错误：服务器没有返回errCode", "userName=a&IdCard=b&Image=c"},
        {R"("replies":{"register":{"code":0}})", RegisterParam("a", "b", "c"), -102, 0,
         "服务器错误：服务器没有返回resultMsg", "userName=a&IdCard=b&Image=c"},
        {R"("faults":{"register":{"mode":"status","status":404}})", RegisterParam("a", "b", "c"), -12, 0,
         "服务器错误404", "userName=a&IdCard=b&Image=c"},
        {R"("faults":{"register":{"mode":"html"}})", RegisterParam("a", "b", "c"), -12, 0,
         "服务器错误：解析服务器返回JSON失败", "userName=a&IdCard=b&Image=c"},
        {R"("faults":{"register":{"mode":"refuse"}})", RegisterParam("a", "b", "c"), -10, 0,
         "服务器错误：连接服务器失败", "userName=a&IdCard=b&Image=c"},
        {nullptr, R"({"username":"a","identityNo":"b"})", -1, 0, "参数错误：没有找到 image", ""},
        {nullptr, R"({"identityNo":"b","image":"c"})", -1, 0, "参数错误：没有找到 username", ""},
        {nullptr, R"({"username":"a","identityNo":5,"image":"c"})", -1, 0, "参数错误：没有找到 identityNo", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        m_server.SetScenario(c.scenario ? WithScenario(c.scenario) : kScenario);
        m_server.ClearRequests();
        SAnswer a = Call(Request("faceRealNameAuth", m_server.Url(), c.param));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
        if (c.rc == 0) {
            EXPECT_EQ(c.errcode, a.Code());
        }
        std::vector<std::string> bodies;
        for (const auto& r : m_server.Requests()) {
            // The first call may also carry a salt exchange; taking only the register paths keeps
            // it out of the count.
            if (r.path.find("/webauth/register/") == 0) bodies.push_back(r.body);
        }
        // Rows with a parameter error must post nothing. The number 5 as identityNo is reported as
        // not found, just like a missing member.
        if (c.body.empty()) {
            EXPECT_TRUE(bodies.empty());
        } else {
            // Even the "refuse" row expects its form here, so the fake server has recorded the
            // request although the caller reports a failed connection.
            ASSERT_EQ(1u, bodies.size());
            EXPECT_EQ(0u, bodies[0].find(c.body)) << bodies[0];
        }
    }
}

// Each row replaces the status reply. An absent "msg" reads as empty, while a missing code,
// shouldCertification or list fails with -102, and a list item that is no text fails with -31.
TEST_F(RealNameTest, PolicyReplyRows)
{
    struct {
        const char* reply;  // the status reply, or a fault
        int rc;
        const char* errMsg;
        long long errcode;  // of a successful answer
        // Null in the failing rows, where the loop moves on before reading it; comparing null with
        // a std::string would be undefined. The number 1 in place of a text reads as "".
        const char* should;
        std::vector<std::string> selections;
        std::vector<std::string> images;
    } cases[] = {
        {R"({"code":0,"msg":"ok","shouldCertification":"true","certificationSelections":[],
             "imageCertificationSelections":[]})", 0, "ok", 0, "true", {}, {}},
        {R"({"code":12,"shouldCertification":"false","certificationSelections":["a","b"],
             "imageCertificationSelections":["c"]})", 0, "", 12, "false", {"a", "b"}, {"c"}},
        {R"({"code":0,"msg":"m","shouldCertification":1,"certificationSelections":[],
             "imageCertificationSelections":[]})", 0, "m", 0, "", {}, {}},
        {R"({"msg":"m","shouldCertification":"true","certificationSelections":[],"imageCertificationSelections":[]})",
         -102, "服务器错误：服务器没有返回 code", 0, nullptr, {}, {}},
        {R"({"code":3,"msg":"m","certificationSelections":[],"imageCertificationSelections":[]})", -102,
         "服务器错误：服务器没有返回shouldCertification", 0, nullptr, {}, {}},
        {R"({"code":0,"msg":"m","shouldCertification":"true","imageCertificationSelections":[]})", -102,
         "服务器错误：服务器没有返回certificationSelections", 0, nullptr, {}, {}},
        {R"({"code":0,"msg":"m","shouldCertification":"true","certificationSelections":[]})", -102,
         "服务器错误：服务器没有返回idImageCertifications", 0, nullptr, {}, {}},
        {R"({"code":0,"msg":"m","shouldCertification":"true","certificationSelections":["a",{"b":1}],
             "imageCertificationSelections":[]})", -31, "服务器错误：获取pIdCertifications item失败", 0, nullptr, {}, {}},
        {R"({"code":0,"msg":"m","shouldCertification":"true","certificationSelections":[],
             "imageCertificationSelections":[null]})", -31, "服务器错误：获取ImageCertifications item失败", 0, nullptr,
         {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        m_server.SetScenario(WithScenario(std::string(R"("replies":{"registerStatus":)") + c.reply + "}"));
        SAnswer a = Call(Request("queryIdCertification", m_server.Url(), ""));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
        if (c.rc != 0) continue;
        EXPECT_EQ(c.errcode, a.Code());
        EXPECT_EQ(c.should, a.Member("authResult.shouldCertification"));
        EXPECT_EQ(c.selections, List(a, "certificationSelections"));
        EXPECT_EQ(c.images, List(a, "imageCertificationSelections"));
    }
    const std::pair<const char*, const char*> faults[] = {
        {R"("faults":{"registerStatus":{"mode":"status","status":503}})", "服务器返回码错误 错误码503"},
        {R"("faults":{"registerStatus":{"mode":"html"}})", "服务器错误：解析服务器返回JSON失败"},
        {R"("faults":{"registerStatus":{"mode":"refuse"}})", "服务器错误：连接服务器失败"},
    };
    for (const auto& f : faults) {
        m_server.SetScenario(WithScenario(f.first));
        SAnswer a = Call(Request("queryIdCertification", m_server.Url(), ""));
        EXPECT_EQ(f.second, a.Member("errMsg")) << f.first;
        // For the faults only the sign of rc is checked; the texts tell them apart.
        EXPECT_LT(a.rc, 0);
    }
}

}  // namespace
}  // namespace idtest
