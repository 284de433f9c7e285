// The data-file signature check against signatures that openssl pkeyutl
// makes over the raw MD5 from md5sum, and the hexadecimal converters.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include "GuiTestSupport.h"
#include "LicCertSign.h"
#include "LicSignVerify.h"

namespace {

// Each test gets a new RSA key pair in its own temporary directory. SetUp gives the public half to
// the verifier through the settings file and the private half to LicCertSign by its path, so both
// sides work with the same pair.
class LicSignTest : public ::testing::Test {
protected:
    LicSignTest() : m_settings(m_dir.path()) {}
    void SetUp() override
    {
        m_key = m_dir.path() + QStringLiteral("/sign.pem");
        // Starts as a failure, so that the assertion below also fails if no exit code is stored.
        int code = -1;
        guitest::Run(QStringLiteral("openssl"),
                     {QStringLiteral("genrsa"), QStringLiteral("-out"), m_key, QStringLiteral("1024")}, QByteArray(),
                     &code);
        ASSERT_EQ(0, code);
        QByteArray modulus = guitest::Run(QStringLiteral("openssl"),
                                          {QStringLiteral("rsa"), QStringLiteral("-in"), m_key,
                                           QStringLiteral("-noout"), QStringLiteral("-modulus")})
                                 .trimmed();
        ASSERT_TRUE(modulus.startsWith("Modulus="));
        // The tool prints "Modulus=" and then the number in hexadecimal, so mid(8) drops the eight
        // characters of the prefix. The exponent 010001 is hexadecimal for 65537, the one genrsa
        // uses by default.
        m_settings.Write(QStringLiteral("sign_modulus=%1\nsign_exponent=010001\n")
                             .arg(QString::fromLatin1(modulus.mid(8))));
        LicCertSignUseKey(m_key);
    }
    // md5sum of the file: 32 lower-case hex characters.
    QByteArray Md5sum(const QByteArray& data)
    {
        const QString path = m_dir.path() + QStringLiteral("/data.bin");
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(data);
        // Closing writes out the buffered bytes; md5sum is another process and would otherwise
        // read a short file.
        file.close();
        return guitest::Run(QStringLiteral("md5sum"), {path}).left(32);
    }
    // openssl pkeyutl's PKCS#1 type-1 signature over the raw digest bytes.
    QByteArray PkeyutlSign(const QByteArray& digestHex)
    {
        // With no digest option, pkeyutl pads the 16 raw bytes as they are, without a DigestInfo
        // around them. LicCertSign sets no digest either, which is why the two signatures can be
        // compared byte for byte.
        return guitest::Run(QStringLiteral("openssl"),
                            {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-inkey"), m_key,
                             QStringLiteral("-pkeyopt"), QStringLiteral("rsa_padding_mode:pkcs1")},
                            QByteArray::fromHex(digestHex))
            .toHex();
    }
    static int Verify(const QByteArray& digest, const QByteArray& sig)
    {
        return LicCertVerify(digest.constData(), digest.size(), sig.constData(), sig.size());
    }

    // Declared before m_settings, whose constructor takes this directory's path: members are built
    // in the order of their declaration.
    QTemporaryDir m_dir;
    guitest::CSettingsFile m_settings;
    QString m_key;
};

TEST_F(LicSignTest, OpensslSignaturesVerifyAndChangesDoNot)
{
    const QByteArray data("{\"config\": \"downloaded text\", \"n\": 1}");
    QByteArray digest = Md5sum(data);
    // Two independent MD5 results must agree first, so that a later mismatch points at the
    // signature check and not at the digest.
    ASSERT_EQ(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex(), digest);
    QByteArray sig = PkeyutlSign(digest);
    ASSERT_EQ(256, sig.size());

    QByteArray flippedData = data;
    flippedData[3] = static_cast<char>(flippedData[3] ^ 0x01);
    QByteArray flippedSig = sig;
    // Another hexadecimal digit takes the place of the old one, so the length and the alphabet
    // stay valid and only the value is wrong.
    flippedSig[100] = flippedSig[100] == '0' ? '1' : '0';
    QByteArray flippedDigest = digest;
    flippedDigest[0] = flippedDigest[0] == 'a' ? 'b' : 'a';
    struct Case {
        const char* name;
        QByteArray digest;
        QByteArray sig;
        int result;
    };
    // A pair that does not match gives -2 whatever its lengths: the long signature has 256 + 256 +
    // 2 = 514 characters, the long digest 32 + 40 = 72. The empty signature is a non-null pointer
    // with length 0, so it also belongs to -2 and not to the -1 of null pointers.
    const Case cases[] = {
        {"as made", digest, sig, 0},
        {"upper-case signature", digest, sig.toUpper(), 0},
        {"upper-case digest", digest.toUpper(), sig, 0},
        {"one byte of the data changed", Md5sum(flippedData), sig, -2},
        {"one byte of the digest changed", flippedDigest, sig, -2},
        {"one byte of the signature changed", digest, flippedSig, -2},
        {"254 characters", digest, sig.left(254), -2},
        {"258 characters", digest, sig + "00", -2},
        {"signature past its work area", digest, sig + sig + "00", -2},
        {"digest past its work area", digest + QByteArray(40, '0'), sig, -2},
        {"empty signature", digest, QByteArray(""), -2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, Verify(c.digest, c.sig)) << c.name;
    }
    // The other argument is valid in each call, so -1 can only come from the null one.
    EXPECT_EQ(-1, LicCertVerify(nullptr, 32, sig.constData(), sig.size()));
    EXPECT_EQ(-1, LicCertVerify(digest.constData(), 32, nullptr, 256));
}

TEST_F(LicSignTest, SignToolRoundTripAndTheBuiltInKey)
{
    QByteArray digest = Md5sum("package bytes");
    char out[257] = {0};
    int outLen = 0;
    ASSERT_EQ(0, LicCertSign(digest.constData(), digest.size(), out, &outLen));
    EXPECT_EQ(256, outLen);
    EXPECT_EQ(PkeyutlSign(digest), QByteArray(out, 256)) << "PKCS#1 type 1 is deterministic";
    EXPECT_EQ(0, LicCertVerify(digest.constData(), digest.size(), out, outLen));

    // Without the setting the product's own key is used: the test key's
    // signature does not verify under it.
    guitest::CSettingsFile none(m_dir.path() + QStringLiteral("/absent"));
    EXPECT_EQ(-2, LicCertVerify(digest.constData(), digest.size(), out, outLen));
    EVP_PKEY* key = nullptr;
    unsigned char sample[128];
    // The key made here belongs to the caller, which frees it at the end of the test.
    EXPECT_EQ(128, key9(&key, sample));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(1024, EVP_PKEY_get_bits(key));
    BIGNUM* d = nullptr;
    // The lookup returns 0 when the key has no such number. d then stays null, which BN_free
    // accepts.
    EXPECT_EQ(0, EVP_PKEY_get_bn_param(key, "d", &d)) << "no private part is built in";
    BN_free(d);
    EVP_PKEY_free(key);
}

TEST(HexConverters, ExpandAndCompress)
{
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
    char text[7] = {0};
    EXPECT_EQ(6, ExpandToAscii(bytes, 3, text));
    EXPECT_STREQ("00abff", text);
    struct Case {
        const char* text;
        int length;
        int count;
        QByteArray bytes;
    };
    // An odd length leaves the last digit alone in its byte as the high half: "0aF" gives 0x0a and
    // 0xf0, so two bytes are counted for three characters.
    const Case cases[] = {
        {"00ABff", 6, 3, QByteArray::fromHex("00abff")},
        {"0aF", 3, 2, QByteArray::fromHex("0af0")},
        {"", 0, 0, QByteArray()},
    };
    for (const Case& c : cases) {
        unsigned char out[8] = {0};
        EXPECT_EQ(c.count, CompressFromAscii(c.text, c.length, out)) << c.text;
        EXPECT_EQ(c.bytes, QByteArray(reinterpret_cast<char*>(out), c.count)) << c.text;
    }
}

}  // namespace
