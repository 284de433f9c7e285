// The hub's functions against the SM2 SKF engine and the software device:
// argument checks, the result conventions and the records they fill.
#include "SkfEngineFixture.h"

#include <enginehub/TseEngine.h>

#include <qg_testing/Sandbox.h>

#include <cstring>
#include <vector>
#include "qg_testing/TestPaths.h"

namespace skftest {
namespace {

// Each test starts with a running engine and one device, KEY-1, holding one application and
// container, the user PIN 12345678 and five PIN tries. The tests below rely on these values, for
// example when one wrong login must leave four tries.
class HubTest : public CEngineTest {
protected:
    void SetUp() override
    {
        CEngineTest::SetUp();
        // The container exists before the engine is started, so the engine has a device to find
        // from its first command on.
        AddContainer("KEY-1", "APP", "CONT", "Alpha CA", "12345678", 5);
        StartEngine();
    }
};

// The hub calls run while the table is being built, in the order of its rows, so all of them are
// done before the first comparison. Most rows expect -1, TSE_GetCert reports bad pointers as -180,
// and the last three rows are calls that simply answer 0.
TEST_F(HubTest, BadArgumentsNeverReachTheEngine)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    ENGINE* e = m_engine;
    char buf[64] = {0};
    // Shared by several rows as their in and out length. It must still be 64 at the end, which
    // shows that no refused call wrote to it.
    int len = 64;
    unsigned char iv[16] = {0};
    auto* cipher = const_cast<EVP_CIPHER*>(EVP_sm4_cbc());
    // Taken before the table, because the login rows already run during its initialisation.
    int calls = s_dev->CallCount("SKF_VerifyPIN");
    struct Case {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"login null engine", TSE_Login(nullptr, "12345678", 8), -1},
        {"login null pin", TSE_Login(e, nullptr, 8), -1},
        {"login zero length", TSE_Login(e, "12345678", 0), -1},
        {"change null new", TSE_ChangePassword(e, "a", 1, nullptr, 1), -1},
        {"change zero old length", TSE_ChangePassword(e, "a", 0, "b", 1), -1},
        {"unblock null admin", TSE_UnblockPin(e, nullptr, "x"), -1},
        {"get cert null buffer", TSE_GetCert(e, 1, nullptr, &len), -180},
        {"get cert null length", TSE_GetCert(e, 1, buf, nullptr), -180},
        {"get password null", TSE_GetPassword(e, nullptr, &len), -1},
        {"p12 empty", TSE_SetP12File(e, "x", 0), -1},
        {"container name null engine", TSE_GetContainerName(nullptr, 0, buf, &len), -1},
        {"key event null out", TSE_CheckKeyEvent(e, nullptr), -1},
        {"p10 null request", TSE_MakeP10Req(e, nullptr, nullptr, nullptr), -1},
        {"session key null", TSE_KeyToSKFSessionKey(e, nullptr, 16, nullptr), -1},
        {"import null record", TSE_ImportCert(e, nullptr), -1},
        {"basic key null engine", TSE_GetBasicKey(nullptr, 1, 0, nullptr), -1},
        {"import null kek", TSE_ImportKeyWithIV(e, cipher, TSE_SYM_KEK_NULL, nullptr, nullptr, 16, iv, 16, nullptr,
                                                nullptr), -1},
        {"import empty kek", TSE_ImportKeyWithIV(e, cipher, TSE_SYM_KEK_NULL, nullptr, iv, 0, iv, 16, nullptr,
                                                 nullptr), -1},
        {"export null work key", TSE_ExportKeyWithIV(e, cipher, TSE_SYM_KEK_NULL, nullptr, nullptr, iv, nullptr, &len,
                                                     nullptr, &len), -1},
        {"syn null key", TSE_SynCertKey(e, nullptr, buf, 1, false), -1},
        {"check null certificate", TSE_CheckPubKey(e, nullptr, 1), -1},
        {"check negative length", TSE_CheckPubKey(e, buf, -1), -1},
        {"destroy basic null key", TSE_DestroyBasicKey(e, nullptr), -1},
        {"destroy import null key", TSE_DestroyKeyByImportKeyWithIV(e, cipher, nullptr, nullptr), -1},
        {"destroy kek null", TSE_DestroyKEKWithIV(e, nullptr, nullptr), -1},
        {"remove handler null", TSE_SetupRemoveHander(e, nullptr, nullptr), -1},
        {"root file empty", TSE_SetRootcerFile(e, "/x", 0), -1},
        {"read bin file", TSE_ReadBinFile(e), 0},
        {"write bin file", TSE_WriteBinFile(e, 1, 0, 4, buf), 0},
        {"device serial", TSE_GetDeviceSerial(e, buf), 0},
    };
    // All rows fail on this same line, so the text in what is needed to tell which call went
    // wrong.
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.result) << c.what;
    EXPECT_EQ(64, len);
    // An unchanged count shows that the refused logins were stopped in the hub and cost the device
    // no PIN try.
    EXPECT_EQ(calls, s_dev->CallCount("SKF_VerifyPIN"));
}

TEST_F(HubTest, LoginPassesTheEnginesAnswer)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // One wrong PIN out of five leaves four tries, and the hub hands the count on as an offset to
    // the base value instead of a plain failure.
    EXPECT_EQ(TSE_RESULT_PIN_TRIES_BASE + 4, TSE_Login(m_engine, "wrong", 5));
    EXPECT_EQ(0, TSE_IsLogined(m_engine));
    EXPECT_EQ(1, TSE_Login(m_engine, "12345678", 8));
    EXPECT_EQ(1, TSE_IsLogined(m_engine));
    // Asks the software device itself, so the login is confirmed on the device and not just in the
    // engine's own state.
    EXPECT_EQ(1, s_dev->IsLoggedIn("KEY-1", "APP", 1));
    EXPECT_EQ(1, TSE_Logout(m_engine));
    EXPECT_EQ(0, TSE_IsLogined(m_engine));
}

TEST_F(HubTest, LongPinIsCutTo63CharactersAndKeepsItsLength)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // With KEY-1 gone, the login below can only be answered by KEY-3, whose PIN is 63 characters
    // long.
    s_dev->RemoveDevice("KEY-1");
    AddContainer("KEY-3", "APP", "CONT", "Alpha CA", std::string(63, 'p').c_str(), 5);
    std::string pin70(70, 'p');
    // The device knows 63 times the letter p, and the caller passes 70 with the length 70. The
    // login can only succeed if the last 7 characters are dropped before the PIN is compared.
    EXPECT_EQ(1, TSE_Login(m_engine, pin70.c_str(), 70));
}

// The steps build on each other: change the PIN, prove the new one, lock it with wrong tries, then
// unblock it with the administrator PIN and prove the third PIN.
TEST_F(HubTest, ChangeAndUnblockReachTheDevice)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EXPECT_EQ(1, TSE_ChangePassword(m_engine, "12345678", 8, "87654321", 8));
    EXPECT_EQ(1, TSE_Login(m_engine, "87654321", 8));
    EXPECT_EQ(1, TSE_Logout(m_engine));
    // Five wrong logins use up all tries, so the next line is refused although its PIN is the
    // right one.
    for (int i = 0; i < 5; ++i) TSE_Login(m_engine, "wrong", 5);
    EXPECT_EQ(TSE_RESULT_PIN_LOCKED, TSE_Login(m_engine, "87654321", 8));
    // A long administrator PIN is cut to 31 characters, so it no longer matches.
    EXPECT_NE(1, TSE_UnblockPin(m_engine, (std::string("admin123") + std::string(30, 'x')).c_str(), "11112222"));
    // The unblocking sets a new user PIN as well, and the login after it shows that the lock is
    // gone.
    EXPECT_EQ(1, TSE_UnblockPin(m_engine, "admin123", "11112222"));
    EXPECT_EQ(1, TSE_Login(m_engine, "11112222", 8));
}

TEST_F(HubTest, GetCertFillsTheLengthOnlyOnSuccess)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    std::vector<char> buf(8192, 0);
    // The length goes in as the room of the buffer and comes back as the size of the certificate.
    int len = static_cast<int>(buf.size());
    ASSERT_EQ(1, TSE_GetCert(m_engine, 1, buf.data(), &len));
    // Type 1 is the signing certificate, which the common name ending in sign confirms. The text
    // is built with the returned length, so a wrong length would spoil the parsing.
    EXPECT_EQ("KEY-1/APP/CONT/sign", CommonNameOfPem(std::string(buf.data(), static_cast<size_t>(len))));
    s_dev->RemoveDevice("KEY-1");
    EXPECT_EQ(TSE_RESULT_NO_DEVICE, TSE_ResetEngine(m_engine));  // passed on unchanged
    // An arbitrary marker: if a failed call stored any length, 1234 would be gone.
    int len2 = 1234;
    // A failure may be zero or negative here, so the test only demands a value below 1.
    EXPECT_LT(TSE_GetCert(m_engine, 1, buf.data(), &len2), 1);
    EXPECT_EQ(1234, len2);
    EXPECT_NE(1, TSE_KeyIsExist(m_engine));
}

TEST_F(HubTest, CommandsTheEngineDoesNotKnowFollowTheirConvention)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    char name[64] = {0};
    int len = sizeof(name);
    // Answer 0 of an unknown command: -1 for the exact-one functions.
    EXPECT_EQ(-1, TSE_SetP12File(m_engine, "/tmp/x.p12", 10));
    EXPECT_EQ(-1, TSE_SetCertIssue(m_engine, "CA", 2));
    EXPECT_EQ(-1, TSE_GetContainerName(m_engine, 0, name, &len));
    // The name's length keeps its input value of 64, as the engine gave no answer to copy.
    EXPECT_EQ(static_cast<int>(sizeof(name)), len);
}

// A handler that does nothing. It exists to get past the null check on the handler, which
// BadArgumentsNeverReachTheEngine covers, so that the command really goes to the engine.
void* NoHandler(void*)
{
    return nullptr;
}

// Commands the SM2 engine has no handler for answer 0: each hub function
// reports it by its own convention, and no record comes back.
TEST_F(HubTest, UnansweredCommandsGiveTheHubsFailureCodes)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    ENGINE* e = m_engine;
    auto* cipher = const_cast<EVP_CIPHER*>(EVP_sm4_cbc());
    // Only the first byte of each array is set and the rest is zero. The contents do not matter,
    // the pointers just have to be valid so that the argument checks let the calls through.
    unsigned char kek[16] = {1}, iv[16] = {2};
    char cert[] = "-----BEGIN CERTIFICATE-----";
    // The out pointers start as null and the lengths as 0, so anything a failed call hands back
    // shows up in the checks after the loop.
    void* wk = nullptr;
    unsigned char* outIv = nullptr;
    unsigned char* outKek = nullptr;
    int kekLen = 0, ivLen = 0;
    // A real SM2 key is needed because the rows for synchronising and destroying a key refuse a
    // null one.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(nullptr, key);
    struct Case {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"import", TSE_ImportKeyWithIV(e, cipher, TSE_SYM_KEK_NULL, nullptr, kek, 16, iv, 16, &wk, &outIv), -2},
        {"export", TSE_ExportKeyWithIV(e, cipher, TSE_SYM_KEK_NULL, nullptr, kek, iv, &outKek, &kekLen, &outIv, &ivLen),
         -2},
        {"destroy imported", TSE_DestroyKeyByImportKeyWithIV(e, cipher, kek, iv), -2},
        {"destroy kek", TSE_DestroyKEKWithIV(e, kek, iv), -2},
        {"syn cert key", TSE_SynCertKey(e, key, cert, static_cast<int>(sizeof(cert)), true), -2},
        {"check pub key", TSE_CheckPubKey(e, cert, static_cast<int>(sizeof(cert))), -2},
        {"destroy basic key", TSE_DestroyBasicKey(e, key), -2},
        {"remove handler", TSE_SetupRemoveHander(e, NoHandler, nullptr), 0},
        {"root certificate file", TSE_SetRootcerFile(e, "/opt/velmar/etc/root.pem", 24), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.result) << c.what;
    EXPECT_EQ(nullptr, wk);
    EXPECT_EQ(nullptr, outIv);
    EXPECT_EQ(nullptr, outKek);
    EXPECT_EQ(0, kekLen + ivLen);
    // The failed TSE_DestroyBasicKey has not taken the key, so it still belongs to the test and is
    // released here.
    EVP_PKEY_free(key);
}

// The software key pair of the SM2 engine: made once into the key file,
// then read back as the public and the private basic key.
TEST_F(HubTest, GenKeyPairAndBasicKeys)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // Removes a key file left by an earlier run, otherwise the first read below would find a pair
    // instead of failing.
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/data && rm -f /opt/velmar/data/111.key"));
    EVP_PKEY* none = nullptr;
    EXPECT_EQ(-2, TSE_GetBasicKey(m_engine, 1, 0, &none));  // no key file yet
    EXPECT_EQ(nullptr, none);
    ASSERT_EQ(1, TSE_GenKeyPair(m_engine));
    std::string file = qgtest::ReadFile("/opt/velmar/data/111.key");
    // 96 bytes are 32 for the private number followed by 64 for the public point, X and Y with 32
    // each.
    ASSERT_EQ(96u, file.size());
    EXPECT_EQ(1, TSE_GenKeyPair(m_engine));  // an existing pair is kept
    // Compares the whole content, as a newly made pair would have the same size but other bytes.
    EXPECT_EQ(file, qgtest::ReadFile("/opt/velmar/data/111.key"));

    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    ASSERT_EQ(1, TSE_GetBasicKey(m_engine, TSE_BASIC_PUBLIC_KEY, 0, &pub));
    ASSERT_EQ(1, TSE_GetBasicKey(m_engine, TSE_BASIC_PRIVATE_KEY, 0, &priv));
    ASSERT_TRUE(pub && priv);
    // The key file exists by now, so this failure comes from the type 3 and not from a missing
    // pair.
    EXPECT_EQ(-2, TSE_GetBasicKey(m_engine, 3, 0, &none));
    // The private key signs what the public key verifies (OpenSSL's SM2).
    const unsigned char msg[] = "basic key";
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // An SM2 signature in DER takes at most 72 bytes: two integers of up to 33 bytes with 2 bytes
    // of header each, plus 2 for the sequence.
    unsigned char sig[80];
    size_t sigLen = sizeof(sig);
    ASSERT_EQ(1, EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, priv));
    ASSERT_EQ(1, EVP_DigestSign(md, sig, &sigLen, msg, sizeof(msg)));
    ASSERT_EQ(1, EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pub));
    EXPECT_EQ(1, EVP_DigestVerify(md, sig, sigLen, msg, sizeof(msg)));
    EVP_MD_CTX_free(md);
    // The public key is the point stored after the private number.
    unsigned char* point = nullptr;
    // The encoded point is one format byte, 0x04 for uncompressed, and 64 bytes of coordinates,
    // which makes 65.
    ASSERT_EQ(65u, EVP_PKEY_get1_encoded_public_key(pub, &point));
    // Skips the format byte on one side and the 32 bytes of the private number on the other.
    EXPECT_EQ(0, memcmp(point + 1, file.data() + 32, 64));
    OPENSSL_free(point);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
}

// Works without the fixture, as it loads the engine itself and has to leave OpenSSL's engine list
// as it found it.
TEST(HubLoadTest, LoadsByFileAndReusesAKnownId)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EXPECT_EQ(nullptr, TSE_EngineLoad(nullptr, "x"));
    EXPECT_EQ(nullptr, TSE_EngineLoad(QG_SKF_ENGINE_PATH, nullptr));
    // Neither the file nor the id exists, so this covers the case where both ways to an engine
    // fail.
    EXPECT_EQ(nullptr, TSE_EngineLoad("/nonexistent/libnone.so", "NoSuchEngine"));
    ENGINE* e = TSE_EngineLoad(QG_SKF_ENGINE_PATH, "Tvn234SKFEngine");
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("Tvn234SKFEngine", ENGINE_get_id(e));
    // Known to OpenSSL now: the path is not looked at again.
    ENGINE* again = TSE_EngineLoad("/nonexistent/libnone.so", "Tvn234SKFEngine");
    EXPECT_EQ(e, again);
    // Each successful load gives the caller a reference of its own, so the two loads need two
    // ENGINE_free calls.
    ENGINE_free(again);
    // Takes the engine off OpenSSL's list, so that a later lookup of this id does not find it.
    ENGINE_remove(e);
    ENGINE_free(e);
}

}  // namespace
}  // namespace skftest
