// The browser and plug-in commands against the software device behind the
// SM2 engine: certificate details, subject parts and certificates read
// from the key, signatures that OpenSSL verifies against the device's
// signing certificate, the signed token block, encryption round trips with
// and without a key login, and the key PIN change.
#include "AuthTestKit.h"
#include "BrowserApi/ActiveCertHandlers.h"
#include "BrowserApi/DataCipherKey.h"
#include "CertFields.h"
#include "CertLoginFixture.h"
#include "HandlerRun.h"
#include "ServerConfigStorage.h"
#include "v4_error.h"

#include <Base64.h>
#include <CJsonObject.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Shell.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace browserkeytest {

// The sessions hand out this value and the tests look for it in replies, in the binary token block
// and in the log. It is 13 characters long, which is the length the block must state.
const char kToken[] = "gw-token-7f3a";

// A gateway session whose identity token is known.
class TokenSession : public authtest::FakeSession {
public:
    using authtest::FakeSession::FakeSession;
    // With m_giveToken false it returns -1 and leaves the buffers and lengths untouched. Otherwise
    // len goes in as the buffer size and comes out as the token's length, which is also the return
    // value.
    int GetToken(char* token, int& len, char* expire, int& expireLen) override
    {
        if (!m_giveToken) return -1;
        snprintf(token, static_cast<size_t>(len), "%s", kToken);
        snprintf(expire, static_cast<size_t>(expireLen), "%s", "2030-01-01 00:00:00");
        len = static_cast<int>(strlen(kToken));
        return len;
    }
    // Separate from the login state, so a test can have a logged-in session that still fails to
    // give a token.
    bool m_giveToken = true;
};

// The text of the reply's element (after "<name>"), unescaped line breaks kept.
std::string Element(const std::string& xml, const std::string& name)
{
    // Matches the bare opening tag only, so an element with attributes is not found. A missing
    // element and an empty one both give an empty string.
    size_t at = xml.find("<" + name + ">");
    if (at == std::string::npos) return std::string();
    // The 2 covers the angle brackets: for Sign the text starts 6 characters after the match.
    at += name.size() + 2;
    size_t end = xml.find("</" + name + ">", at);
    std::string text = xml.substr(at, end - at);
    // The CDATA opening has 9 characters and its end 3, so the inner text is 12 shorter than the
    // whole.
    if (text.compare(0, 9, "<![CDATA[") == 0) text = text.substr(9, text.size() - 12);
    // Serialised CR is "&#13;".
    std::string out;
    // Turns each character reference for CR back into the one character it stands for. The loop
    // steps over 4 characters here and 1 in its own increment, 5 in all. Other entities stay as
    // they are.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 5, "&#13;") == 0) {
            out += '\r';
            i += 4;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Decode(const std::string& text)
{
    // Base64 text is longer than the bytes it holds, so a buffer of the text's size plus one is
    // enough. A failed decode returns an empty string, which the callers' comparisons then catch.
    std::vector<char> out(text.size() + 1);
    int len = 0;
    if (DecodeBase64(text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()), &len) != 1) {
        return std::string();
    }
    // Built from the length rather than a terminator, because the decoded blocks and signatures
    // may contain zero bytes.
    return std::string(out.data(), static_cast<size_t>(len));
}

// The result is broken into lines of 76 characters, and each line, the last included, ends in CR
// LF. Comparisons with a reply's text rely on these breaks being the same.
std::string Encode(const std::string& bytes)
{
    std::vector<char> out(static_cast<size_t>(Base64EncodeBufferSize(static_cast<int>(bytes.size()))));
    int len = 0;
    EncodeBase64(bytes.data(), static_cast<int>(bytes.size()), out.data(), static_cast<int>(out.size()), &len);
    return std::string(out.data(), static_cast<size_t>(len));
}

// The certificate as the engine utility gives it: PEM text.
std::string Pem(X509* cert) { return X509PemText(cert); }

// OpenSSL's own check of an SM2 signature with SM3 and the usual identity.
bool Sm2Verifies(X509* cert, const std::string& msg, const std::string& sig)
{
    // Borrowed from the certificate, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The identity must be set before the verification starts, because SM2 hashes it together with
    // the public key ahead of the message. A signer using another identity would fail this check.
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    // Hands the prepared context to the digest, so that the initialisation below uses it with its
    // identity. Ownership stays here, which is why pctx is freed separately after md.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    // Only 1 means success. A wrong signature and an internal error give other values, and both
    // count as not verified.
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// The openssl command line's own check, as a party that receives the
// signature would run it: the public key taken from the certificate, SM3
// with the usual SM2 identity.
bool OpensslVerifies(X509* cert, const std::string& msg, const std::string& sig)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/qg-browser-sig-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const std::string d = dir;
    // Each stream is a temporary that closes at the end of its statement, so the three files are
    // complete before the shell command reads them.
    std::ofstream(d + "/cert.pem", std::ios::binary) << Pem(cert);
    std::ofstream(d + "/msg.bin", std::ios::binary) << msg;
    std::ofstream(d + "/sig.bin", std::ios::binary) << sig;
    // The steps are chained, so a failure in extracting the key stops the check and the expected
    // line never appears.
    std::string out = qg_testing::ShellOutput(
        "cd " + d + " && openssl x509 -in cert.pem -pubkey -noout > pub.pem && "
        "openssl dgst -sm3 -verify pub.pem -sigopt distid:1234567812345678 -signature sig.bin msg.bin");
    qg_testing::ShellOutput("rm -rf " + d);
    // The comparison is exact, with the line break, so any other output of the tool counts as a
    // failure.
    return out == "Verified OK\n";
}

// Reads 4 bytes, highest first: 00 00 00 0D gives 13. The caller must make sure that 4 bytes
// follow the position. The cast keeps bytes from 80 up from being sign-extended into the result.
uint32_t Be32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The same for the lowest byte first, so it starts from the last one: 0D 00 00 00 gives 13.
// Commands 209 and 211 use this order, the token block of 210 the other.
uint32_t Le32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

// The text goes in as it stands. Base64 needs no escaping, and the plain texts used here hold no
// markup characters.
std::string Active(const std::string& child, const std::string& text)
{
    return "<?xml version=\"1.0\"?><AuthTerminalActive><" + child + ">" + text + "</" + child +
           "></AuthTerminalActive>";
}

// Puts a user's two certificates into the software device. SetUp only prepares an issuer, PutUser
// fills the device and loads the engine, and KeyLogin opens the key. They are separate so that a
// test can ask a command at each stage: no engine, no device, not logged in, logged in.
class BrowserKeyTest : public certlogin::CertLoginTest {
protected:
    void SetUp() override
    {
        CertLoginTest::SetUp();
        m_caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        // This certificate gets nothing but a name. It serves as the issuer passed to IssueBy,
        // while m_caKey does the signing.
        m_ca = X509_new();
        X509_NAME* name = qgtest::TestCertName(nullptr, "qg-browser-ca");
        X509_set_subject_name(m_ca, name);
        X509_NAME_free(name);
    }
    void TearDown() override
    {
        CAuthClientService::Instance()->m_bAuthed = false;
        // X509_free accepts null, so tests that never called PutUser can pass through here as
        // well.
        X509_free(m_sign);
        X509_free(m_enc);
        X509_free(m_ca);
        EVP_PKEY_free(m_caKey);
        // Removes the key file that encryption without a key login creates, so that the next test
        // does not find one with changed permissions.
        unlink(datacipherkey::Path().c_str());
        CertLoginTest::TearDown();
    }
    // Sign and encryption pairs in the device, the encryption certificate
    // valid from now + begin to now + end seconds; the SM2 engine loaded.
    void PutUser(long begin = -60, long end = 86400)
    {
        EVP_PKEY* signKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        EVP_PKEY* encKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        // The two certificates differ in name and key usage, so a test can tell from a reply which
        // one was read. The members are overwritten here: a caller that runs this twice must free
        // the old certificates first.
        m_sign = IssueBy(signKey, m_ca, m_caKey, "qg-user-sign", "critical,digitalSignature", false);
        m_enc = IssueBy(encKey, m_ca, m_caKey, "qg-user-enc", "critical,keyEncipherment", false);
        // Only the dates are read from it: the signature need not hold.
        X509_gmtime_adj(X509_getm_notBefore(m_enc), begin);
        X509_gmtime_adj(X509_getm_notAfter(m_enc), end);
        PutContainer(signKey, m_sign, encKey, m_enc);
        EVP_PKEY_free(signKey);
        EVP_PKEY_free(encKey);
        // A failed assertion leaves only this helper, and the calling test goes on.
        ASSERT_EQ(0, devengine::LoadSm2());
    }
    void KeyLogin() { ASSERT_EQ(0, devengine::Login(certlogin::kPin)); }
    // A logged-in default SSL session giving kToken.
    TokenSession* AddTokenSession()
    {
        AuthServerInfo* info = authtest::AddGateway("tok1", 1, {"127.0.0.1:1"});
        TokenSession* ps = new TokenSession(info);
        CAuthClientService::Instance()->AddAuthServer(ps);
        CAuthClientService::Instance()->SetDefaultServer(ps);
        // Two separate flags: one belongs to the session, the other to the service. Commands may
        // refuse on either, so both are set here and a test can clear one of them.
        ps->setAuthed(true);
        CAuthClientService::Instance()->m_bAuthed = true;
        // The service holds the session and the test gets a borrowed pointer, through which it can
        // change the state between requests.
        return ps;
    }

    EVP_PKEY* m_caKey = nullptr;
    X509* m_ca = nullptr;
    X509* m_sign = nullptr;
    X509* m_enc = nullptr;
};

TEST_F(BrowserKeyTest, CertificateDetailsAndValidDays)
{
    struct Case {
        // Seconds from now. A certificate with 36 hours left has 1 whole day, an expired one gives
        // -1 and one not yet valid gives -2. The extra 600 seconds in the last case keep the
        // test's own running time from turning 10 days into 9.
        long begin, end;
        int validDays;
    } cases[] = {{-60, 36 * 3600, 1}, {-7200, -3600, -1}, {3600, 7200, -2}, {-60, 10 * 86400 + 600, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        // Each pass needs an empty device and new certificates, so the old ones are freed before
        // PutUser overwrites the pointers.
        s_dev->Reset();
        X509_free(m_sign);
        X509_free(m_enc);
        PutUser(c.begin, c.end);
        Answer json = Ask(99, "UIGetCertInfo", R"({"action":"UIGetCertInfo"})");
        ASSERT_TRUE(json.replied);
        EXPECT_EQ(99, json.frame.code);
        neb::CJsonObject reply;
        ASSERT_TRUE(reply.Parse(json.frame.body)) << json.frame.body;
        // Start values that no case expects, so a field missing from the reply does not pass
        // unnoticed.
        int days = 99, code = 1;
        std::string user;
        reply.Get("errCode", code);
        reply["data"].Get("ValidDays", days);
        reply["data"].Get("UserName", user);
        EXPECT_EQ(0, code) << json.frame.body;
        EXPECT_EQ(c.validDays, days) << json.frame.body;
        // The user's name is taken from the encryption certificate, not from the signing one.
        EXPECT_EQ("qg-user-enc", user);
        std::string signSerial, encSerial;
        reply["data"].Get("SignCertSerial", signSerial);
        reply["data"].Get("EncCertSerial", encSerial);
        EXPECT_FALSE(signSerial.empty());
        // Two different serials show that the reply does not report one certificate twice.
        EXPECT_NE(signSerial, encSerial);
        // Unloads the engine, so that the next pass loads it again on the refilled device.
        devengine::Release();
    }
    // The XML form: the encryption certificate's names, dates as local time.
    s_dev->Reset();
    X509_free(m_sign);
    X509_free(m_enc);
    PutUser();
    Answer xml = Ask(214, "", nullptr);
    ASSERT_TRUE(xml.replied);
    EXPECT_EQ(0, xml.frame.status) << xml.frame.body;
    EXPECT_EQ("qg-user-enc", Element(xml.frame.body, "UserName"));
    EXPECT_EQ("qg-browser-ca", Element(xml.frame.body, "IssuerDisName"));
    // X.509 stores version 3 as the number 2, so the reply counts from one.
    EXPECT_EQ("3", Element(xml.frame.body, "Versions"));
    // Only the length is checked, because the local time zone changes the digits. A date and time
    // such as 2030-01-01 00:00:00 has 19 characters.
    EXPECT_EQ(19u, Element(xml.frame.body, "endTime").size());
}

TEST_F(BrowserKeyTest, CertificateCommandsWithoutAKey)
{
    // No engine: -110; an engine without a device: -311.
    Answer none = Ask(214, "", nullptr);
    EXPECT_EQ(V4_E_AUTH_TYPE_ERROR, none.frame.status);
    EXPECT_NE(none.frame.body.find("认证方式错误"), std::string::npos) << none.frame.body;
    Answer cert = Ask(206, "", Active("CertType", "1").c_str());
    EXPECT_EQ(V4_E_AUTH_TYPE_ERROR, cert.frame.status);
    // Loads the engine while the device still holds no key, which moves the failure from the
    // missing engine to the missing key.
    ASSERT_EQ(0, devengine::LoadSm2());
    Answer noKey = Ask(99, "UIGetCertInfo", R"({"action":"UIGetCertInfo"})");
    EXPECT_NE(noKey.frame.body.find("\"errCode\":-311"), std::string::npos) << noKey.frame.body;
    // A request by action answers with frame status 0 even on failure; the error is only in the
    // JSON.
    EXPECT_EQ(0, noKey.frame.status);
}

TEST_F(BrowserKeyTest, SubjectPartsAndCertificatesFromTheKey)
{
    PutUser();
    struct Case {
        std::string body;
        int status;
        // The text is matched right after the opening tag and without the closing one, so an empty
        // text only asks that the element is there.
        std::string element, text;  // element of the reply and its text
    } cases[] = {
        {Active("DNInfoKey", "CN"), 0, "DNInfoValue", "qg-user-sign"},
        {Active("DNInfoKey", "ALL"), 0, "CN", "qg-user-sign"},
        {Active("DNInfoKey", "noSuchPart"), VE_E_KEY_GET_DN_FAIL, "ErrorInfo", "解析证书DN信息失败!"},
        {Active("DNInfoKey", std::string(300, 'C')), V4_E_INNER_DATA_ERROR, "ErrorInfo", ""},
        {"<AuthTerminalUI><DNInfoKey>CN</DNInfoKey></AuthTerminalUI>", V4_E_INNER_DATA_ERROR, "ErrorInfo", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        Answer a = Ask(213, "", c.body.c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(213, a.frame.code);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        EXPECT_NE(a.frame.body.find("<" + c.element + ">" + c.text), std::string::npos) << a.frame.body;
    }
    // Without a body command 213 does not answer at all.
    EXPECT_FALSE(Ask(213, "", nullptr).replied);
    // 206 by type: 1 signing, anything but 1 and 2 the encryption certificate.
    struct CertCase {
        std::string type;
        X509* cert;
    } certs[] = {{"1", m_sign}, {"7", m_enc}, {"0", m_enc}};
    for (const CertCase& c : certs) {
        Answer a = Ask(206, "", Active("CertType", c.type).c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(0, a.frame.status) << a.frame.body;
        std::string text = Element(a.frame.body, "UserCert");
        // The reply holds the PEM text encoded once more, so decoding it gives PEM and not the
        // binary certificate.
        EXPECT_EQ(Encode(Pem(c.cert)), text) << c.type;
        EXPECT_EQ("\r\n", text.substr(text.size() - 2));
        // The first line is 76 characters long, so its CR LF stands at positions 76 and 77.
        EXPECT_EQ("\r\n", text.substr(76, 2));
    }
    Answer byAction = Ask(99, "UIGetUserCert", R"({"action":"UIGetUserCert","certType":7})");
    neb::CJsonObject reply;
    ASSERT_TRUE(reply.Parse(byAction.frame.body)) << byAction.frame.body;
    int type = 0;
    std::string text;
    reply.Get("certType", type);
    reply["data"].Get("userCert", text);
    // The reply repeats the type as it was asked, 7, although it was served as the encryption
    // certificate.
    EXPECT_EQ(7, type);
    EXPECT_EQ(Encode(Pem(m_enc)), text);
}

TEST_F(BrowserKeyTest, SignaturesVerifyAgainstTheDeviceCertificate)
{
    PutUser();
    // The control bytes show that the command signs the decoded bytes: a signature over the base64
    // text would not verify against this string.
    const std::string challenge = "challenge-\x01\x02-bytes";
    const std::string body = Active("RandomNum", Encode(challenge));
    // 209 needs an authenticated session and a key login.
    EXPECT_EQ(V4_E_NOT_AUTH_SUCCESS, Ask(209, "", body.c_str()).frame.status);
    // With the session check satisfied the same request gets as far as the key and fails there,
    // because nobody has logged in to it yet.
    CAuthClientService::Instance()->m_bAuthed = true;
    EXPECT_EQ(V4_E_AUTH_TYPE_ERROR, Ask(209, "", body.c_str()).frame.status);
    KeyLogin();

    Answer sign = Ask(203, "", body.c_str());
    ASSERT_EQ(0, sign.frame.status) << sign.frame.body;
    std::string signature = Decode(Element(sign.frame.body, "Sign"));
    // Verified twice, through the library and through the command line tool. The altered challenge
    // after that shows that the tool does reject a signature that does not fit.
    EXPECT_TRUE(Sm2Verifies(m_sign, challenge, signature));
    EXPECT_TRUE(OpensslVerifies(m_sign, challenge, signature));
    EXPECT_FALSE(OpensslVerifies(m_sign, challenge + "x", signature));

    Answer both = Ask(209, "", body.c_str());
    ASSERT_EQ(0, both.frame.status) << both.frame.body;
    std::string block = Decode(Element(both.frame.body, "SignAndCert"));
    // This holds the PEM text that Pem returns, and the block carries the certificate in that
    // form.
    std::string der = Pem(m_sign);
    // Makes sure that both length fields and at least one byte of signature are there before the
    // reads below.
    ASSERT_GT(block.size(), der.size() + 8);
    // Little-endian lengths: the certificate, then the signature.
    EXPECT_EQ(der.size(), Le32(block, 0));
    EXPECT_EQ(der, block.substr(4, der.size()));
    // The second length follows the certificate. With a certificate of 700 bytes and a signature
    // of 71, it stands at 704, the signature starts at 708 and the block has 779 bytes.
    uint32_t sigLen = Le32(block, 4 + der.size());
    EXPECT_EQ(block.size(), 8 + der.size() + sigLen);
    EXPECT_TRUE(Sm2Verifies(m_sign, challenge, block.substr(8 + der.size())));
    EXPECT_TRUE(OpensslVerifies(m_sign, challenge, block.substr(8 + der.size())));
    // The signature must belong to the signing key alone, so the encryption certificate must not
    // verify it.
    EXPECT_FALSE(OpensslVerifies(m_enc, challenge, block.substr(8 + der.size())));
    EXPECT_EQ(der, Decode(Element(both.frame.body, "Cert")));

    // Challenges past 1023 characters, or bodies that are not the document.
    struct Bad {
        int code;
        std::string body;
    } bad[] = {{203, Active("RandomNum", std::string(1024, 'A'))},
               {209, Active("RandomNum", std::string(1024, 'A'))},
               {203, "<?xml version=\"1.0\"?><AuthTerminalActive/>"},
               {203, "<AuthTerminalUI><RandomNum>QUJD</RandomNum></AuthTerminalUI>"},
               {203, "not xml"}};
    for (const Bad& b : bad) {
        Answer a = Ask(b.code, "", b.body.c_str());
        EXPECT_EQ(V4_E_INNER_DATA_ERROR, a.frame.status) << b.code << " " << b.body.substr(0, 60);
        EXPECT_NE(a.frame.body.find("<ErrorInfo>"), std::string::npos);
    }
    // Another child name serves the same way; 1023 characters still pass.
    EXPECT_EQ(0, Ask(203, "", Active("Other", Encode(challenge)).c_str()).frame.status);
    // 1023 is not a multiple of four, so the last base64 group is incomplete, and the command
    // still signs what it gets.
    EXPECT_EQ(0, Ask(203, "", Active("RandomNum", std::string(1023, 'A')).c_str()).frame.status);
}

TEST_F(BrowserKeyTest, TokenBlockCarriesTokenSignatureAndAFreshNonce)
{
    PutUser();
    // Opened before the first request, so that the last check covers every answer in this test
    // that handles the token.
    qg_testing::CLogCapture log;
    const std::string challenge = "nonce-check";
    const std::string body = Active("RandomNum", Encode(challenge));
    EXPECT_EQ(V4_E_NOT_AUTH_SUCCESS, Ask(210, "", body.c_str()).frame.status);
    TokenSession* ps = AddTokenSession();
    KeyLogin();
    std::vector<std::string> nonces;
    // The same challenge twice, so that only the nonce can make the two answers' signed data
    // differ.
    for (int i = 0; i < 2; ++i) {
        Answer a = Ask(210, "", body.c_str());
        ASSERT_EQ(0, a.frame.status) << a.frame.body;
        std::string block = Decode(Element(a.frame.body, "SignValAndToken"));
        // The 28 bytes are three length fields of 4 and the nonce of 16. Being larger than that
        // plus the token means that there is a signature too.
        ASSERT_GT(block.size(), 28u + strlen(kToken));
        // Three parts follow one another, each behind its big-endian length: token, signature,
        // nonce. With a token of 13 bytes and a signature of 71, the nonce length stands at 92,
        // the nonce at 96, and the block has 112 bytes.
        uint32_t t = Be32(block, 0);
        ASSERT_EQ(strlen(kToken), t);
        EXPECT_EQ(kToken, block.substr(4, t));
        uint32_t s = Be32(block, 4 + t);
        ASSERT_EQ(block.size(), t + s + 28);
        EXPECT_EQ(16u, Be32(block, 8 + t + s));
        std::string nonce = block.substr(12 + t + s);
        // The signature covers the challenge followed by the raw nonce, so the receiver needs the
        // nonce from the block to verify it.
        EXPECT_TRUE(Sm2Verifies(m_sign, challenge + nonce, block.substr(8 + t, s)));
        nonces.push_back(nonce);
    }
    EXPECT_NE(nonces[0], nonces[1]);
    // The action form, and a session without a token.
    Answer json = Ask(99, "UIGetSignAndToken", ("{\"action\":\"UIGetSignAndToken\",\"data\":\"" + Encode(challenge).substr(0, 16) + "\"}").c_str());
    // The request takes 16 characters of the encoded challenge: the 11 bytes encode to exactly 16,
    // and the cut drops the line break behind them, which a JSON string cannot hold raw.
    EXPECT_NE(json.frame.body.find("\"signandtoken\":"), std::string::npos) << json.frame.body;
    Answer tooLong = Ask(99, "UIGetSignAndToken", ("{\"action\":\"UIGetSignAndToken\",\"data\":\"" + std::string(1024, 'A') + "\"}").c_str());
    EXPECT_NE(tooLong.frame.body.find("\"errCode\":-104"), std::string::npos) << tooLong.frame.body;
    // The session stays logged in and only the token fails, so both commands must report the token
    // error and not a missing login.
    ps->m_giveToken = false;
    EXPECT_EQ(V4_E_GET_TOKEN_FAILED, Ask(210, "", body.c_str()).frame.status);
    EXPECT_EQ(V4_E_GET_TOKEN_FAILED, Ask(202, "", Active("Sign", "1").c_str()).frame.status);
    ps->m_giveToken = true;
    Answer token = Ask(202, "", Active("Sign", "1").c_str());
    EXPECT_EQ(kToken, Element(token.frame.body, "Token"));
    EXPECT_FALSE(log.Contains(kToken));
}

TEST_F(BrowserKeyTest, EncryptionRoundTripsWithAndWithoutKeyLogin)
{
    PutUser();
    CAuthClientService::Instance()->m_bAuthed = true;
    // One text below the 32-byte chunk, one of exactly a chunk and one of several.
    const std::string texts[] = {"short", std::string(32, 'x'), std::string(200, 'q')};
    // The first pass runs before the key login, the second after it. The order matters, because
    // nothing logs out of the key in between.
    for (int login = 0; login < 2; ++login) {
        if (login) KeyLogin();
        for (const std::string& text : texts) {
            SCOPED_TRACE(std::to_string(login) + " " + std::to_string(text.size()));
            Answer enc = Ask(211, "", Active("Data", text).c_str());
            ASSERT_EQ(0, enc.frame.status) << enc.frame.body;
            std::string block64 = Element(enc.frame.body, "EncAndDecDataOut");
            std::string block = Decode(block64);
            if (login) {
                // Length, chunk length, then text length / 32 + 1 chunks.
                ASSERT_GT(block.size(), 8u);
                // The stored length is that of the plain text, which tells the decryption where
                // the text ends in the last chunk.
                EXPECT_EQ(text.size(), Le32(block, 0));
                // The texts of 5, 32 and 200 bytes take 1, 2 and 7 chunks. A text that fills its
                // chunks exactly still gets one more.
                EXPECT_EQ((block.size() - 8) / Le32(block, 4), text.size() / 32 + 1);
            } else {
                // Without a key login there is no header, only whole cipher blocks of 16 bytes.
                EXPECT_EQ(0u, block.size() % 16);
            }
            EXPECT_EQ(std::string::npos, block.find(text));
            Answer dec = Ask(212, "", Active("Data", block64).c_str());
            ASSERT_EQ(0, dec.frame.status) << dec.frame.body;
            EXPECT_EQ(text, Element(dec.frame.body, "EncAndDecDataOut"));
        }
        if (!login) {
            // The service's own key is a setting only root reads.
            struct stat st;
            // The file must exist by now, since the three texts above were encrypted without a key
            // login.
            ASSERT_EQ(0, stat(datacipherkey::Path().c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 0777);
        }
    }
    // A chunk area that is not whole chunks, a block too short, and a text
    // whose chunks do not fit the block are refused.
    Answer enc = Ask(211, "", Active("Data", "thirty-two bytes of plain text!!").c_str());
    // The key is still logged in, so this block has the header and chunk layout.
    std::string block = Decode(Element(enc.frame.body, "EncAndDecDataOut"));
    // In turn: the last byte is missing, so the chunks no longer come out even; 7 bytes do not
    // fill the 8-byte header; and there is no data at all.
    const std::string bad[] = {Encode(block.substr(0, block.size() - 1)), Encode("1234567"), std::string()};
    for (const std::string& b : bad) EXPECT_EQ(V4_E_INNER_DATA_ERROR, Ask(212, "", Active("Data", b).c_str()).frame.status);
    EXPECT_EQ(V4_E_INNER_DATA_ERROR, Ask(211, "", Active("Data", std::string(10000, 'z')).c_str()).frame.status);
    CAuthClientService::Instance()->m_bAuthed = false;
    // The key login still stands, so this refusal comes from the service's flag alone.
    EXPECT_EQ(V4_E_NOT_AUTH_SUCCESS, Ask(211, "", Active("Data", "x").c_str()).frame.status);
}

TEST_F(BrowserKeyTest, CipherKeySettingThatOthersCanReadIsRefused)
{
    // No PutUser here: without a key login the command encrypts with the service's own key, which
    // is the one this test is about.
    CAuthClientService::Instance()->m_bAuthed = true;
    Answer first = Ask(211, "", Active("Data", "abc").c_str());
    ASSERT_EQ(0, first.frame.status);
    // The first request has created the file. Its content stays the same and only the mode
    // changes, so the refusal below depends on the permissions.
    ASSERT_EQ(0, chmod(datacipherkey::Path().c_str(), 0644));
    EXPECT_EQ(V4_E_INNER_DATA_ERROR, Ask(211, "", Active("Data", "abc").c_str()).frame.status);
    ASSERT_EQ(0, chmod(datacipherkey::Path().c_str(), 0600));
    // The same value as the cipher's built-in key: earlier answers still open.
    std::string block64 = Element(first.frame.body, "EncAndDecDataOut");
    EXPECT_EQ("abc", Element(Ask(212, "", Active("Data", block64).c_str()).frame.body, "EncAndDecDataOut"));
}

TEST_F(BrowserKeyTest, PinChangeAnswersEveryResult)
{
    qg_testing::CLogCapture log;
    struct Case {
        const char* body;  // null: none
        int status;
        std::string errInfo;
        // The first two cases need a system without an engine, so they must come before those with
        // a key. The last case really changes the PIN.
        bool withKey;
    } cases[] = {
        {nullptr, V4_E_INNER_DATA_ERROR, "change pin failed：input para invalid", false},
        {R"({"oldpin":"12345678","newpin":"Abcdef123456"})", V4_E_KEY_NOT_EXIST, "口令修改失败：请检查USBKEY是否插入", false},
        {R"({"oldpin":"1234567x","newpin":"Abcdef123456"})", V4_E_KEY_CHANGE_PIN_ERROR, "", true},
        {R"({"oldpin":"12345678","newpin":"Abcdef123456"})", 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body ? c.body : "none");
        // Runs once, at the first case that needs a key. A second call would replace the key whose
        // PIN the cases share.
        if (c.withKey && !devengine::IsLoaded()) PutUser();
        Answer a = Ask(220, "", c.body);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(220, a.frame.code);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        if (c.status == 0) {
            EXPECT_EQ("", a.frame.body);
        } else {
            neb::CJsonObject reply;
            ASSERT_TRUE(reply.Parse(a.frame.body)) << a.frame.body;
            std::string text;
            EXPECT_TRUE(reply.Get("errInfo", text));
            EXPECT_FALSE(text.empty());
            // An empty text in the table accepts any message, as long as there is one.
            if (!c.errInfo.empty()) {
                EXPECT_EQ(c.errInfo, text);
            }
        }
    }
    // The new PIN opens the key, the old one no longer does.
    EXPECT_NE(0, devengine::Login(certlogin::kPin));
    EXPECT_EQ(0, devengine::Login("Abcdef123456"));
    // Neither the new PIN nor the wrong old one may be written to the log.
    EXPECT_FALSE(log.Contains("Abcdef123456"));
    EXPECT_FALSE(log.Contains("1234567x"));
}

// The days left of the certificate details, at each bound: valid from the
// first second, expired from the last.
TEST(BrowserCertValidDaysTest, DaysLeftAtEachBound)
{
    // A fixed clock, passed in as an argument, so the bounds can be tested to the second.
    const time_t now = 1700000000;
    struct Case {
        time_t begin, end;
        int days;
    } cases[] = {
        {now, now + 86400, 1},          {now + 1, now + 86400, -2}, {now - 10, now + 86400 - 1, 0},
        {now - 10, now + 36 * 3600, 1}, {now - 10, now + 1, 0},     {now - 10, now, -1},
        {now - 10, now - 1, -1},
    };
    for (const Case& c : cases) {
        // The days are whole units of 86400 seconds rounded down: 86399 seconds left give 0 and
        // 129600 give 1. The message prints both offsets from now, which identify the failing
        // case.
        EXPECT_EQ(c.days, CertValidDays(now, c.begin, c.end)) << c.begin - now << " " << c.end - now;
    }
}

// A PIN that does not fit its field is refused before the key is asked: the
// key's count of wrong tries is left alone and its PIN unchanged.
TEST_F(BrowserKeyTest, PinChangeRefusesPinsLongerThanTheirField)
{
    PutUser();
    // 255 characters are the longest PIN accepted, and 256 are one too many.
    const std::string fits(255, 'x');
    const std::string tooLong(256, 'x');
    struct Case {
        std::string oldPin, newPin;
        int status;
    } cases[] = {
        {tooLong, "Abcdef123456", V4_E_INNER_DATA_ERROR},
        {"12345678", tooLong, V4_E_INNER_DATA_ERROR},
        {tooLong, tooLong, V4_E_INNER_DATA_ERROR},
        // The longest PIN that fits reaches the key, which refuses it.
        {fits, "Abcdef123456", V4_E_KEY_CHANGE_PIN_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.oldPin.size()) + "/" + std::to_string(c.newPin.size()));
        neb::CJsonObject body;
        body.Add("oldpin", c.oldPin);
        body.Add("newpin", c.newPin);
        Answer a = Ask(220, "", body.ToString().c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        if (c.status == V4_E_INNER_DATA_ERROR) {
            // The exact text tells a refusal during parsing from one by the key, which has a
            // different status in the last case.
            EXPECT_EQ(R"({"errInfo":"change pin failed：parser input para failed"})", a.frame.body);
        }
    }
    // The original PIN still opens the key after all four cases, so none of them changed it and
    // the one real wrong try did not lock it.
    EXPECT_EQ(0, devengine::Login(certlogin::kPin));
}

// A certificate login names the user by the key's encryption certificate:
// its user id, or its common name when it has none.
TEST_F(BrowserKeyTest, UserInformationOfACertificateLogin)
{
    struct Case {
        std::string uid;  // empty: the certificate has none
        std::string certUserId;
    } cases[] = {{"", "qg-user-enc"}, {"u-7", "u-7"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        // Unloads the engine and empties the device, since each case stores a new pair of
        // certificates.
        devengine::Release();
        s_dev->Reset();
        X509_free(m_sign);
        X509_free(m_enc);
        EVP_PKEY* signKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        EVP_PKEY* encKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        // Built here and not through PutUser, because the user id has to be in the certificate
        // before it goes into the device.
        m_sign = IssueBy(signKey, m_ca, m_caKey, "qg-user-sign", "critical,digitalSignature", false);
        m_enc = IssueBy(encKey, m_ca, m_caKey, "qg-user-enc", "critical,keyEncipherment", false);
        if (!c.uid.empty()) {
            // Only the names are read from it: the signature need not hold.
            X509_NAME* name = X509_NAME_dup(X509_get_subject_name(m_enc));
            // Adds the id as a new last entry of the name; the length of -1 makes OpenSSL take it
            // up to the terminator.
            X509_NAME_add_entry_by_NID(name, NID_userId, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(c.uid.c_str()), -1, -1, 0);
            // The certificate takes its own copy of the name, so the duplicate is freed
            // afterwards.
            X509_set_subject_name(m_enc, name);
            X509_NAME_free(name);
        }
        PutContainer(signKey, m_sign, encKey, m_enc);
        EVP_PKEY_free(signKey);
        EVP_PKEY_free(encKey);
        ASSERT_EQ(0, devengine::LoadSm2());
        TokenSession* ps = AddTokenSession();
        ps->setUserName("alice");
        ps->setUserUUID("uuid-42");
        // Type 1 is the certificate login. The session's own name and id are set as well, so the
        // reply shows that the certificate fields do not simply repeat them.
        CAuthClientService::Instance()->SetAuthType(1);
        Answer xml = Ask(201, "", nullptr);
        EXPECT_EQ(0, xml.frame.status) << xml.frame.body;
        EXPECT_NE(xml.frame.body.find("<UserID>uuid-42</UserID><UserName>alice</UserName><CertUserID>" + c.certUserId +
                                      "</CertUserID><CertUserName>qg-user-enc</CertUserName>"),
                  std::string::npos)
            << xml.frame.body;
        Answer json = Ask(99, "UIGetUserInfo", "{}");
        EXPECT_NE(json.frame.body.find(R"("certuserid":")" + c.certUserId + R"(","certusername":"qg-user-enc")"),
                  std::string::npos)
            << json.frame.body;
        // Done in each pass, because the next one adds a gateway with the same id again.
        authtest::ResetGateways();
    }
}

// The gateway's token goes only to a caller while the default session is
// logged in.
TEST_F(BrowserKeyTest, GatewayTokenOnlyFromALoggedInDefaultSession)
{
    TokenSession* ps = AddTokenSession();
    struct Case {
        bool sessionAuthed;
        bool giveToken;
        int status;
    } cases[] = {
        {true, true, 0},
        {false, true, V4_E_NOT_AUTH_SUCCESS},
        {true, false, V4_E_GET_TOKEN_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sessionAuthed) + std::to_string(c.giveToken));
        ps->setAuthed(c.sessionAuthed);
        ps->m_giveToken = c.giveToken;
        // True in every case, so the refusal of the second one comes from the session's own state.
        CAuthClientService::Instance()->m_bAuthed = true;
        Answer a = Ask(202, "", Active("Sign", "1").c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        // The token must be in the body exactly when the status is 0, so a refusal that still
        // carried it would fail.
        EXPECT_EQ(c.status == 0, a.frame.body.find(kToken) != std::string::npos) << a.frame.body;
    }
}

// The control command ends the key login too, with or without a gateway
// logged in; another command changes nothing.
TEST_F(BrowserKeyTest, ControlCommandLogsOutOfTheKey)
{
    // No gateway session is added here, so the control command has only the key login to end.
    PutUser();
    struct Case {
        const char* command;
        int status;
        bool loggedInAfter;
    } cases[] = {
        {"3", V4_E_NOT_SUPPORT, true},
        {"1", 0, false},
        {"2", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Command 3 leaves the login in place, so the next case goes on with it. After command 1
        // the key has to be opened again for command 2.
        if (!devengine::IsLoggedIn()) KeyLogin();
        Answer a = Ask(208, "", Active("CtrlCommand", c.command).c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        EXPECT_EQ(c.loggedInAfter, devengine::IsLoggedIn());
    }
}

}  // namespace browserkeytest
