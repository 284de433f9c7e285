// The flat QGSM_* functions over the real chain: their checks, the last
// error code they keep, and the error texts.
#include "CipherReference.h"
#include "UtilityFixture.h"

#include <engutil/QGSMInterface.h>

#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <CertUtils.h>
#include <QGConfig.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace skftest {

namespace {

// Needs no engine, since the text depends on the code alone. A code without a text is named by its
// number, even one between known codes such as -311.
TEST(FlatErrorTextTest, EveryCodeHasItsText)
{
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "成功"},
        {-180, "组装数据失败，参数无效"},
        {-301, "登录安全模块已被锁住"},
        {-302, "登录口令不正确"},
        {-303, "打开设备失败"},
        {-304, "获取证书失败"},
        {-309, "获取共享口令失败"},
        {-310, "USBKEY CSP 补充接口库调用失败"},
        {-312, "PIN码修改失败"},
        {-313, "登录口令长度不正确"},
        {-319, "导出签名公钥失败"},
        {-321, "签名操作初始化失败"},
        {-322, "签名操作更新失败"},
        {-323, "签名操作final失败"},
        {-324, "签名验签失败"},
        {-311, "未知错误码 -311"},
        {-325, "未知错误码 -325"},
        {7, "未知错误码 7"},
    };
    // Must exist before the calls, because each lookup also writes its text to the log at error
    // level.
    qg_testing::CLogCapture log;
    for (const auto& c : cases) {
        char buf[64];
        ASSERT_EQ(0, QGSM_GetErrorDesp(c.code, buf, sizeof(buf))) << c.code;
        EXPECT_STREQ(c.text, buf) << c.code;
        EXPECT_TRUE(log.Contains(std::string("QGSM_GetErrorDesp last error ") + c.text, V4LOG_ERROR)) << c.code;
    }
    // Four bytes hold one three-byte UTF-8 character and the NUL, so this cut falls between two
    // characters.
    char small[4];
    ASSERT_EQ(0, QGSM_GetErrorDesp(-302, small, sizeof(small)));
    EXPECT_STREQ("登", small);  // cut and NUL-ended
    EXPECT_EQ(-1, QGSM_GetErrorDesp(0, nullptr, 10));
    EXPECT_TRUE(log.Contains("QGSM_GetErrorDesp invalid parameter"));
}

TEST(FlatLogTest, LogFileIsTheFolderFollowedByItsName)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EXPECT_EQ(-1, InitLog(nullptr));
    mkdir("/opt/velmar/logtest", 0700);
    // No separator is added: the folder's own "/" is part of the path.
    ASSERT_EQ(0, InitLog("/opt/velmar/logtest/"));
    TvnWriteLog(V4LOG_ERROR, "a line for the file");
    // The log path is set to null before the file is read, so this test's folder does not remain
    // the path for later tests.
    V4LOG_SetLogPath(nullptr);
    std::ifstream f("/opt/velmar/logtest/qg_sm234.log");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The test never writes the LogPath line itself; it has to come from setting up the log.
    EXPECT_NE(std::string::npos, text.find("LogPath:/opt/velmar/logtest/qg_sm234.log")) << text;
    EXPECT_NE(std::string::npos, text.find("a line for the file")) << text;
}

class FlatTest : public CUtilityTest {
protected:
    // Fetches a certificate as text. The length goes in as the buffer's room and comes out as the
    // text's size. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    std::string Cert(bool sign)
    {
        std::vector<char> buf(10240);
        int len = static_cast<int>(buf.size());
        EXPECT_EQ(0, sign ? QGSM_GetSignCert(buf.data(), &len) : QGSM_GetEncCert(buf.data(), &len));
        return std::string(buf.data(), static_cast<size_t>(len));
    }
};

TEST_F(FlatTest, InitLoadsOnceWithTheRecordsSettings)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    EXPECT_EQ(-1, QGSM_Init(nullptr));
    auto conf = std::make_unique<QG_InitConf>();
    // The record is plain memory, so every folder and name not set below reads as empty.
    memset(conf.get(), 0, sizeof(*conf));
    snprintf(conf->szModuleDir, sizeof(conf->szModuleDir), "/opt/velmar");
    snprintf(conf->szConfFileDir, sizeof(conf->szConfFileDir), "/opt/velmar/etc");
    conf->engineInfo = Sm2EngineInfo();
    // Starts from the settings SetUp made, so the software device library is kept and only the
    // application name is new.
    GetSkfEngineConfInfo(&conf->skfInfo);
    snprintf(conf->skfInfo.strAppName, sizeof(conf->skfInfo.strAppName), "APP");
    // A folder that leaves no room for its "/" is refused.
    auto longDir = std::make_unique<QG_InitConf>(*conf);
    // 255 characters and the NUL leave no place for a separator. The refusal must come before
    // anything is loaded, as the check on the engine shows.
    memset(longDir->szLogDir, 'd', 255);
    longDir->szLogDir[255] = '\0';
    EXPECT_EQ(-1, QGSM_Init(longDir.get()));
    EXPECT_FALSE(m_util->IsLoadEngine());

    ASSERT_EQ(0, QGSM_Init(conf.get()));
    EXPECT_TRUE(m_util->IsLoadEngine());
    QG_SKFModuleInfo stored;
    GetSkfEngineConfInfo(&stored);
    EXPECT_STREQ("APP", stored.strAppName);
    // The record's folder had no "/" at its end; the stored path has one.
    EXPECT_STREQ("/opt/velmar/", GetModuleDirPath());
    // Loaded: answers 0 and leaves the settings alone.
    snprintf(conf->skfInfo.strAppName, sizeof(conf->skfInfo.strAppName), "OTHER");
    // The second call carries the name OTHER and still succeeds, but the stored name stays APP.
    // Changed settings need a release first.
    EXPECT_EQ(0, QGSM_Init(conf.get()));
    GetSkfEngineConfInfo(&stored);
    EXPECT_STREQ("APP", stored.strAppName);

    EXPECT_EQ(0, QGSM_Release());
    EXPECT_EQ(nullptr, m_util->GetEngine());
}

TEST_F(FlatTest, LoginLogoutAndTheLastError)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    // A marker no call here returns. Refused arguments must leave it in place, so the last error
    // keeps describing the last job that really ran.
    m_util->SetErrorCode(-999);
    EXPECT_EQ(-1, QGSM_Login("12345678", 0));
    EXPECT_EQ(-1, QGSM_Login(nullptr, 8));
    EXPECT_EQ(-1, QGSM_LoginNoCheck(nullptr, 8));
    EXPECT_EQ(-999, QGSM_GetLastError());
    // A wrong PIN is stored as the last error and uses up one of the five tries, leaving 4.
    EXPECT_EQ(-302, QGSM_Login("wrong", 5));
    EXPECT_EQ(-302, QGSM_GetLastError());
    EXPECT_EQ(4, QGSM_GetLoginReTryCount());
    EXPECT_EQ(0, QGSM_Login("12345678", 8));
    EXPECT_EQ(0, QGSM_GetLastError());
    // Despite its name, this login still has the device verify the PIN, exactly once.
    int verifies = s_dev->CallCount("SKF_VerifyPIN");
    EXPECT_EQ(0, QGSM_LoginNoCheck("12345678", 8));
    EXPECT_EQ(verifies + 1, s_dev->CallCount("SKF_VerifyPIN"));
    // The answer is 1 for a key that is present and 0 for none, unlike the functions here that
    // return 0 for success.
    EXPECT_EQ(1, QGSM_CheckKeyExist());
    EXPECT_EQ(0, QGSM_Logout());
    EXPECT_FALSE(m_util->IsLogined());

    char text[256] = {0};
    // Four tries are left again, not three: the correct login above set the count back to five
    // before this wrong PIN took one.
    EXPECT_EQ(-302, QGSM_ChangePin("wrong", "Abcdef12345", text));
    EXPECT_STREQ("旧口令不正确,剩余尝试次数:4", text);
    EXPECT_EQ(-302, QGSM_GetLastError());
    EXPECT_EQ(0, QGSM_ChangePin("12345678", "Abcdef12345", text));
    EXPECT_EQ(0, QGSM_GetLastError());
    // Unblocking checks the administrator's PIN, not the user's, and a wrong one gives the same
    // -302.
    EXPECT_EQ(-302, QGSM_UnblockPin("wrong", "12345678", text));
    EXPECT_EQ(-302, QGSM_GetLastError());
    // Sets the user PIN back to "12345678", replacing the one ChangePin had set, and the login
    // below proves it.
    EXPECT_EQ(0, QGSM_UnblockPin("admin123", "12345678", text));
    EXPECT_EQ(0, QGSM_Login("12345678", 8));

    // With the device gone the answer is 0, and the reason is found in the last error, which must
    // not be 0.
    s_dev->RemoveDevice("KEY-1");
    EXPECT_EQ(0, QGSM_CheckKeyExist());
    EXPECT_NE(0, QGSM_GetLastError());
}

TEST_F(FlatTest, CertificatesSignaturesAndKeys)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    ASSERT_EQ(0, QGSM_Login("12345678", 8));
    int len = 0;
    EXPECT_EQ(-1, QGSM_GetSignCert(nullptr, &len));
    EXPECT_EQ(-1, QGSM_GetEncCert(nullptr, &len));
    // Both certificates come from the same container, so their common names tell whether the two
    // calls were mixed up.
    std::string sign = Cert(true), enc = Cert(false);
    EXPECT_EQ("KEY-1/APP/CONT/sign", CommonNameOfPem(sign));
    EXPECT_EQ("KEY-1/APP/CONT/enc", CommonNameOfPem(enc));

    QG_CertInfo info;
    // Filled with 'z' so that a text field left unwritten or without its NUL fails the string
    // comparisons.
    memset(&info, 'z', sizeof(info));
    ASSERT_EQ(0, QGSM_GetCertInfo(sign.data(), sign.size(), &info));
    EXPECT_STREQ("KEY-1/APP/CONT/sign", info.szUserName);
    EXPECT_STREQ("Alpha CA", info.szIssuerDisName);
    EXPECT_EQ(3, info.nVersion);
    EXPECT_LT(info.beginTime, info.endTime);
    EXPECT_EQ(-180, QGSM_GetCertInfo(nullptr, 5, &info));
    EXPECT_NE(0, QGSM_GetCertInfo("junk", 4, &info));
    EXPECT_NE(0, QGSM_GetLastError());

    const std::string msg = "message to sign";
    Bytes sig(128);
    int sigLen = static_cast<int>(sig.size());
    EXPECT_EQ(-1, QGSM_Signature(nullptr, 3, sig.data(), &sigLen));
    ASSERT_EQ(0, QGSM_Signature(const_cast<char*>(msg.data()), msg.size(), sig.data(), &sigLen));
    char* data = const_cast<char*>(msg.data());
    // A null certificate means the device's own key. A certificate pointer with length 0 is an
    // error and does not fall back to that key, and text that is no certificate gives -317, apart
    // from the -324 of a failed check.
    struct Case {
        const char* what;
        const char* cert;
        size_t certLen;
        size_t dataLen;
        int result;
    } cases[] = {
        {"with the certificate", sign.data(), sign.size(), msg.size(), 0},
        {"with the device key", nullptr, 0, msg.size(), 0},
        {"other data", sign.data(), sign.size(), msg.size() - 1, -324},
        {"the encryption certificate", enc.data(), enc.size(), msg.size(), -324},
        {"certificate of length 0", sign.data(), 0, msg.size(), -180},
        {"no certificate", "junk", 4, msg.size(), -317},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, QGSM_Verify(c.cert, c.certLen, data, c.dataLen, sig.data(), static_cast<size_t>(sigLen)))
            << c.what;
        // Success is stored too, as 0, so an earlier failure does not linger in the last error.
        EXPECT_EQ(c.result, QGSM_GetLastError()) << c.what;
    }
    EXPECT_EQ(-180, QGSM_Verify(sign.data(), sign.size(), nullptr, 3, sig.data(), 64));

    QG_ECCPUBLICKEYBLOB blob;
    ASSERT_EQ(0, QGSM_ExtraPubkey(sign.data(), sign.size(), &blob));
    EXPECT_EQ(256u, blob.BitLen);
    EXPECT_EQ(-180, QGSM_ExtraPubkey(nullptr, 0, &blob));

    // SM2 to the encryption certificate, deciphered on the device.
    const std::string plain = "sm2 secret";
    Bytes cipher(256), back(256);
    int cipherLen = static_cast<int>(cipher.size()), backLen = static_cast<int>(back.size());
    // The certificate is required here; there is no fallback to the device key as in QGSM_Verify.
    EXPECT_EQ(-1, QGSM_AsyEnc(nullptr, 0, plain.data(), 3, cipher.data(), &cipherLen));
    // Enciphering takes only the public key from the certificate, while the private key for the
    // way back is on the device.
    ASSERT_EQ(0, QGSM_AsyEnc(enc.data(), enc.size(), plain.data(), static_cast<int>(plain.size()), cipher.data(),
                             &cipherLen));
    EXPECT_EQ(-1, QGSM_AsyDec(C(cipher), static_cast<size_t>(cipherLen), nullptr, &backLen));
    ASSERT_EQ(0, QGSM_AsyDec(C(cipher), static_cast<size_t>(cipherLen), back.data(), &backLen));
    EXPECT_EQ(plain, std::string(C(back), static_cast<size_t>(backLen)));
    QGSM_Logout();
    // The last call left the length at 10, the size of the plaintext. The full room is restored so
    // that -318 can only come from the missing login.
    backLen = static_cast<int>(back.size());
    EXPECT_EQ(-318, QGSM_AsyDec(C(cipher), static_cast<size_t>(cipherLen), back.data(), &backLen));
    EXPECT_EQ(-318, QGSM_GetLastError());
}

TEST_F(FlatTest, RequestsKeyPairsAndImports)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    ASSERT_EQ(0, QGSM_Login("12345678", 8));
    char pub[64];
    // Only an output here: it goes in as 0 and comes back as 64, the size of two 256-bit
    // coordinates.
    int pubLen = 0;
    ASSERT_EQ(0, QGSM_GenKeyPair(pub, &pubLen));
    EXPECT_EQ(64, pubLen);
    PKCS10Req req;
    memset(&req, 0, sizeof(req));
    snprintf(req.szCommonName, sizeof(req.szCommonName), "bob");
    std::vector<char> pem(8192);
    int pemLen = static_cast<int>(pem.size());
    EXPECT_EQ(-1, QGSM_CreatePKCS10(&req, nullptr, &pemLen));
    ASSERT_EQ(0, QGSM_CreatePKCS10(&req, pem.data(), &pemLen));
    // Position 0 means the PEM header is the very first text in the buffer.
    EXPECT_EQ(0, std::string(pem.data(), static_cast<size_t>(pemLen)).find("-----BEGIN CERTIFICATE REQUEST-----"));

    // The issued pair: a sign certificate for the new device key, an
    // encryption certificate without a key.
    BIO* bio = BIO_new_mem_buf(pem.data(), pemLen);
    X509_REQ* x = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, x);
    // Returns a reference of its own, so the request can be freed at once and the key is freed
    // separately later.
    EVP_PKEY* devKey = X509_REQ_get_pubkey(x);
    X509_REQ_free(x);
    // The issuer and subject names are equal, so this pair acts as the CA whose key signs the
    // certificate below.
    auto ca = MakeKeyCert("Import CA", "Import CA");
    auto encPair = MakeKeyCert("Import CA", "bob enc");
    X509* signCert = X509_new();
    // The field counts from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(signCert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(signCert), 7);
    X509_NAME* name = X509_get_subject_name(signCert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("bob sign"), -1, -1,
                               0);
    X509_set_issuer_name(signCert, X509_get_subject_name(ca->m_cert));
    X509_gmtime_adj(X509_getm_notBefore(signCert), 0);
    X509_gmtime_adj(X509_getm_notAfter(signCert), 3600);
    // The certificate carries the public key from the request, so it belongs to the private key
    // the device already holds.
    X509_set_pubkey(signCert, devKey);
    // Returns the signature's size, or 0 on failure, hence the check for more than 0. Signing
    // comes last because it covers all the fields set above.
    ASSERT_GT(X509_sign(signCert, ca->m_key, EVP_sm3()), 0);
    unsigned char* der = nullptr;
    // A null pointer makes OpenSSL allocate the DER buffer, which is copied into a string and then
    // released with OPENSSL_free.
    int derLen = i2d_X509(signCert, &der);
    ASSERT_GT(derLen, 0);
    std::string signDer(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
    OPENSSL_free(der);
    X509_free(signCert);
    EVP_PKEY_free(devKey);

    EXPECT_EQ(-1, QGSM_ImportCert(nullptr));
    ASSERT_EQ(0, QGSM_ImportDoubleCert(0, signDer.data(), derLen, encPair->m_der.data(),
                                       static_cast<int>(encPair->m_der.size()), nullptr, 0, nullptr, 0));
    // The certificates are read after a new login, so the answer does not depend on the session
    // that imported them.
    QGSM_Logout();
    ASSERT_EQ(0, QGSM_Login("12345678", 8));
    EXPECT_EQ("bob sign", CommonNameOfPem(Cert(true)));
    EXPECT_EQ("bob enc", CommonNameOfPem(Cert(false)));
    // The same encryption certificate again, this time through the record. The zeroed fields mean
    // no signing certificate and no key.
    auto rec = std::make_unique<QG_CertImportInfo>();
    memset(rec.get(), 0, sizeof(*rec));
    memcpy(rec->szEncCert, encPair->m_der.data(), encPair->m_der.size());
    rec->nEncCertlen = static_cast<int>(encPair->m_der.size());
    EXPECT_EQ(0, QGSM_ImportCert(rec.get()));
    QGSM_Logout();
    // Importing needs a login, and without one the call gives -318.
    EXPECT_EQ(-318, QGSM_ImportDoubleCert(0, signDer.data(), derLen, nullptr, 0, nullptr, 0, nullptr, 0));

    // A new device: the application and container are created on it.
    s_dev->Reset();
    // The new device has no application yet, and the engine is reset so that the utility works
    // with KEY-2 instead of the device used so far.
    s_dev->AddDevice("KEY-2");
    m_util->ResetEngine();
    int creates = s_dev->CallCount("SKF_CreateApplication");
    int rc = QGSM_CreateAppAndContainer("APP", "CONT");
    // The return value is checked only against the last error; the counter below shows that the
    // device was asked to create one application.
    EXPECT_EQ(rc, QGSM_GetLastError());
    EXPECT_EQ(creates + 1, s_dev->CallCount("SKF_CreateApplication"));
}

TEST_F(FlatTest, DigestsAndCiphers)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // No login follows: digests, ciphers and the WithSKFKey calls below work with the engine
    // merely loaded.
    StartWithKey();
    Bytes in = Data(64), out(96), back(96);
    int len = static_cast<int>(out.size());
    ASSERT_EQ(0, QGSM_Hash(C(in), in.size(), out.data(), &len));
    EXPECT_EQ(OpenSslSm3(in), Bytes(out.begin(), out.begin() + len));
    // Less than the 32 bytes of a digest, so the call refuses with -3 and stores it.
    len = 8;
    EXPECT_EQ(-3, QGSM_Hash(C(in), in.size(), out.data(), &len));
    EXPECT_EQ(-3, QGSM_GetLastError());

    // Gives all variants one signature, so a single loop covers them. The ECB functions take a key
    // length where the others take an IV, so small lambdas drop the IV and pass 16.
    struct Case {
        const char* what;
        int (*enc)(const char*, const char*, const char*, size_t, void*, int*);
        int (*dec)(const char*, const char*, const char*, size_t, void*, int*);
        const char* iv;
    } cases[] = {
        {"CBC", QGSM_Enc, QGSM_Dec, kIv},
        {"ECB by a null IV", QGSM_Enc, QGSM_Dec, nullptr},
        {"ECB", [](const char* k, const char*, const char* i, size_t n, void* o, int* l) {
             return QGSM_Enc_ECB(k, 16, i, n, o, l);
         },
         [](const char* k, const char*, const char* i, size_t n, void* o, int* l) {
             return QGSM_Dec_ECB(k, 16, i, n, o, l);
         },
         nullptr},
    };
    for (const auto& c : cases) {
        int outLen = 0, backLen = 0;
        ASSERT_EQ(0, c.enc(kKey, c.iv, C(in), in.size(), out.data(), &outLen)) << c.what;
        // A null IV makes the reference use ECB, so both ECB rows must give the same ciphertext.
        EXPECT_EQ(OpenSslSm4(true, c.iv, in, false), Bytes(out.begin(), out.begin() + outLen)) << c.what;
        ASSERT_EQ(0, c.dec(kKey, c.iv, C(out), static_cast<size_t>(outLen), back.data(), &backLen)) << c.what;
        EXPECT_EQ(in, Bytes(back.begin(), back.begin() + backLen)) << c.what;
        // 20 bytes are not whole blocks, and the 4 is stored as the last error.
        EXPECT_EQ(4, c.enc(kKey, c.iv, C(in), 20, out.data(), &outLen)) << c.what;
        EXPECT_EQ(4, QGSM_GetLastError()) << c.what;
        // A null key is refused before any work and gives -1, but the last error still holds the 4
        // from the call above.
        EXPECT_EQ(-1, c.enc(nullptr, c.iv, C(in), 16, out.data(), &outLen)) << c.what;
        EXPECT_EQ(4, QGSM_GetLastError()) << c.what;
    }
    int outLen = 0;
    // A missing output length gives different codes: -1 from the call with an IV and -180 from the
    // ECB call.
    EXPECT_EQ(-1, QGSM_Enc(kKey, kIv, C(in), 16, out.data(), nullptr));
    EXPECT_EQ(-180, QGSM_Enc_ECB(kKey, 16, C(in), 16, out.data(), nullptr));

    // Streams: the handle decides the direction.
    void* enc = QGSM_EncInit(kKey, kIv);
    void* dec = QGSM_DecInit(kKey, kIv);
    ASSERT_TRUE(enc && dec);
    ASSERT_EQ(0, QGSM_EncUpdate(enc, C(in), 64, out.data(), &outLen));
    EXPECT_EQ(OpenSslSm4(true, kIv, in, false), Bytes(out.begin(), out.begin() + outLen));
    int backLen = 0;
    ASSERT_EQ(0, QGSM_DecUpdate(dec, C(out), outLen, back.data(), &backLen));
    EXPECT_EQ(in, Bytes(back.begin(), back.begin() + backLen));
    // One close function serves both directions, and each handle is closed once.
    EXPECT_EQ(0, QGSM_Close(enc));
    EXPECT_EQ(0, QGSM_Close(dec));
    EXPECT_EQ(-1, QGSM_Close(nullptr));
    EXPECT_EQ(nullptr, QGSM_EncInit(nullptr, kIv));

    // The session-key path: padded or not.
    Bytes odd = Data(37);
    // With padding, 37 bytes grow to 48. Without it the input must be whole blocks, so only the
    // first 32 bytes are used.
    for (int pad : {1, 0}) {
        size_t n = pad ? odd.size() : 32;
        // Set to the full room again, since the previous round left the size of its ciphertext
        // here.
        outLen = static_cast<int>(out.size());
        ASSERT_EQ(0, QGSM_Enc_WithSKFKey(kKey, kIv, C(odd), n, out.data(), &outLen, pad)) << pad;
        Bytes part(odd.begin(), odd.begin() + static_cast<long>(n));
        EXPECT_EQ(OpenSslSm4(true, kIv, part, pad != 0), Bytes(out.begin(), out.begin() + outLen)) << pad;
        ASSERT_EQ(0, QGSM_Dec_WithSKFKey(kKey, kIv, C(out), static_cast<size_t>(outLen), back.data(), &backLen, pad));
        EXPECT_EQ(part, Bytes(back.begin(), back.begin() + backLen)) << pad;
    }
    // With padding a null IV is an error, whereas QGSM_Enc takes it as a request for ECB.
    EXPECT_EQ(-180, QGSM_Enc_WithSKFKey(kKey, nullptr, C(odd), odd.size(), out.data(), &outLen, 1));
}

}  // namespace
}  // namespace skftest
