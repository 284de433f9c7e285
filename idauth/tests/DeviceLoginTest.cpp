// The certificate and password-plus-certificate logins with the software
// key behind the SM2 engine, and the facade's device and software crypto,
// each checked by the fake server or by the openssl command.
#include "UtilityFixture.h"

#include <TvnUasSdk.h>
#include <qg_testing/Sandbox.h>

#include <openssl/engine.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/objects.h>

#include <unistd.h>

#include <fstream>

#include "CUrlUtil.h"
#include "HTTPProtocol.h"
#include "DeviceFixture.h"
#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"
#include "Sm2Asn1Types.h"
#include "TFKeyTcUtility.h"
#include "TvnCryptoUtility.h"

namespace idtest {
namespace {

// The PIN must be the one of the fixture's key. Both texts are also reused by the fault tables,
// where the parameters have to be right so that only the injected fault can end the login.
const char* const kPin = R"({"pin":"12345678","serverType":1,"userType":1})";
const char* const kAliceWithPin = R"({"account":"alice","password":"Secret#1","serverType":1,"pin":"12345678"})";

using DeviceLoginTest = CIdDeviceTest;

TEST_F(DeviceLoginTest, CertificateLoginSignsClientThenServerRandom)
{
    SAnswer a = Call(Request("certauth", m_server.Url(), kPin));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("uuid-alice", a.Member("authResult.uuid"));
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    EXPECT_EQ("challenge-sid", store->getSid());
    EXPECT_EQ("Bearer jwt-1", store->getJwtToken());
    EXPECT_EQ("2027-01-01 08:00:00", store->getTokenExpireTime());
    auto reqs = m_server.Requests();
    // The fixture empties the store, so RunOperation fetches the salts before the provider runs.
    // Request 1 is the salt read, request 2 the challenge and request 3 the login.
    ASSERT_EQ(4u, reqs.size());
    EXPECT_EQ("/webauth/pwdauth/getSalt", reqs[1].path);
    std::vector<std::string> m;
    // The challenge still carries sid-1 of the salt exchange, while the login below must use the
    // sid that the challenge handed out. The shape captures the client random in its encoded form,
    // hence the decoding before its length is checked.
    ASSERT_TRUE(MatchesShape(reqs[2].path, "/webauth/certauth/getchallenge?clientrnd={enc}&sid=sid-1", &m))
        << reqs[2].path;
    const std::string clientRnd = UrlDecode(m[0]);
    EXPECT_EQ(24u, clientRnd.size());
    EXPECT_FALSE(reqs[2].HasHeader("Cookie"));
    const SRequest& login = reqs[3];
    ASSERT_TRUE(MatchesShape(login.body, "clientCert={enc}&clientSignData={enc}&type=cert&sid=challenge-sid"))
        << login.body;
    // The challenge's cookie goes back whole, with its Path attribute; this login does not cut it
    // at the semicolon as GetAppUserList does.
    EXPECT_EQ("JSESSIONID=challenge-cookie; Path=/", login.Header("Cookie"));
    EXPECT_EQ("app", login.Header("authEntityType"));
    EXPECT_FALSE(login.HasHeader("user-agent"));
    // Two codings lie on each value: FormValue takes off the percent-encoding, and Base64Decode
    // then gives the raw DER certificate and signature that openssl needs.
    const std::string cert = Base64Decode(FormValue(login.body, "clientCert"));
    const std::string sig = Base64Decode(FormValue(login.body, "clientSignData"));
    // The signature must cover the client random followed directly by the server's. The second
    // check, over the server random alone, has to fail: it shows that the client's part is really
    // signed and that the verifier can say no.
    EXPECT_TRUE(OpenSslVerifies(cert, sig, clientRnd + "srv-rnd-0123"));
    EXPECT_FALSE(OpenSslVerifies(cert, sig, "srv-rnd-0123"));
}

TEST_F(DeviceLoginTest, PasswordWithCertificateSendsEverythingInTheQuery)
{
    SAnswer a = Call(Request("PwdWithCert", m_server.Url(), kAliceWithPin));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("10.0.0.9", a.Member("authResult.lastLoginIp"));
    EXPECT_EQ("2027-01-01 08:00:00", a.Member("authResult.idTokenExpireTime"));
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    EXPECT_EQ("uuid-alice", store->GetUuid());
    EXPECT_EQ("", store->getTokenExpireTime());  // this login leaves the stored expiry alone
    auto reqs = m_server.Requests();
    ASSERT_EQ(3u, reqs.size());
    const SRequest& login = reqs[2];
    EXPECT_EQ("POST", login.method);
    // The request is a POST with nothing in its body, so the checks below take every value from
    // the path.
    EXPECT_EQ("", login.body);
    // Even the hyphen of login-sid travels encoded, as %2D, so the expected path spells it that
    // way. The sid is also not the one used by the certificate login.
    ASSERT_TRUE(MatchesShape(login.path,
                             "/appAuth/uias/comBinaAuthByCertAndPwd?sid=login%2Dsid&authType=pwdcert&userAccount=alice"
                             "&signdata={hex64}&certSigndata={enc}&clientSalt={enc}&clientCert={enc}"))
        << login.path;
    EXPECT_EQ("application/json", login.Header("Content-Type"));
    EXPECT_EQ("JSESSIONID=salt-cookie; Path=/; HttpOnly", login.Header("Cookie"));
    EXPECT_EQ("1234567812345678", login.Header("user-agent"));
    EXPECT_FALSE(login.HasHeader("authToken"));
    const std::string cert = Base64Decode(FormValue(login.path, "clientCert"));
    const std::string sig = Base64Decode(FormValue(login.path, "certSigndata"));
    // What was signed is the decoded clientSalt with "a2" appended; the percent-encoded form from
    // the path would not verify.
    EXPECT_TRUE(OpenSslVerifies(cert, sig, FormValue(login.path, "clientSalt") + "a2"));
}

// Faults of the challenge and of the two login replies, with each login's
// own codes and texts.
TEST_F(DeviceLoginTest, ChallengeAndLoginReplyFaults)
{
    // A complete challenge that each row starts from. The row's members are appended to it, so a
    // row without a challenge fault gets through to the login reply.
    const std::string challenge = R"("challenge":{"sid":"c-sid","serverRnd":"r"})";
    // The codes differ by login and step: certauth gives -100 for a bad challenge and -102 for a
    // gap in the login reply, while PwdWithCert gives -100 for the gaps in its reply. A challenge
    // with code 0 is still refused when serverSignData is empty, and its own msg, "sig?", becomes
    // the error text.
    struct {
        const char* authType;
        std::string members;
        int rc;
        const char* message;
    } cases[] = {
        {"certauth", R"("replies":{"getchallenge":{"code":7,"msg":"nope","data":{}}})", -100, "nope"},
        {"certauth", R"("replies":{"getchallenge":{"code":0,"data":{}}})", -100, "服务器没有返回 msg"},
        {"certauth", R"("replies":{"getchallenge":{"code":0,"msg":"m"}})", -100, "服务器没有返回 data"},
        {"certauth", R"("drop":{"getchallenge":["sid"]})", -100, "服务器没有返回sid"},
        {"certauth",
         R"("replies":{"getchallenge":{"code":0,"msg":"sig?","data":{"sid":"s","serverCert":"c","serverRnd":"r",)"
         R"("serverRootCert":"c","serverSignData":""}}})",
         -100, "sig?"},
        {"certauth", R"("drop":{"getSalt":["salt2"]})", -100, "服务器错误：服务器没有返回salt2"},
        {"certauth", R"("drop":{"uaslogin":["code"]})", -102, "服务器错误：服务器没有返回errCode"},
        {"certauth", R"("drop":{"uaslogin":["msg"]})", -102, "服务器错误：服务器没有返回authMsg"},
        {"certauth", R"("faults":{"uaslogin":{"mode":"status","status":403}})", -12, "服务器错误：URL:*"},
        {"PwdWithCert", R"("users":{"alice":{"password":"other"}})", 1002, "口令或证书验证失败"},
        {"PwdWithCert", R"("drop":{"comBina":["msg"]})", -100, "服务器错误：服务器没有返回message"},
        {"PwdWithCert", R"("drop":{"comBina":["data"]})", -100, "服务器错误：服务器没有返回data"},
        {"PwdWithCert", R"("drop":{"comBina":["idToken"]})", -100, "服务器错误：服务器没有返回 idToken"},
        {"PwdWithCert", R"("drop":{"getSalt?user":["sid"]})", -100, "服务器错误：服务器没有返回sid"},
    };
    for (const auto& c : cases) {
        // Without the reset, the sid of the row before would make RunOperation skip the salt
        // exchange, and the certauth row that drops salt2 would never meet its fault.
        IdentityAuthentFactory::Instance()->Reset();
        m_server.SetScenario(WithScenario(challenge + "," + c.members));
        // authType is a plain char pointer, so it is turned into a string first; == on the
        // pointers would compare addresses and not text.
        SAnswer a = Call(Request(c.authType, m_server.Url(), std::string(c.authType) == "certauth" ? kPin : kAliceWithPin));
        EXPECT_EQ(c.rc, a.rc) << c.authType << " " << c.members << ": " << a.text;
        std::string want = c.message;
        // A trailing * means that only the text before it must match, and find has to return 0 so
        // that it stands at the very start. It serves the message that goes on with details after
        // "URL:".
        if (want.back() == '*') {
            EXPECT_EQ(0u, a.Member("errMsg").find(want.substr(0, want.size() - 1))) << c.members;
        } else {
            EXPECT_EQ(want, a.Member("errMsg")) << c.members;
        }
    }
    // The JWT of a reply without data stays stored.
    IdentityAuthentFactory::Instance()->Reset();
    // The store was emptied just above, so the JWT found at the end can only come from this failed
    // login: it was stored before the missing data stopped the operation.
    m_server.SetScenario(WithScenario(challenge + R"(,"drop":{"comBina":["data"]})"));
    EXPECT_EQ(-100, Call(Request("PwdWithCert", m_server.Url(), kAliceWithPin)).rc);
    EXPECT_EQ("Bearer jwt-1", IdentityAuthentFactory::Instance()->getJwtToken());
}

// The device's wrong-PIN and locked answers reach the user with the real
// count of tries, in each login's own words.
TEST_F(DeviceLoginTest, WrongPinAndLockedKeyMessages)
{
    // The order of the rows matters, because both logins spend tries of the same key. Four wrong
    // PINs leave 4, 3, 2 and 1 tries, the fifth locks the key, and the right PIN in the sixth row
    // then meets the lock. The last two rows are refused for their parameters, so the locked
    // device does not show in their answers.
    struct {
        const char* authType;
        const char* param;
        int rc;
        const char* message;
    } cases[] = {
        {"certauth", R"({"pin":"bad","serverType":1})", -2, "用户PIN码错误，剩余尝试次数4次！"},
        {"PwdWithCert", R"({"account":"alice","password":"Secret#1","serverType":1,"pin":"bad"})", -1,
         "登录pin码不正确，剩余尝试次数3次！"},
        {"certauth", R"({"pin":"bad","serverType":1})", -2, "用户PIN码错误，剩余尝试次数2次！"},
        {"certauth", R"({"pin":"bad","serverType":1})", -2, "用户PIN码错误，剩余尝试次数1次！"},
        {"certauth", R"({"pin":"bad","serverType":1})", -2, "用户KEY已被锁死！"},
        {"PwdWithCert", R"({"account":"alice","password":"Secret#1","serverType":1,"pin":"12345678"})", -1,
         "设备被锁定！"},
        {"certauth", R"({"pin":"","serverType":1})", -1, "参数错误：pin 码不能为空"},
        {"certauth", R"({"serverType":1})", -1, "参数错误：没有找到pin 码"},
    };
    for (const auto& c : cases) {
        SAnswer a = Call(Request(c.authType, m_server.Url(), c.param));
        EXPECT_EQ(c.rc, a.rc) << c.authType << " " << c.param;
        EXPECT_EQ(c.message, a.Member("errMsg")) << c.authType << " " << c.param;
    }
    // No challenge and no login request went out.
    for (const auto& r : m_server.Requests()) {
        // Nothing clears the requests between the rows, so this looks at the traffic of all of
        // them together. Salt requests may be among them; they go out before the device is asked.
        EXPECT_EQ(std::string::npos, r.path.find("getchallenge"));
        EXPECT_EQ(std::string::npos, r.path.find("comBina"));
    }
}

// A device that fails the login for another reason than a wrong PIN (it
// cannot open the container, or its PIN check itself fails): each login's
// own words for a device failure, never a wrong PIN, and no challenge or
// login request goes out.
TEST_F(DeviceLoginTest, DeviceLoginFailuresOtherThanThePin)
{
    // The return codes are the same as for a wrong PIN, -2 for certauth and -1 for PwdWithCert, so
    // it is the message that tells a device failure from a mistyped PIN.
    const struct {
        const char* authType;
        const char* param;
        const char* entry;
        ULONG code;
        int rc;
        const char* message;
    } cases[] = {
        {"certauth", kPin, "SKF_OpenContainer", SAR_FAIL, -2, "登录用户KEY失败，请确认用户KEY的驱动已正确安装！"},
        {"PwdWithCert", kAliceWithPin, "SKF_OpenContainer", SAR_FAIL, -1, "登录安全模块出现未知错误！"},
        {"certauth", kPin, "SKF_VerifyPIN", SAR_FAIL, -2, "登录用户KEY失败，请确认用户KEY的驱动已正确安装！"},
        {"certauth", kPin, "SKF_VerifyPIN", SAR_UNKNOWNERR, -2, "登录用户KEY失败，请确认用户KEY的驱动已正确安装！"},
        {"PwdWithCert", kAliceWithPin, "SKF_VerifyPIN", SAR_FAIL, -1, "登录安全模块出现未知错误！"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.authType) + " " + c.entry + " " + std::to_string(c.code));
        // Each row must be judged by its own traffic, so the requests of the row before are
        // dropped first.
        m_server.ClearRequests();
        // The fault is armed just before the call and withdrawn with 0 right after it, ahead of
        // the expectations. Left armed, it would also break the device in the next row.
        s_dev->InjectError(c.entry, c.code, 100);
        SAnswer a = Call(Request(c.authType, m_server.Url(), c.param));
        s_dev->InjectError(c.entry, c.code, 0);
        EXPECT_EQ(c.rc, a.rc);
        EXPECT_EQ(c.message, a.Member("errMsg"));
        for (const auto& r : m_server.Requests()) {
            EXPECT_EQ(std::string::npos, r.path.find("getchallenge")) << r.path;
            EXPECT_EQ(std::string::npos, r.path.find("comBina")) << r.path;
        }
    }
}

TEST(CertificateBody, PemAnyLineEndOrDer)
{
    // The line break inside the body is part of the expected result: the markers go, but the
    // breaks between the Base64 lines stay.
    const std::string body = "MIIBszCCAVmgAwIBAgIBATAKBggqgRzPVQGDdTAT\nMREwDwYDVQQDDAhBbHBoYSBDQTAe";
    // Six bytes make two groups of three, so their Base64 is exactly eight characters without
    // padding. The length is given explicitly because this is binary data and not text.
    const std::string der("\x30\x82\x01\xb3\x30\x82", 6);
    struct {
        const char* name;
        std::string text;
        std::string bare;
    } cases[] = {
        {"PEM with LF", "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n", body},
        {"PEM with CR LF", "-----BEGIN CERTIFICATE-----\r\n" + body + "\r\n-----END CERTIFICATE-----\r\n", body},
        {"PEM without final break", "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----", body},
        {"PEM after other text", "subject=x\n-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n",
         body},
        {"DER", der, "MIIBszCC"},
        {"PEM cut short", "-----BEGIN CERTIFICATE-----\n" + body, ""},
    };
    for (const auto& c : cases) {
        // Both sides lose their outer line ends before the comparison, so the CR LF row and the
        // row without a final break can share one expected body. The row cut short has no end
        // marker and must give an empty text, not the part that was there.
        EXPECT_EQ(TrimCrLf(c.bare), TrimCrLf(CertificateBody(c.text))) << c.name;
    }
}

// The host loads the device's engine before it sets the library up; the
// set-up must not make that engine OpenSSL's default for its algorithms.
TEST_F(DeviceLoginTest, InitLeavesTheDeviceEngineOutOfOpenSslDefaults)
{
    // The fixture ran this set-up once for the whole process. Calling it again here, with the
    // fixture's key already started, makes the lookups below see what the set-up does in that
    // order.
    ASSERT_EQ(0, TvnUasSdkInit());
    for (int nid : {NID_sm3, NID_sha256}) {
        // A null result means that OpenSSL uses its own implementation for the digest. A found
        // engine comes with a functional reference, which ENGINE_finish has to give back, even
        // when the expectation has failed.
        ENGINE* e = ENGINE_get_digest_engine(nid);
        EXPECT_EQ(nullptr, e) << OBJ_nid2sn(nid) << " went to " << (e ? ENGINE_get_id(e) : "");
        if (e != nullptr) ENGINE_finish(e);
    }
    // The same question for SM2 key operations, which OpenSSL keeps in a table apart from the
    // digests.
    ENGINE* e = ENGINE_get_pkey_meth_engine(NID_sm2);
    EXPECT_EQ(nullptr, e);
    if (e != nullptr) ENGINE_finish(e);
}

TEST_F(DeviceLoginTest, FacadeLogoutAndCertificateForms)
{
    CTvnCryptoUtility* facade = CTvnCryptoUtility::Instance();
    int retries = 0;
    ASSERT_EQ(0, facade->Login(1, "12345678", 8, retries));
    EXPECT_TRUE(facade->IsLogined());
    char out[10240];
    // len carries the room in and the length out. The refused call for type 3 must leave it
    // usable, because the next call passes it on without setting it again; after a success it has
    // to be reset, as is done further down.
    int len = sizeof(out);
    EXPECT_EQ(-2, facade->GetCert(3, out, &len));
    ASSERT_EQ(0, facade->GetCert(1, out, &len));
    std::string body = TrimCrLf(std::string(out, static_cast<size_t>(len)));
    // The Base64 alphabet has no hyphen, so a single one would be left over from a PEM marker.
    EXPECT_EQ(std::string::npos, body.find('-'));
    std::string der = Base64Decode(body);
    std::string asn1;
    EXPECT_EQ(0, RunCommand("openssl x509 -inform DER -noout -subject -in " + WriteTemp("exported.der", der), &asn1));
    // The subject names the container and its signing use, which shows that type 1 selected the
    // signing certificate.
    EXPECT_NE(std::string::npos, asn1.find("KEY-1/APP/CONT/sign"));
    EXPECT_EQ(0, facade->Logout());
    EXPECT_FALSE(facade->IsLogined());
    len = sizeof(out);
    EXPECT_EQ(-1, facade->GetCert(1, out, &len));  // needs a login again
}

// DER of a SEQUENCE around already encoded members.
std::string DerSequence(const std::string& members)
{
    std::string head = "\x30";
    size_t n = members.size();
    // DER wants the shortest length form: one byte below 128, 81 and one byte up to 255, then 82
    // and two bytes. For 300 members' bytes the head is 30 82 01 2c. Two length bytes reach 65535,
    // which is the limit of this helper.
    if (n < 128) {
        head += static_cast<char>(n);
    } else if (n < 256) {
        head += "\x81" + std::string(1, static_cast<char>(n));
    } else {
        head += "\x82" + std::string(1, static_cast<char>(n >> 8)) + std::string(1, static_cast<char>(n & 0xff));
    }
    return head + members;
}

// Encodes an OpenSSL object with its own i2d function. The null pointer makes that function
// allocate the buffer, which is copied and then released here. A failed encoding gives an empty
// string; the item stays with the caller.
template <typename T>
std::string Der(T* item, int (*encode)(const T*, unsigned char**))
{
    unsigned char* der = nullptr;
    int n = encode(item, &der);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
    OPENSSL_free(der);
    return out;
}

// An issued encryption key pair enveloped to the device's signing key, with
// the key text longer than the encryption certificate's: the whole key text
// is one Base64 value and the device takes the pair.
TEST_F(DeviceLoginTest, ImportDecodesTheWholeKeyText)
{
    CTvnCryptoUtility* facade = CTvnCryptoUtility::Instance();
    int retries = 0;
    ASSERT_EQ(0, facade->Login(1, "12345678", 8, retries));
    char certText[10240];
    int certLen = sizeof(certText);
    ASSERT_EQ(0, facade->GetCert(1, certText, &certLen));
    const std::string signB64 = TrimCrLf(std::string(certText, static_cast<size_t>(certLen)));
    const std::string signDer = Base64Decode(signB64);
    // d2i_X509 moves the pointer it is given, so it gets a copy and not the string's own. The
    // public key taken from the certificate holds its own reference and outlives the X509_free
    // below.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(signDer.data());
    X509* signCert = d2i_X509(nullptr, &p, static_cast<long>(signDer.size()));
    ASSERT_NE(nullptr, signCert);
    EVP_PKEY* signPub = X509_get_pubkey(signCert);
    X509_free(signCert);

    // The new pair, its certificate, and the SM4 key that wraps it.
    EVP_PKEY* encKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    // The sizes follow from SM2 and SM4: 65 bytes are the 04 marker and two 32-byte coordinates,
    // the private key is 32 bytes, and wrapping it takes two SM4 blocks of 16.
    unsigned char point[65], priv[32], sym[16], wrapped[32];
    size_t pointLen = 0;
    BIGNUM* d = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(encKey, "encoded-pub-key", point, sizeof(point), &pointLen));
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(encKey, "priv", &d));
    // Padding to 32 bytes keeps leading zeros. A plain conversion would drop them, and about one
    // key in 256 would come out shorter than the two blocks encrypted below.
    ASSERT_EQ(32, BN_bn2binpad(d, priv, 32));
    BN_free(d);
    X509* encCert = X509_new();
    // The version field counts from zero, so 2 means an X.509 v3 certificate.
    X509_set_version(encCert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(encCert), 9);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(encCert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("issued enc"), -1, -1, 0);
    // Issuer and subject are the same and the new key signs its own certificate, so no separate
    // authority is needed. It is valid from now for 86400 seconds, one day.
    X509_set_issuer_name(encCert, X509_get_subject_name(encCert));
    X509_gmtime_adj(X509_getm_notBefore(encCert), 0);
    X509_gmtime_adj(X509_getm_notAfter(encCert), 86400);
    X509_set_pubkey(encCert, encKey);
    ASSERT_GT(X509_sign(encCert, encKey, EVP_sm3()), 0);
    const std::string encDer = Der<X509>(encCert, i2d_X509);
    const std::string encB64 = Base64Text(encDer.data(), static_cast<int>(encDer.size()));
    X509_free(encCert);
    RAND_bytes(sym, sizeof(sym));
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    ASSERT_EQ(1, EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, sym, nullptr));
    // Must come before the data. The 32 bytes fill two blocks exactly; with padding left on, the
    // final step would add a third block and write past wrapped.
    EVP_CIPHER_CTX_set_padding(c, 0);
    ASSERT_EQ(1, EVP_EncryptUpdate(c, wrapped, &n1, priv, 32));
    ASSERT_EQ(1, EVP_EncryptFinal_ex(c, wrapped + n1, &n2));
    EVP_CIPHER_CTX_free(c);
    // The SM4 key is encrypted to the device's signing public key, so only the holder of the
    // matching private key can unwrap the new pair.
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(signPub, nullptr);
    unsigned char symCipher[256];
    size_t symCipherLen = sizeof(symCipher);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(pc));
    ASSERT_EQ(1, EVP_PKEY_encrypt(pc, symCipher, &symCipherLen, sym, sizeof(sym)));
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(signPub);
    EVP_PKEY_free(encKey);

    // The engine's four-member envelope: algorithm, wrapped SM4 key, public key, wrapped private key.
    AlgorithmIdentifier_VALID* alg = AlgorithmIdentifier_VALID_new();
    alg->algorithm = OBJ_txt2obj("1.2.156.10197.1.104", 1);
    // The encryption result is already DER. It is parsed into the engine's own type so that it can
    // be encoded again as one member of the envelope.
    const unsigned char* q = symCipher;
    SM2Cipher_VALID* wrap = d2i_SM2Cipher_VALID(nullptr, &q, static_cast<long>(symCipherLen));
    ASSERT_NE(nullptr, wrap);
    ASN1_BIT_STRING* pub = ASN1_BIT_STRING_new();
    ASN1_BIT_STRING* keyBits = ASN1_BIT_STRING_new();
    ASN1_BIT_STRING_set(pub, point, 65);
    ASN1_BIT_STRING_set(keyBits, wrapped, 32);
    // The order of the four encodings is part of the format. Each Der call returns a complete DER
    // value, so joining them gives the content of the outer SEQUENCE.
    const std::string envelope =
        DerSequence(Der<AlgorithmIdentifier_VALID>(alg, i2d_AlgorithmIdentifier_VALID) +
                    Der<SM2Cipher_VALID>(wrap, i2d_SM2Cipher_VALID) + Der<ASN1_BIT_STRING>(pub, i2d_ASN1_BIT_STRING) +
                    Der<ASN1_BIT_STRING>(keyBits, i2d_ASN1_BIT_STRING));
    AlgorithmIdentifier_VALID_free(alg);
    SM2Cipher_VALID_free(wrap);
    ASN1_BIT_STRING_free(pub);
    ASN1_BIT_STRING_free(keyBits);
    OPENSSL_cleanse(priv, sizeof(priv));
    // Line breaks after the text make it longer than the certificate's.
    std::string keyText = Base64Text(envelope.data(), static_cast<int>(envelope.size())) + std::string(2000, '\n');
    // Guards the premise of the test: if the key text were not the longer one, a decoder that
    // stops at the certificate's length would pass unnoticed.
    ASSERT_LT(encB64.size(), keyText.size());

    // A key text that decodes to nothing is refused, not imported without the key.
    const std::string noKey(40, '\n');
    // The second argument is 0, so a key is expected. Forty line breaks have a length but decode
    // to no bytes, which must give -2.
    EXPECT_EQ(-2, facade->ImportCertAndKey(1, 0, signB64.data(), static_cast<int>(signB64.size()), encB64.data(),
                                           static_cast<int>(encB64.size()), noKey.data(), static_cast<int>(noKey.size()),
                                           nullptr, 0));
    // The test logs in afresh after each import, so that no step depends on the login state the
    // import left behind.
    ASSERT_EQ(0, facade->Login(1, "12345678", 8, retries));
    EXPECT_EQ(0, facade->ImportCertAndKey(1, 0, signB64.data(), static_cast<int>(signB64.size()), encB64.data(),
                                          static_cast<int>(encB64.size()), keyText.data(),
                                          static_cast<int>(keyText.size()), nullptr, 0));
    // The device decrypts with the issued private key what was encrypted to
    // the issued certificate.
    ASSERT_EQ(0, facade->Login(1, "12345678", 8, retries));
    const std::string secret = "issued pair works";
    unsigned char cipher[512];
    int cipherLen = sizeof(cipher);
    // Encrypts with the public key of the issued certificate, not the signing one. The decryption
    // below can then only work if the private key from the envelope has reached the device intact.
    ASSERT_EQ(0, m_util->SM2Enc(encDer.data(), encDer.size(), secret.data(), static_cast<int>(secret.size()), cipher,
                                &cipherLen));
    const std::string cipherB64 = Base64Text(cipher, cipherLen);
    char plain[512] = {0};
    int plainLen = sizeof(plain);
    // PrivateKeyCalc takes the cipher text as Base64 and returns the plain bytes, with their count
    // in plainLen.
    ASSERT_EQ(0, facade->PrivateKeyCalc(cipherB64.data(), static_cast<int>(cipherB64.size()), plain, &plainLen));
    EXPECT_EQ(secret, std::string(plain, static_cast<size_t>(plainLen)));
}

TEST_F(DeviceLoginTest, DeviceSignsExactlyTheBytesGiven)
{
    CTvnCryptoUtility* facade = CTvnCryptoUtility::Instance();
    int retries = 0;
    ASSERT_EQ(0, facade->Login(1, "12345678", 8, retries));
    char certText[10240];
    int certLen = sizeof(certText);
    ASSERT_EQ(0, facade->GetCert(1, certText, &certLen));
    std::string cert = Base64Decode(TrimCrLf(std::string(certText, static_cast<size_t>(certLen))));
    // The sizes include no data at all, a single byte, and 512 with its next neighbour, so that a
    // buffer or chunk limit would lose or repeat bytes.
    for (size_t size : {0u, 1u, 256u, 512u, 513u, 5000u}) {
        std::string data(size, 'd');
        // A running alphabet makes chunks differ: 512 leaves 18 when divided by 26, so the byte at
        // index 512 is 's' and not 'a'. Swapped or repeated chunks would change the digest, which
        // a constant fill could hide.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
        char sig[2048];
        // Set anew in each round, because the call before replaced the room with the length of its
        // signature.
        int sigLen = sizeof(sig);
        ASSERT_EQ(0, facade->GetSign(data.data(), static_cast<int>(size), sig, &sigLen)) << size;
        std::string raw = Base64Decode(TrimCrLf(std::string(sig, static_cast<size_t>(sigLen))));
        EXPECT_TRUE(OpenSslVerifies(cert, raw, data)) << size;
    }
}

TEST_F(DeviceLoginTest, RequestThroughTheDeviceVerifiesWithOpenSsl)
{
    CTvnCryptoUtility* facade = CTvnCryptoUtility::Instance();
    int retries = 0;
    ASSERT_EQ(0, facade->Login(1, "12345678", 8, retries));
    CKeyCertTcUtility* device = facade->Device();
    ASSERT_EQ(1, device->IsDevProduce(1));
    unsigned char spki[128];
    int spkiLen = sizeof(spki);
    ASSERT_EQ(0, device->GetPublicKey(1, spki, &spkiLen, nullptr, 0));
    // The 91 bytes are 26 of header, the 04 marker and the 64 bytes of X and Y.
    ASSERT_EQ(91, spkiLen);
    _REQUEST_INFO_st_ subject;
    subject.strCommonName = "张三";
    subject.strOrganizeName = "Org";
    char* req = nullptr;
    int reqLen = 0;
    // Skips the 26 header bytes and the 04 marker, since the request is built from the bare X and
    // Y: 27 + 64 = 91. The returned text is allocated by the call and is freed here once copied.
    ASSERT_EQ(0, device->CreatePKCS10(&subject, spki + 27, 64, &req, &reqLen));
    std::string pem(req, static_cast<size_t>(reqLen));
    free(req);
    std::string file = WriteTemp("req.pem", pem);
    std::string text;
    // An SM2 signature over a request also covers the signer's identity. openssl has to be told
    // the same one, or a correct signature would not verify.
    EXPECT_EQ(0, RunCommand("openssl req -in " + file + " -verify -noout -vfyopt distid:1234567812345678 2>&1", &text))
        << text;
    EXPECT_EQ(0, RunCommand("openssl req -in " + file + " -noout -text 2>&1", &text));
    EXPECT_NE(std::string::npos, text.find("Version: 1 (0x0)")) << text;
    // Nothing stands between O and CN, so the subject fields left empty add no attributes there.
    // The value of CN is left out of the comparison, since only its place is checked here.
    EXPECT_NE(std::string::npos, text.find("O = Org, CN = ")) << text;
    EXPECT_EQ(0, RunCommand("openssl asn1parse -in " + file + " >/dev/null"));
}

TEST_F(DeviceLoginTest, SoftwareCryptoAgreesWithOpenSsl)
{
    CTvnCryptoUtility* facade = CTvnCryptoUtility::Instance();
    // SM2 encryption to a key openssl made; openssl decrypts the DER form.
    ASSERT_EQ(0, RunCommand("openssl genpkey -algorithm SM2 -out /tmp/qg-idauth-sm2.pem 2>/dev/null"));
    std::string spki;
    ASSERT_EQ(0, RunCommand("openssl pkey -in /tmp/qg-idauth-sm2.pem -pubout -outform DER", &spki));
    ASSERT_EQ(91u, spki.size());
    char pubHex[131];
    // Starts one byte earlier than the bare coordinates, at offset 26, because PubkeyEncrypt wants
    // the 04 marker too: 65 bytes give 130 hex digits, and pubHex has one place more for the
    // terminator.
    Bin2Hex(pubHex, reinterpret_cast<const unsigned char*>(spki.data()) + 26, 65);
    const std::string key = "0123456789abcdef";
    char hex[512];
    int hexLen = 0;
    ASSERT_EQ(0, facade->PubkeyEncrypt(key.data(), 16, hex, &hexLen, pubHex, 130));
    // One marker byte, 64 of coordinates, 32 of hash and 16 of cipher text make 113 bytes, or 226
    // hex digits.
    ASSERT_EQ(226, hexLen);
    EXPECT_EQ(0, strncmp(hex, "04", 2));
    std::string cipher(113, '\0');
    Hex2Bin(&cipher[0], hex, 113);
    SM2Cipher_VALID* c = SM2Cipher_VALID_new();
    // Takes the cipher text apart by offset: X from 1, Y from 33, the hash from 65 and the
    // encrypted key from 97. The coordinates go through BIGNUM because a DER INTEGER drops leading
    // zeros and needs a zero byte in front when the top bit is set.
    BIGNUM* x = BN_bin2bn(reinterpret_cast<const unsigned char*>(cipher.data()) + 1, 32, nullptr);
    BIGNUM* y = BN_bin2bn(reinterpret_cast<const unsigned char*>(cipher.data()) + 33, 32, nullptr);
    BN_to_ASN1_INTEGER(x, c->XCoordinate);
    BN_to_ASN1_INTEGER(y, c->YCoordinate);
    ASN1_OCTET_STRING_set(c->HASHText, reinterpret_cast<const unsigned char*>(cipher.data()) + 65, 32);
    ASN1_OCTET_STRING_set(c->CipherText, reinterpret_cast<const unsigned char*>(cipher.data()) + 97, 16);
    unsigned char* der = nullptr;
    int derLen = i2d_SM2Cipher_VALID(c, &der);
    ASSERT_GT(derLen, 0);
    std::string plain;
    EXPECT_EQ(0, RunCommand("openssl pkeyutl -decrypt -inkey /tmp/qg-idauth-sm2.pem -in " +
                                WriteTemp("sm2ct.der", std::string(reinterpret_cast<char*>(der), derLen)),
                            &plain));
    EXPECT_EQ(key, plain);
    OPENSSL_free(der);
    BN_free(x);
    BN_free(y);
    SM2Cipher_VALID_free(c);
    // The key must be exactly 16 bytes; 15 are refused and not padded.
    EXPECT_EQ(-1, facade->PubkeyEncrypt(key.data(), 15, hex, &hexLen, pubHex, 130));

    // The device form of that key gives openssl's own 91 bytes.
    unsigned char mine[128];
    int mineLen = sizeof(mine);
    CKeyCertTcUtility device;
    ASSERT_EQ(0, device.PubKeyToPem(reinterpret_cast<const unsigned char*>(spki.data()) + 27, 64, mine, &mineLen));
    // Comparing the whole encoding with openssl's covers the header as well as the coordinates.
    EXPECT_EQ(spki, std::string(reinterpret_cast<char*>(mine), static_cast<size_t>(mineLen)));

    // SM4-ECB with PKCS#7 padding, as openssl enc pads.
    const unsigned char sm4Key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    char keyHex[33];
    Bin2Hex(keyHex, sm4Key, 16);
    // The sizes sit around the block length. Padding always adds at least one byte, so 0 and 15
    // give one block, 16 gives two and 33 gives three: 32, 32, 64 and 96 hex digits.
    for (size_t size : {0u, 15u, 16u, 33u}) {
        std::string data(size, 'q');
        char out[2100];
        int outLen = 0;
        ASSERT_EQ(0, facade->SM4EcbEnc(sm4Key, data.data(), static_cast<int>(size), out, &outLen));
        EXPECT_EQ(static_cast<int>((size / 16 + 1) * 32), outLen);
        std::string ref;
        // The -v matters: equal plain blocks give equal ECB blocks, as in the 33-byte case, and od
        // would otherwise shorten the repeated line to a *. The tr steps bring the dump to the
        // unbroken upper-case form of SM4EcbEnc.
        ASSERT_EQ(0, RunCommand("openssl enc -sm4-ecb -K " + std::string(keyHex) + " -in " + WriteTemp("sm4in", data) +
                                    " | od -An -tx1 -v | tr -d ' \\n' | tr a-f A-F",
                                &ref));
        EXPECT_EQ(ref, std::string(out, static_cast<size_t>(outLen))) << size;
    }
}

// The token kept for hosts of the facade: a buffer too short for it only
// learns its length; a long enough one gets the bytes and the id.
TEST(CryptoFacadeTokens, TokenIsHandedOutOnlyWhole)
{
    // The facade is one object for the whole process, so a token left by other code is cleared
    // before the empty case is tried.
    CTvnCryptoUtility* facade = CTvnCryptoUtility::Instance();
    facade->ClearToken();
    char out[16];
    char id[128];
    int len = sizeof(out);
    EXPECT_EQ(-1, facade->GetToken(out, &len, id)) << "no token kept";
    // The zero byte in the middle shows that the given length counts and not the end of a C
    // string, which would keep only "tok".
    ASSERT_EQ(0, facade->SetToken("tok\0en", 6, "id-1"));
    // Every row returns 0, so rc does not tell a caller whether the token was copied. Room 5 turns
    // len into 6 and writes nothing, while room 16 copies the six bytes and leaves len at 16.
    const struct {
        const char* name;
        bool buffer;
        int room;
        int rc;
        int lenAfter;
        std::string bytes;  // what the buffer holds afterwards
        std::string id;
    } cases[] = {
        {"short buffer", true, 5, 0, 6, std::string(5, 'x'), "x"},
        {"no buffer", false, 64, 0, 6, std::string(5, 'x'), "x"},
        {"exact room", true, 6, 0, 6, std::string("tok\0en", 6), "id-1"},
        {"more room", true, 16, 0, 16, std::string("tok\0en", 6), "id-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Known fill in the buffer and the id makes an untouched output visible; the rows that
        // copy nothing expect exactly these x's back.
        memset(out, 'x', sizeof(out));
        strcpy(id, "x");
        len = c.room;
        EXPECT_EQ(c.rc, facade->GetToken(c.buffer ? out : nullptr, &len, id));
        EXPECT_EQ(c.lenAfter, len);
        EXPECT_EQ(c.bytes, std::string(out, c.bytes.size()));
        EXPECT_EQ(c.id, std::string(id));
    }
    // A second token replaces the first; a cleared store hands out nothing.
    ASSERT_EQ(0, facade->SetToken("ab", 2, "id-2"));
    len = sizeof(out);
    ASSERT_EQ(0, facade->GetToken(out, &len, id));
    // Only the first two bytes count: len stays at the room offered, and what lies behind the
    // token is left over from earlier calls.
    EXPECT_EQ("ab", std::string(out, 2));
    EXPECT_EQ("id-2", std::string(id));
    facade->ClearToken();
    len = sizeof(out);
    EXPECT_EQ(-1, facade->GetToken(out, &len, id));
    // A null token is refused even though a length comes with it, and the store stays empty, as
    // the last call shows.
    EXPECT_EQ(-1, facade->SetToken(nullptr, 4, "id-3"));
    EXPECT_EQ(-1, facade->GetToken(out, &len, id));
}

}  // namespace
}  // namespace idtest
