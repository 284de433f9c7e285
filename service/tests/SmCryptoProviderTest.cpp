// The SM crypto provider through the real chain: engine utility -> hub ->
// SM2 SKF engine -> software device, results checked with OpenSSL.
#include "Runtime/SmCryptoProvider.h"

#include "BaseConfigStorage.h"
#include "EngineManagement.h"
#include "Runtime/SmCryptoContext.h"
#include "UtilityFixture.h"

#include <qg_testing/LogCapture.h>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>
#include <vector>
#include "qg_testing/TestPaths.h"

namespace {

using Bytes = std::vector<unsigned char>;
using skftest::CKeyCert;

// Tests that give Login a literal length of 8 count on this PIN having eight characters;
// LoginAnswers takes strlen instead.
const char* const kPin = "12345678";

// Repeatable test bytes: byte i is i * 29 + seed cut to 8 bits, so seed 3 gives 3, 32, 61 and so
// on. As 29 is odd, the sequence repeats only after 256 bytes, and another seed gives other bytes
// at the same positions. Keys, IVs and data therefore stay distinct as long as their seeds differ
// modulo 256. n = 0 gives an empty vector, whose data() may be null.
Bytes Pattern(size_t n, int seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 29 + seed);
    return b;
}

// The reference result the provider is compared with; enc is 1 to encrypt and 0 to decrypt.
// Callers pass whole 16-byte blocks, so the result is as long as the input, and an empty input
// gives an empty result.
Bytes OpenSslSm4Cbc(const Bytes& key, const Bytes& iv, const Bytes& in, int enc)
{
    Bytes out(in.size() + 16);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data(), enc);
    // Must follow the init, which sets the cipher up. With padding left on, 96 bytes would encrypt
    // to 112, and a decryption would look for padding that the provider's output does not have.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// Writes a DER length of up to 255: below 128 it is the single byte itself, from 128 on it is 0x81
// and then the byte. 149 becomes 81 95. A longer length would need another form, so bodies have to
// stay under 256 bytes.
void DerLength(Bytes& out, size_t n)
{
    if (n >= 128) out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(n));
}

// Appends one tag, length and body. The body comes by value because an INTEGER is trimmed or
// extended here before its length is written; an INTEGER body must hold at least one byte.
void DerItem(Bytes& out, unsigned char tag, Bytes body)
{
    // Leading zeros go only while the next byte has its top bit clear, and a value whose top bit
    // is set gets one zero in front, or it would read as negative. So 00 00 7F becomes 7F, 00 80
    // stays, and 80 becomes 00 80.
    if (tag == 0x02) {  // a non-negative INTEGER in its shortest form
        while (body.size() > 1 && body[0] == 0 && !(body[1] & 0x80)) body.erase(body.begin());
        if (body[0] & 0x80) body.insert(body.begin(), 0);
    }
    out.push_back(tag);
    DerLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// The engine's cipher record (x, y, C3, 4-byte length, C2) as the DER
// SM2Cipher OpenSSL reads.
Bytes RecordToDer(const Bytes& rec)
{
    // Offsets in the record are x at 0, y at 32, C3 at 64, the length at 96 and C2 from 100 to the
    // end. The four length bytes are skipped because DER carries its own, so a record needs at
    // least 100 bytes. The body is built first, since the outer SEQUENCE states its size ahead of
    // it.
    Bytes body;
    DerItem(body, 0x02, Bytes(rec.begin(), rec.begin() + 32));
    DerItem(body, 0x02, Bytes(rec.begin() + 32, rec.begin() + 64));
    DerItem(body, 0x04, Bytes(rec.begin() + 64, rec.begin() + 96));
    DerItem(body, 0x04, Bytes(rec.begin() + 100, rec.end()));
    Bytes der;
    der.push_back(0x30);
    DerLength(der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

// Shares one loaded engine, one container and one pair of keys among its tests. The first SetUp
// builds them and the later ones reuse them; between tests only the login and the soft SM4 switch
// are put back, so a test that changes anything else has to restore it itself.
class SmCryptoProviderTest : public skftest::CEngineTest {
protected:
    // The signing key as the test holds it, the same one that is put in the container. A null
    // pointer also tells SetUp that the shared preparation has still to be done.
    static std::unique_ptr<CKeyCert> s_sign;
    static std::unique_ptr<CKeyCert> s_enc;
    // The process-wide instance, not owned here. Its loaded state outlives the fixture objects and
    // also TearDownTestSuite, which releases the engine but not the provider.
    SmCryptoProvider* m_sm = SmCryptoProvider::inst();

    static void TearDownTestSuite()
    {
        // The engine is released before the base fixture takes its own state down. Clearing s_sign
        // afterwards makes a repeated run in the same process prepare the device again.
        CEngineTcUtility::Instance()->Release();
        s_sign.reset();
        s_enc.reset();
        CEngineTest::TearDownTestSuite();
    }

    // One device for the whole program: the provider loads the engine once.
    void SetUp() override
    {
        ASSERT_TRUE(s_dev && s_dev->m_handle);
        // Done once per run of the suite. The library setting, the container with both keys and
        // the selected engine are in place before LoadEngine, which fails when no engine is
        // selected.
        if (!s_sign) {
            s_dev->Reset();
            skftest::SetSkfSettings("libsoftskf.so");
            s_sign = skftest::MakeKeyCert("Alpha CA", "sign");
            s_enc = skftest::MakeKeyCert("Alpha CA", "enc");
            AddBareContainer("KEY-1", "APP", "CONT", kPin, 5);
            SetContainerKey("KEY-1", "APP", "CONT", 1, *s_sign);
            SetContainerKey("KEY-1", "APP", "CONT", 0, *s_enc);
            auto engine = std::make_shared<_st_qg_engne_info>(skftest::Sm2EngineInfo());
            CEngineManagement::Instance()->SetEngineInfo(engine);
            // A repeated run finds the provider loaded and the engine released.
            if (m_sm->Loaded()) {
                // A loaded provider answers its own LoadEngine with 0 and leaves the engine alone,
                // so in a repeated run the utility has to load it directly.
                ASSERT_EQ(0, CEngineTcUtility::Instance()->LoadEngine(engine.get(), false));
            }
            ASSERT_EQ(0, m_sm->LoadEngine());
        }
        // Also stops the later tests when the first load failed: s_sign is set by then, so the
        // block above is not entered again.
        ASSERT_TRUE(m_sm->Loaded());
        SetSoftSm4(true);
    }

    void TearDown() override
    {
        // The login is held by the shared utility and would carry over into the next test;
        // Sm2WithTheDeviceKeys, for one, begins by expecting that signing fails without a login.
        CEngineTcUtility::Instance()->Logout();
        // Runs even when a failed ASSERT ends a test while the switch is off.
        SetSoftSm4(true);
    }

    // The setting lives in a shared configuration object and takes effect without a reload: the
    // session key test turns it both ways between SM4 calls on the same provider.
    static void SetSoftSm4(bool on) { CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bEnableSM4SoftEncrpty = on; }
};

std::unique_ptr<CKeyCert> SmCryptoProviderTest::s_sign;
std::unique_ptr<CKeyCert> SmCryptoProviderTest::s_enc;

enum SymmFn { kSm4, kSm4Org, kSm4Kvq };

// Lets the table-driven test choose the method by value. The default branch serves kSm4Kvq, so
// every path returns a result.
int Symm(SmCryptoProvider* sm, SymmFn fn, unsigned char* key, unsigned char* iv, unsigned char* in, int len,
         unsigned char* out, int& outLen, int enc)
{
    switch (fn) {
    case kSm4: return sm->SM4(key, iv, in, len, out, outLen, enc);
    case kSm4Org: return sm->SM4Org(key, iv, in, len, out, outLen, enc);
    default: return sm->SM4Kvq(key, iv, in, len, out, outLen, enc);
    }
}

TEST_F(SmCryptoProviderTest, Sm4MatchesOpenSslAndRefusesWhatItCannotDo)
{
    // 96 bytes are six whole blocks, so the reference ciphertext has the same length and both
    // directions can share the table's len.
    Bytes key = Pattern(16, 3), iv = Pattern(16, 7), plain = Pattern(96, 11);
    Bytes cipher = OpenSslSm4Cbc(key, iv, plain, 1);
    ASSERT_EQ(plain.size(), cipher.size());
    // len takes that many bytes from the front of the plaintext or ciphertext, and a null logged
    // means the log is not looked at. With no padding, 20 bytes are one block and 4 bytes left
    // over, which the final step refuses with result 4.
    struct Case {
        const char* what;
        SymmFn fn;
        size_t len;
        int enc;
        int result;
        const char* logged;
    } cases[] = {
        {"SM4 encrypts", kSm4, 96, 1, 0, nullptr},
        {"SM4Org encrypts alike", kSm4Org, 96, 1, 0, nullptr},
        {"SM4 decrypts", kSm4, 96, 0, 0, nullptr},
        {"SM4Org decrypts", kSm4Org, 96, 0, 0, nullptr},
        {"nothing to do", kSm4, 0, 1, 0, nullptr},
        {"no padding: 20 bytes fail at the end", kSm4, 20, 1, 4, "EVP_EncryptFinal_ex failed!"},
        {"20 bytes to decrypt", kSm4, 20, 0, 4, "EVP_DecryptFinal_ex failed!"},
        {"the customer variant is unknown", kSm4Kvq, 96, 1, -1, "EVP_get_cipherbyname() FAILED!!!!"},
    };
    for (const auto& c : cases) {
        qg_testing::CLogCapture log;
        const Bytes& in = c.enc ? plain : cipher;
        Bytes src(in.begin(), in.begin() + static_cast<long>(c.len));
        // The spare bytes and the 0xEE fill keep output that was never written from passing for a
        // result, and give the empty case a real buffer.
        Bytes out(c.len + 32, 0xEE);
        // Starts at -1 so that the empty case passes only if the call itself sets the length to 0.
        int outLen = -1;
        EXPECT_EQ(c.result, Symm(m_sm, c.fn, key.data(), iv.data(), src.data(), static_cast<int>(c.len), out.data(), outLen,
                                   c.enc))
            << c.what;
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged, V4LOG_ERROR)) << c.what;
        }
        if (c.result != 0) continue;
        ASSERT_EQ(static_cast<int>(c.len), outLen) << c.what;
        const Bytes& want = c.enc ? cipher : plain;
        EXPECT_EQ(Bytes(want.begin(), want.begin() + outLen), Bytes(out.begin(), out.begin() + outLen)) << c.what;
    }
}

TEST_F(SmCryptoProviderTest, WithoutSoftSm4TheKeyIsTheDevicesSessionKeyHandle)
{
    // This pointer is used again for the session key after ResetEngine below, so the test relies
    // on the reset keeping the same ENGINE object.
    ENGINE* engine = CEngineTcUtility::Instance()->GetEngine();
    ASSERT_NE(nullptr, engine);
    // A device with the multi-packet entries takes the place of the plain one.
    skftest::InstallLibrary(QG_SOFTSKF_MULTI_PATH, "libsoftskf_multi.so");
    skftest::CSoftDevice multi(std::string(skftest::kLibDir) + "libsoftskf_multi.so");
    ASSERT_NE(nullptr, multi.m_handle);
    multi.Reset();
    skftest::CSoftDevice* plainDevice = s_dev;
    s_dev = &multi;  // the fixture's container helpers work on s_dev
    AddBareContainer("KEY-M", "APP", "CONT", kPin, 5);
    SetContainerKey("KEY-M", "APP", "CONT", 1, *s_sign);
    SetContainerKey("KEY-M", "APP", "CONT", 0, *s_enc);
    // Put back at once, before an assertion can leave the test: multi is a local object and s_dev
    // outlives it.
    s_dev = plainDevice;
    // Works as a guard, so a failed ASSERT also brings the plain device back. Declared after
    // multi, it is destroyed first, and the engine leaves the second library while that device
    // object still exists. The library setting is changed before ResetEngine, just as on the way
    // in.
    struct CBackToThePlainDevice {
        ~CBackToThePlainDevice()
        {
            CEngineTcUtility::Instance()->Logout();
            skftest::SetSkfSettings("libsoftskf.so");
            CEngineTcUtility::Instance()->ResetEngine();
        }
    } restore;
    skftest::SetSkfSettings("libsoftskf_multi.so");
    ASSERT_EQ(0, CEngineTcUtility::Instance()->ResetEngine());
    ASSERT_EQ(0, m_sm->Login(const_cast<char*>(kPin), 8));

    Bytes sessionKey = Pattern(16, 5);
    key_to_skfsessionkey_st s;
    memset(&s, 0, sizeof(s));
    s.pkey = sessionKey.data();
    s.nkey_len = 16;
    s.sessionKey.bFlag = 1;
    ASSERT_EQ(1, ENGINE_ctrl(engine, TSE_KEY_TO_SKFSESSIONKEY, 0, &s, nullptr));
    // The handle fills the first sizeof(HANDLE) bytes and zeros the rest. The full 16 bytes are
    // needed because the end of the test uses the same buffer as an ordinary SM4 key.
    Bytes handleKey(16, 0);
    memcpy(handleKey.data(), &s.sessionKey.hSessionKey, sizeof(HANDLE));
    // Counted after the session key was made, so whatever that step called on the device is not
    // charged to the SM4 calls.
    int imports = multi.CallCount("SKF_SetSymmKey") + multi.CallCount("SKF_ImportSessionKey");
    int inits = multi.CallCount("SKF_EncryptInit") + multi.CallCount("SKF_DecryptInit");

    // Three packets, each with its own IV, in one call: the records are the
    // input, 16 bytes of length per record.
    const size_t sizes[] = {16, 48, 32};
    // The records will hold raw pointers into these buffers, so the inner vectors must keep their
    // size once fill has run. Three different lengths, all whole blocks, make a mix-up between
    // records visible.
    std::vector<Bytes> plain, sealed, opened;
    std::vector<CIPHERDATABLOB_EX> records(3);
    for (size_t i = 0; i < 3; ++i) {
        plain.push_back(Pattern(sizes[i], static_cast<int>(i) + 40));
        sealed.emplace_back(sizes[i]);
        opened.emplace_back(sizes[i]);
    }
    // Rebuilds the records from zero for each direction. The IV seeds 90, 91 and 92 are the same
    // both times, so each packet is decrypted with the IV it was encrypted with; outDataLen goes
    // in as the room available.
    auto fill = [&](std::vector<Bytes>& in, std::vector<Bytes>& out) {
        for (size_t i = 0; i < 3; ++i) {
            memset(&records[i], 0, sizeof(records[i]));
            Bytes iv = Pattern(16, static_cast<int>(i) + 90);
            memcpy(records[i].iv, iv.data(), 16);
            records[i].ivLen = 16;
            records[i].inDataLen = static_cast<ULONG>(sizes[i]);
            records[i].pInData = in[i].data();
            records[i].outDataLen = static_cast<ULONG>(sizes[i]);
            records[i].pOutData = out[i].data();
        }
    };
    // With records, this IV and the unused buffer play no part in the expected results: the IVs
    // come from the records and the output goes to pOutData. The iv matters only in the software
    // pass at the end.
    Bytes iv = Pattern(16, 9), unused(16 * 3);
    int outLen = 0;
    SetSoftSm4(false);
    fill(plain, sealed);
    // The length is 3 * 16 = 48 for three records, although the packets behind them hold 16 + 48 +
    // 32 = 96 bytes.
    EXPECT_EQ(0, m_sm->SM4(handleKey.data(), iv.data(), reinterpret_cast<unsigned char*>(records.data()), 16 * 3,
                           unused.data(), outLen, 1));
    fill(sealed, opened);
    EXPECT_EQ(0, m_sm->SM4Org(handleKey.data(), iv.data(), reinterpret_cast<unsigned char*>(records.data()), 16 * 3,
                              unused.data(), outLen, 0));
    // One device call for three packets shows that they went down together and not one by one.
    EXPECT_EQ(1, multi.CallCount("SKF_EncryptUpdateMultiEx"));
    EXPECT_EQ(1, multi.CallCount("SKF_DecryptUpdateMultiEx"));
    // The handle was used as it is: no key import, no device cipher set-up.
    EXPECT_EQ(imports, multi.CallCount("SKF_SetSymmKey") + multi.CallCount("SKF_ImportSessionKey"));
    EXPECT_EQ(inits, multi.CallCount("SKF_EncryptInit") + multi.CallCount("SKF_DecryptInit"));
    for (size_t i = 0; i < 3; ++i) {
        // Checked with the key bytes themselves, which shows that the handle stood for sessionKey.
        EXPECT_EQ(OpenSslSm4Cbc(sessionKey, Pattern(16, static_cast<int>(i) + 90), plain[i], 1), sealed[i]) << i;
        EXPECT_EQ(plain[i], opened[i]) << i;
    }

    // Soft SM4 makes the same bytes an ordinary key, in software.
    SetSoftSm4(true);
    Bytes data = Pattern(64, 1), out(64);
    ASSERT_EQ(0, m_sm->SM4(handleKey.data(), iv.data(), data.data(), 64, out.data(), outLen, 1));
    EXPECT_EQ(OpenSslSm4Cbc(handleKey, iv, data, 1), out);
    // Still one: the software pass did not reach the device's multi-packet entry.
    EXPECT_EQ(1, multi.CallCount("SKF_EncryptUpdateMultiEx"));

    // The handle was made on the second device, so it is freed before restore moves the engine
    // back.
    EXPECT_EQ(1, ENGINE_ctrl(engine, TSE_FREE_SKFSESSIONKEY, 0, &s.sessionKey, nullptr));
}

TEST_F(SmCryptoProviderTest, Sm3AndHmacSm3MatchOpenSsl)
{
    // The lengths cover an empty message and keys below, equal to and above SM3's 64-byte block;
    // HMAC first hashes a key longer than the block, here the one of 100 bytes.
    struct Case {
        size_t keyLen;
        size_t dataLen;
    } cases[] = {{1, 0}, {16, 3}, {64, 1000}, {100, 55}};
    for (const auto& c : cases) {
        Bytes key = Pattern(c.keyLen, 13), data = Pattern(c.dataLen, 17);
        unsigned char want[EVP_MAX_MD_SIZE], got[EVP_MAX_MD_SIZE];
        unsigned wantLen = 0, gotLen = 0;
        ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), want, &wantLen, EVP_sm3(), nullptr));
        EXPECT_EQ(0, m_sm->SM3(nullptr, 0, data.data(), static_cast<unsigned>(data.size()), got, &gotLen));
        EXPECT_EQ(Bytes(want, want + wantLen), Bytes(got, got + gotLen)) << "SM3 of " << c.dataLen;

        size_t macLen = 0;
        ASSERT_NE(nullptr, EVP_Q_mac(nullptr, "HMAC", nullptr, "SM3", nullptr, key.data(), key.size(), data.data(),
                                     data.size(), want, sizeof(want), &macLen));
        gotLen = 0;
        EXPECT_EQ(0, m_sm->HmacSM3(key.data(), key.size(), data.data(), data.size(), got, &gotLen));
        EXPECT_EQ(Bytes(want, want + macLen), Bytes(got, got + gotLen)) << "HMAC key " << c.keyLen;
    }
    qg_testing::CLogCapture log;
    unsigned char mac[64];
    unsigned macLen = 0;
    // With a null first argument the HMAC cannot be initialised, and the answer is 1 with a logged
    // error.
    EXPECT_EQ(1, m_sm->Hmac(nullptr, mac, 16, mac, 16, mac, &macLen));
    EXPECT_TRUE(log.Contains("HMAC_Init_ex failed!", V4LOG_ERROR));
}

// Contexts kept across packets: keyed once, each pass with its own IV gives
// what a fresh OpenSSL context gives; a change of direction keys again;
// the HMAC context starts every message afresh.
TEST_F(SmCryptoProviderTest, KeptContextsMatchOpenSslPacketAfterPacket)
{
    Bytes key = Pattern(16, 21);
    CSmCipherContext cipher;
    // ivSeed sets the IV and, with 30 added, the data. The order of the rows matters, as they
    // share one context: the 20-byte pass leaves 4 bytes over, and the 32-byte pass after it must
    // not be affected by them.
    struct Pass {
        const char* what;
        int enc;
        size_t len;
        int ivSeed;
        int result;
    } passes[] = {
        {"first packet", 1, 64, 1, 0},
        {"new IV, same key", 1, 1408, 2, 0},
        {"empty", 1, 0, 3, 0},
        {"not whole blocks", 1, 20, 4, 4},
        {"after a failure", 1, 32, 5, 0},
        {"turned to decrypt", 0, 48, 6, 0},
        {"back to encrypt", 1, 16, 7, 0},
    };
    for (const Pass& p : passes) {
        SCOPED_TRACE(p.what);
        // The decrypting pass gets pattern bytes too, not real ciphertext. Without padding any
        // whole blocks can be decrypted, and OpenSSL gives the bytes to compare with.
        Bytes iv = Pattern(16, p.ivSeed), in = Pattern(p.len, p.ivSeed + 30), out(p.len + 16, 0xEE);
        // Called before every packet with the same key, as a caller that keeps its context would
        // do; only the direction changes between passes.
        ASSERT_EQ(0, m_sm->SM4Keyed(cipher, key.data(), p.enc));
        // The empty pass has to set this to 0, since -1 would become a huge size in the resize
        // below.
        int outLen = -1;
        EXPECT_EQ(p.result, cipher.Run(iv.data(), in.data(), static_cast<int>(p.len), out.data(), outLen));
        if (p.result != 0) continue;
        out.resize(static_cast<size_t>(outLen));
        EXPECT_EQ(OpenSslSm4Cbc(key, iv, in, p.enc), out);
    }
    CSmCipherContext unknown, unkeyed;
    EXPECT_EQ(-1, m_sm->SM4KvqKeyed(unknown, key.data(), 1));
    Bytes block(16), out(32);
    int outLen = 0;
    // A context that was never keyed refuses with -1 instead of producing output.
    EXPECT_EQ(-1, unkeyed.Run(block.data(), block.data(), 16, out.data(), outLen));

    CSmHmacContext mac;
    Bytes macKey = Pattern(32, 5);
    // Keyed once, outside the loop, so each Mac call below has to start from the key again without
    // help from the caller.
    ASSERT_EQ(0, m_sm->HmacSM3Keyed(mac, macKey.data(), macKey.size()));
    const size_t macLens[] = {0, 1, 100, 1424};
    for (size_t len : macLens) {
        Bytes data = Pattern(len, static_cast<int>(len));
        unsigned char want[EVP_MAX_MD_SIZE], got[EVP_MAX_MD_SIZE];
        size_t wantLen = 0;
        unsigned gotLen = 0;
        ASSERT_NE(nullptr, EVP_Q_mac(nullptr, "HMAC", nullptr, "SM3", nullptr, macKey.data(), macKey.size(),
                                     data.data(), data.size(), want, sizeof(want), &wantLen));
        EXPECT_EQ(0, mac.Mac(data.data(), data.size(), got, &gotLen));
        EXPECT_EQ(Bytes(want, want + wantLen), Bytes(got, got + gotLen)) << len;
    }
    CSmHmacContext unkeyedMac;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestLen = 0;
    // The unkeyed HMAC context answers 1, where the cipher context answers -1.
    EXPECT_EQ(1, unkeyedMac.Mac(block.data(), 16, digest, &digestLen));
}

TEST_F(SmCryptoProviderTest, Sm2WithTheDeviceKeys)
{
    Bytes digest = Pattern(32, 21);
    unsigned char sig[128];
    int sigLen = sizeof(sig);
    // No signature before the login (the key is not handed out, or the
    // device refuses it).
    EXPECT_NE(0, m_sm->SM2Sign(digest.data(), 32, sig, sigLen));
    ASSERT_EQ(0, m_sm->Login(const_cast<char*>(kPin), 8));

    // sigLen carries the room in and the signature's length out, so it is set again after the
    // refused call.
    sigLen = sizeof(sig);
    ASSERT_EQ(0, m_sm->SM2Sign(digest.data(), 32, sig, sigLen));
    // s_sign is the key that was put in the container, so a match shows that the device signed
    // with it. The 32 bytes go in as a finished digest on both sides, with no hashing in between.
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(s_sign->m_key, nullptr);
    ASSERT_EQ(1, EVP_PKEY_verify_init(vctx));
    EXPECT_EQ(1, EVP_PKEY_verify(vctx, sig, static_cast<size_t>(sigLen), digest.data(), 32));
    EVP_PKEY_CTX_free(vctx);
    EXPECT_EQ(0, m_sm->SM2Verify(digest.data(), 32, sig, sigLen));

    // A signature OpenSSL makes with the device's key verifies; a changed one does not.
    unsigned char theirs[128];
    size_t theirsLen = sizeof(theirs);
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(s_sign->m_key, nullptr);
    ASSERT_EQ(1, EVP_PKEY_sign_init(sctx));
    ASSERT_EQ(1, EVP_PKEY_sign(sctx, theirs, &theirsLen, digest.data(), 32));
    EVP_PKEY_CTX_free(sctx);
    EXPECT_EQ(0, m_sm->SM2Verify(digest.data(), 32, theirs, static_cast<int>(theirsLen)));
    // Only the digest changes. The signature stays well formed, so -3 is the answer to a mismatch
    // and not to unreadable input.
    digest[0] ^= 1;
    EXPECT_EQ(-3, m_sm->SM2Verify(digest.data(), 32, theirs, static_cast<int>(theirsLen)));

    // Encryption to the device's encryption key: OpenSSL opens it with that
    // key, and the device opens it again.
    Bytes plain = Pattern(45, 2);
    Bytes sealed(512);
    int sealedLen = static_cast<int>(sealed.size());
    ASSERT_EQ(0, m_sm->SM2Enc(plain.data(), 45, sealed.data(), sealedLen, 1));
    // x, y and C3 of 32 bytes each and the 4-byte length make 100 bytes in front of the 45 of C2.
    ASSERT_EQ(45 + 100, sealedLen);
    Bytes der = RecordToDer(Bytes(sealed.begin(), sealed.begin() + sealedLen));
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(s_enc->m_key, nullptr);
    Bytes opened(512);
    size_t openedLen = opened.size();
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(dctx));
    ASSERT_EQ(1, EVP_PKEY_decrypt(dctx, opened.data(), &openedLen, der.data(), der.size()));
    EVP_PKEY_CTX_free(dctx);
    EXPECT_EQ(plain, Bytes(opened.begin(), opened.begin() + static_cast<long>(openedLen)));
    int backLen = static_cast<int>(opened.size());
    // The last argument picks the direction, 1 to encrypt and 0 to decrypt; the device takes its
    // own record form here, not the DER made for OpenSSL.
    ASSERT_EQ(0, m_sm->SM2Enc(sealed.data(), sealedLen, opened.data(), backLen, 0));
    EXPECT_EQ(plain, Bytes(opened.begin(), opened.begin() + backLen));

    // Too little room is a failed operation, never an overrun.
    int room = 10;
    EXPECT_EQ(-3, m_sm->SM2Enc(plain.data(), 45, sealed.data(), room, 1));
    // The record would need 145 bytes. On failure the caller's length stays as it was passed in.
    EXPECT_EQ(10, room);
}

TEST_F(SmCryptoProviderTest, LoginAnswers)
{
    // The rows run in order on one device. The successful login comes last because it lasts until
    // TearDown, and a refused row after it would still find IsLogined true.
    struct Case {
        const char* pin;
        const char* inject;
        int result;
        const char* logged;
    } cases[] = {
        {"wrong-pin", nullptr, 100, "KEY password error, EXIT"},
        {kPin, "SKF_VerifyPIN", -2, "please insert KEY ......"},  // locked
        {kPin, nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        qg_testing::CLogCapture log;
        // The last row uses the same PIN and must succeed, so the injected error may not last
        // beyond this row.
        if (c.inject) s_dev->InjectError(c.inject, SAR_PIN_LOCKED, 1);
        EXPECT_EQ(c.result, m_sm->Login(const_cast<char*>(c.pin), static_cast<int>(strlen(c.pin)))) << c.pin;
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged, V4LOG_ERROR)) << c.pin;
        }
        // The utility's view and the device's own state must agree after each answer, refusals
        // included.
        EXPECT_EQ(c.result == 0, CEngineTcUtility::Instance()->IsLogined()) << c.pin;
        EXPECT_EQ(c.result == 0 ? 1 : 0, s_dev->IsLoggedIn("KEY-1", "APP", 1)) << c.pin;
    }
}

TEST_F(SmCryptoProviderTest, EngineLoadingAndEngineCheck)
{
    // A second load does not touch the engine.
    qg_testing::CLogCapture log;
    // Compared after the second load to show that it opened no new connection to the device.
    int connects = s_dev->CallCount("SKF_ConnectDev");
    EXPECT_EQ(0, m_sm->LoadEngine());
    EXPECT_TRUE(log.Contains("LoadEngine(), mInit == 1", V4LOG_INFO));
    EXPECT_EQ(connects, s_dev->CallCount("SKF_ConnectDev"));

    // A provider that has not loaded yet, with no engine selected.
    SmCryptoProvider fresh;
    // The selection is shared with the other tests, so it is kept and put back; only EXPECTs stand
    // in between, so a failed check cannot skip that.
    auto selected = CEngineManagement::Instance()->GetEngineInfo();
    CEngineManagement::Instance()->SetEngineInfo(nullptr);
    EXPECT_EQ(V4_E_ENGINE_PARAM, fresh.LoadEngine());
    EXPECT_TRUE(log.Contains("first load engine:Load Engine failed!", V4LOG_ERROR));
    EXPECT_FALSE(fresh.Loaded());
    CEngineManagement::Instance()->SetEngineInfo(selected);
    EXPECT_EQ(0, fresh.LoadEngine());  // the engine the utility holds
    EXPECT_TRUE(fresh.Loaded());

    _st_qg_engne_info info = skftest::Sm2EngineInfo();
    struct Case {
        const char* sym;
        int result;
    } cases[] = {{"1.2.156.10197.1.104", 0}, {"1.2.156.10197.1.401", 0}, {"2.16.840.1.101.3.4.1.42", 1}, {"", 1}};
    for (const auto& c : cases) {
        snprintf(info.szSym, sizeof(info.szSym), "%s", c.sym);
        // Needed for each row: with the empty szSym the expected text is only the beginning of the
        // message, which a line left from the row before would also contain.
        log.Clear();
        EXPECT_EQ(c.result, m_sm->CheckCurEngine(&info)) << c.sym;
        EXPECT_EQ(c.result != 0, log.Contains(std::string("IPSec该加密算法不支持[Sym]：") + c.sym)) << c.sym;
    }
    EXPECT_EQ(1, m_sm->CheckCurEngine(nullptr));
    EXPECT_TRUE(log.Contains("IPSec获取加密引擎信息失败！请检查相关引擎配置文件。", V4LOG_ERROR));
}

TEST_F(SmCryptoProviderTest, AlgorithmsNamedButNotOfferedAnswerMinusOne)
{
    // One buffer can serve as key, input and output because these calls are expected to refuse
    // before processing anything; AES is even given null pointers.
    unsigned char buf[64] = {0};
    qg_testing::CLogCapture log;
    int results[] = {m_sm->DES(buf, 16, buf, buf, buf, 1), m_sm->DES3(buf, 16, buf, buf, buf, 0),
                     m_sm->AES(nullptr, 0, nullptr, nullptr, nullptr, 1), m_sm->MD5(buf, 16, buf, 16, buf),
                     m_sm->SHA1(buf, 16, buf, 16, buf)};
    for (int r : results) EXPECT_EQ(-1, r);
    for (const char* line : {"DES() not impl!", "DES3() not impl!", "AES() not impl!", "MD5() not impl!",
                             "SHA1() not impl!"})
        EXPECT_TRUE(log.Contains(line, V4LOG_ERROR)) << line;
}

}  // namespace
