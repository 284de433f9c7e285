// Masking of the bridges' log lines: secrets go, the rest of the line stays.
#include <gtest/gtest.h>

#include "BridgeLog.h"

namespace {

TEST(BridgeMaskTest, SecretValuesAreReplaced) {
    const struct {
        const char* line;
        const char* masked;
    } cases[] = {
        {R"({"action":"Login","password":"hunter2","username":"alice"})",
         R"({"action":"Login","password":"***","username":"alice"})"},
        // Name case, blanks around the colon, an escaped quote inside the value.
        {R"({"PassWord" : "a\"b,c","x":1})", R"({"PassWord" : "***","x":1})"},
        {R"({"oldpin":"111","newpin":"222","PinCode":"333"})", R"({"oldpin":"***","newpin":"***","PinCode":"***"})"},
        // Bare values (a PIN sent as a number) up to the next separator.
        {R"({"pin":123456,"n":2})", R"({"pin":***,"n":2})"},
        {R"({"token":"5C1F","signandtoken":"s","UasToken":"u"})", R"({"token":"***","signandtoken":"***","UasToken":"***"})"},
        // A value cut off by the line limit is masked to its end.
        {R"(Req={"password":"hunter2)", R"(Req={"password":"***")"},
        // Secret words as values or in plain text are not names: kept.
        {R"({"action":"ChangeUKeyPin","note":"token"} password text)",
         R"({"action":"ChangeUKeyPin","note":"token"} password text)"},
        {R"({"data":{"smscode":"2468"}})", R"({"data":{"smscode":"***"}})"},
        // Other names of secrets, in any case.
        {R"({"userCredential":"c-1","apiKey":"k-2","Client_Secret":"s-3","user":"alice"})",
         R"({"userCredential":"***","apiKey":"***","Client_Secret":"***","user":"alice"})"},
        // A secret inside a JSON document carried as a string, at any depth.
        {R"({"action":"X","data":"{\"password\":\"pw-1\",\"user\":\"a\"}"})",
         R"({"action":"X","data":"{\"password\":\"***\",\"user\":\"a\"}"})"},
        {R"({"d":"{\"e\":\"{\\\"pin\\\":\\\"1234\\\"}\"}"})", R"({"d":"{\"e\":\"{\\\"pin\\\":\\\"***\\\"}\"}"})"},
        // Values shaped like secrets under harmless names: a JWT, a long
        // base64 run, a PEM block.
        {R"({"note":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"})", R"({"note":"***"})"},
        {R"({"blob":"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ"})", R"({"blob":"***"})"},
        {R"({"k2":"-----BEGIN PRIVATE KEY-----\nMIIB"})", R"({"k2":"***"})"},
        // Verification and one-time codes, cookies and session ids.
        {R"({"code":"482913","verifyCode":"5521","ImageCode":"x7Kp","otp":"90817","n":1})",
         R"({"code":"***","verifyCode":"***","ImageCode":"***","otp":"***","n":1})"},
        {R"({"cookie":"SID=31ab","Set-Cookie":"a=b","session_id":"s-1","sessionId":"s-2","SESSIONID":"s-3"})",
         R"({"cookie":"***","Set-Cookie":"***","session_id":"***","sessionId":"***","SESSIONID":"***"})"},
        {R"({"code":482913,"otpCode":17})", R"({"code":***,"otpCode":***})"},
        // Status codes are what a log is read for: kept.
        {R"({"errCode":-109,"errcode":0,"statusCode":200,"retCode":"1","resultCode":2,"ErrorCode":3})",
         R"({"errCode":-109,"errcode":0,"statusCode":200,"retCode":"1","resultCode":2,"ErrorCode":3})"},
        // Words that only contain the letters of a secret name stay.
        {R"({"encoding":"utf-8","botPlan":"a","description":"d"})",
         R"({"encoding":"utf-8","botPlan":"a","description":"d"})"},
        // Identifiers, addresses and plain words stay.
        {R"({"svrid":"2f1c9a7e-55b1-4c3e-9d1a-0c6e3f0a9b12","url":"https://gw.example/a","user":"alice"})",
         R"({"svrid":"2f1c9a7e-55b1-4c3e-9d1a-0c6e3f0a9b12","url":"https://gw.example/a","user":"alice"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.masked, MaskSecrets(c.line)) << c.line;
    }
}

}  // namespace
