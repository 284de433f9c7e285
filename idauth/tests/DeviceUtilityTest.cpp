// The device utility's interface functions no operation of the library
// calls: the engine list reader, the device's certificate export, the key
// forms of a PEM certificate and the SM4 key unwrapping, against the
// software key behind the SM2 engine and the openssl command.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "DeviceFixture.h"
#include "IdServer.h"
#include "TFKeyTcUtility.h"
#include "TvnCryptoUtility.h"

namespace idtest {
namespace {

// Engine1 has no EngineId line, and the lookup test counts on it: asking SoftKey for EngineId runs
// on into Engine2 and yields usbkey.
const char* const kList =
    "EngineNumbers = 2\r\n"
    "[Engine1]\r\n"
    "EngineShowName=\tSoftKey ; the software key\r\n"
    "EngineFile=libsoft.so\r\n"
    "[Engine2]\r\n"
    "EngineShowName=UsbKey\r\n"
    "EngineFile=libusb.so # shipped\r\n"
    "EngineId=usbkey\r\n";

// GetString takes the text after the equals sign, skips the blanks before the value and ends it at
// the next blank, line end or end of text, so trailing words such as next are left out.
TEST(EngineList, GetStringReadsTheValueOfItsLine)
{
    // A line break ahead of the equals sign gives -1, so the following line's value is not taken
    // for this one. Text with neither of the two gives 0 and an empty value, the same answer as an
    // entry with nothing behind its equals sign.
    struct {
        const char* text;
        int rc;
        const char* value;
    } cases[] = {
        {"EngineFile=libsoft.so\n", 0, "libsoft.so"},
        {"EngineFile = \t lib.so next\n", 0, "lib.so"},
        {"EngineFile=lib.so", 0, "lib.so"},
        {"EngineFile=\nEngineId=x", 0, ""},
        {"EngineFile=  \r\n", 0, ""},
        {"no marker at all", 0, ""},
        {"EngineFile\nEngineId=x", -1, ""},
        {"EngineFile\rEngineId=x", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char out[64];
        memset(out, 'z', sizeof(out));
        EXPECT_EQ(c.rc, CKeyCertTcUtility::GetString(c.text, out, sizeof(out)));
        EXPECT_STREQ(c.value, out);
    }
    // A value longer than the room for it is refused, never cut.
    char small[4];
    // The room counts the terminating NUL: abcd needs 5 bytes and is refused with 4, while abc
    // needs exactly 4 and fits.
    EXPECT_EQ(-2, CKeyCertTcUtility::GetString("k=abcd\n", small, sizeof(small)));
    EXPECT_STREQ("", small);
    EXPECT_EQ(0, CKeyCertTcUtility::GetString("k=abc\n", small, sizeof(small)));
    EXPECT_STREQ("abc", small);
}

// Just the text behind the marker is blanked; the # or ; itself stays, and so do CR and LF. The
// five characters of " note" become five spaces, so the text keeps its length and its lines.
TEST(EngineList, IgnoreCommentsBlanksToTheLineEnd)
{
    std::string text = "a=1 # note\r\nb=2;x\n#all\nc=3";
    CKeyCertTcUtility::IgnoreComments(&text[0]);
    EXPECT_EQ("a=1 #     \r\nb=2; \n#   \nc=3", text);
}

// A section is chosen by its EngineShowName, compared without regard to case, and the key is then
// searched from there on. EngineNumbers bounds how many sections are looked through.
TEST(EngineList, GetItemValueFindsTheKeyOfTheNamedSection)
{
    std::string text = kList;
    CKeyCertTcUtility::IgnoreComments(&text[0]);
    // The codes tell how far the search got: -1 without EngineNumbers, -4 when a counted section
    // is absent (three announced, one there), -5 when a section has no show name, -7 when no
    // counted section bears the wanted name, -6 when the key is not found after it. A count of 0
    // gives -7 even though the name is in the text.
    struct {
        const char* text;  // null: kList without its comments
        const char* key;
        const char* showName;
        int rc;
        const char* value;
    } cases[] = {
        {nullptr, "EngineFile", "softkey", 0, "libsoft.so"},
        {nullptr, "EngineFile", "USBKEY", 0, "libusb.so"},
        {nullptr, "EngineId", "UsbKey", 0, "usbkey"},
        {nullptr, "EngineId", "SoftKey", 0, "usbkey"},  // the first key after the section's header
        {nullptr, "EngineType", "UsbKey", -6, ""},
        {nullptr, "EngineFile", "Other", -7, ""},
        {"Engine1\nEngineShowName=a\n", "EngineFile", "a", -1, ""},
        {"EngineNumbers=3\nEngine1\nEngineShowName=a\n", "EngineFile", "b", -4, ""},
        {"EngineNumbers=1\nEngine1\nEngineFile=x\n", "EngineFile", "a", -5, ""},
        {"EngineNumbers=0\nEngine1\nEngineShowName=a\n", "EngineShowName", "a", -7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.showName);
        char out[64] = "";
        EXPECT_EQ(c.rc, CKeyCertTcUtility::GetItemValue(out, c.text ? c.text : text.c_str(), c.key, c.showName,
                                                        sizeof(out)));
        if (c.rc == 0) {
            EXPECT_STREQ(c.value, out);
        }
    }
}

// A self-signed SM2 certificate and its key from the openssl command.
struct SOpensslPair {
    std::string certPem;
    // 91 bytes of DER: a header of 27 bytes, the last being the 04 mark of an uncompressed point,
    // then X and Y of 32 bytes each. The tests cut at 27 to get the bare device form.
    std::string spkiDer;
};

// Each command needs the file the one before it wrote, and the chain stops at the first failure. A
// function that returns a value cannot use ASSERT, so failure reaches the tests as an empty
// certPem.
SOpensslPair MakeOpensslPair()
{
    SOpensslPair p;
    const std::string key = TempPath("util-sm2.key");
    const std::string cert = TempPath("util-sm2.pem");
    if (RunCommand("openssl genpkey -algorithm SM2 -out " + key + " 2>/dev/null") != 0 ||
        RunCommand("openssl req -new -x509 -key " + key + " -subj /CN=util -days 2 -sm3 -out " + cert +
                   " 2>/dev/null") != 0 ||
        RunCommand("openssl x509 -in " + cert + " -noout -pubkey | openssl pkey -pubin -outform DER", &p.spkiDer) != 0) {
        return p;
    }
    p.certPem = ReadFile(cert);
    return p;
}

TEST(KeyForms, PemCertificateToTheDeviceForm)
{
    const SOpensslPair pair = MakeOpensslPair();
    ASSERT_FALSE(pair.certPem.empty());
    ASSERT_EQ(91u, pair.spkiDer.size());
    char out[64];
    int outLen = 0;
    ASSERT_EQ(0, SK_GetPubKey(out, &outLen, &std::string(pair.certPem)[0], static_cast<int>(pair.certPem.size())));
    EXPECT_EQ(64, outLen);
    EXPECT_EQ(pair.spkiDer.substr(27), std::string(out, 64));

    // The same form through the EVP key, and the refusals of both forms.
    BIO* bio = BIO_new_mem_buf(pair.certPem.data(), static_cast<int>(pair.certPem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, x);
    EVP_PKEY* key = X509_get_pubkey(x);
    unsigned char form[64];
    unsigned formLen = 0;
    EXPECT_EQ(1, UAS_PubKey_eay2ref(key, form, &formLen));
    EXPECT_EQ(64u, formLen);
    EXPECT_EQ(pair.spkiDer.substr(27), std::string(reinterpret_cast<char*>(form), 64));
    EXPECT_EQ(-1, UAS_PubKey_eay2ref(nullptr, form, &formLen));
    // The bit count is read as a size_t from the variable arguments, so the cast is needed; a
    // plain int would have the wrong type there.
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    ASSERT_NE(nullptr, rsa);
    EXPECT_EQ(-13, UAS_PubKey_eay2ref(rsa, form, &formLen));
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(key);
    X509_free(x);

    // The empty row is handed over as a null pointer with length 0. The last row is half a
    // certificate, so its END line is missing.
    struct {
        std::string pem;
    } refused[] = {{""}, {"not a certificate"}, {pair.certPem.substr(0, pair.certPem.size() / 2)}};
    for (auto& r : refused) {
        outLen = 0;
        EXPECT_EQ(-1, SK_GetPubKey(out, &outLen, r.pem.empty() ? nullptr : &r.pem[0], static_cast<int>(r.pem.size())))
            << r.pem;
    }
}

// The device form back to a key on the SM2 curve; numbers are written
// right-aligned in their room.
TEST(KeyForms, DeviceFormToAKeyAndNumbersIntoTheirRoom)
{
    const SOpensslPair pair = MakeOpensslPair();
    // The length has to be checked before substr(27), which throws when the string is shorter than
    // that.
    ASSERT_EQ(91u, pair.spkiDer.size());
    const std::string form = pair.spkiDer.substr(27);
    EVP_PKEY* key = EVP_PKEY_new();
    ASSERT_EQ(1, PubKey_ref2eay(form.data(), 64, &key));
    unsigned char* der = nullptr;
    const int derLen = i2d_PUBKEY(key, &der);
    EXPECT_EQ(pair.spkiDer, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(derLen > 0 ? derLen : 0)))
        << "the same key as openssl's";
    OPENSSL_free(der);
    EVP_PKEY_free(key);

    const std::string offCurve(64, '\x01');
    // The length is judged strictly, 63 and 65 both giving -30. The point of 01 bytes has the
    // right length and is refused because it does not satisfy the curve equation.
    const struct {
        const char* name;
        const char* pub;
        int len;
        bool withKey;
        int rc;
    } refused[] = {
        {"65 bytes", form.data(), 65, true, -30},
        {"63 bytes", form.data(), 63, true, -30},
        {"no point", nullptr, 64, true, -1},
        {"no key object", form.data(), 64, false, -2},
        {"not on the curve", offCurve.data(), 64, true, -15},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EVP_PKEY* k = r.withKey ? EVP_PKEY_new() : nullptr;
        EXPECT_EQ(r.rc, PubKey_ref2eay(r.pub, r.len, &k));
        EVP_PKEY_free(k);
    }

    // The number 0506 in a room of 4 becomes 00 00 05 06. A zero BIGNUM has no significant bytes
    // and is refused with 0, as is a number longer than the room.
    const struct {
        const char* name;
        std::string number;  // big-endian bytes
        int room;
        int rc;
        std::string out;
    } numbers[] = {
        {"short number right-aligned", std::string("\x05\x06", 2), 4, 1, std::string("\0\0\x05\x06", 4)},
        {"exact fit", std::string(32, '\x7f'), 32, 1, std::string(32, '\x7f')},
        {"one byte too long", std::string(33, '\x7f'), 32, 0, ""},
        {"zero", std::string(1, '\0'), 32, 0, ""},
    };
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.name);
        BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.number.data()),
                               static_cast<int>(n.number.size()), nullptr);
        ASSERT_NE(nullptr, bn);
        // The buffer must be larger than the biggest room, 32, because out[n.room] is read below.
        unsigned char out[40];
        memset(out, 0xee, sizeof(out));
        EXPECT_EQ(n.rc, Tvn_ref_bn2bin(bn, out, n.room));
        if (n.rc == 1) {
            EXPECT_EQ(n.out, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n.room)));
            EXPECT_EQ(0xee, out[n.room]) << "nothing past the room";
        }
        BN_free(bn);
    }
}

// SK_DecryptPriKey returns the plaintext length with the padding taken off, so it is compared with
// size directly.
TEST(KeyForms, DecryptPriKeyIsSm4EcbWithPadding)
{
    const unsigned char key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    char keyHex[33];
    for (int i = 0; i < 16; ++i) snprintf(keyHex + 2 * i, 3, "%02x", key[i]);
    for (size_t size : {0u, 1u, 16u, 31u, 64u}) {
        SCOPED_TRACE(size);
        std::string plain(size, '\0');
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7 + 1);
        std::string cipher;
        ASSERT_EQ(0, RunCommand("openssl enc -sm4-ecb -K " + std::string(keyHex) + " -in " +
                                    WriteTemp("util-sm4in", plain),
                                &cipher));
        // Padding adds 1 to 16 bytes, a full block when the text already ends on one: 0 becomes
        // 16, 16 and 31 become 32, 64 becomes 80.
        ASSERT_EQ((size / 16 + 1) * 16, cipher.size());
        std::string out(cipher.size(), '\0');
        ASSERT_EQ(static_cast<int>(size),
                  SK_DecryptPriKey(&cipher[0], static_cast<int>(cipher.size()), reinterpret_cast<char*>(
                                       const_cast<unsigned char*>(key)), &out[0]));
        EXPECT_EQ(plain, out.substr(0, size));
    }
    // Not a whole block, or a padding that does not check out.
    char junk[32];
    memset(junk, 0x5a, sizeof(junk));
    char out[48];
    EXPECT_EQ(-1, SK_DecryptPriKey(junk, 15, reinterpret_cast<char*>(const_cast<unsigned char*>(key)), out));
    EXPECT_EQ(-1, SK_DecryptPriKey(junk, 32, reinterpret_cast<char*>(const_cast<unsigned char*>(key)), out));
}

using DeviceUtilityTest = CIdDeviceTest;

// The signing certificate the device yields, without any login; nothing is
// cached.
TEST_F(DeviceUtilityTest, DevProduceAsksTheDeviceForTheSigningCertificate)
{
    CKeyCertTcUtility* device = CTvnCryptoUtility::Instance()->Device();
    ASSERT_NE(nullptr, device);
    // The cache has to be emptied first; a key left there by earlier use could answer the last
    // check without a certificate.
    device->CleanPubKeyCache();
    EXPECT_EQ(0, device->DevProduce(1, nullptr, nullptr, nullptr));
    // Nothing was cached: the public key still needs a certificate.
    unsigned char spki[128];
    int spkiLen = sizeof(spki);
    // No certificate is passed, so a key could come from the cache alone; -1 shows that DevProduce
    // put none there.
    EXPECT_EQ(-1, device->GetPublicKey(1, spki, &spkiLen, nullptr, 0));
}

}  // namespace
}  // namespace idtest
