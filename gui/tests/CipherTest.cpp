// The credential cipher against openssl enc both ways, its failures, the
// 16,384-byte limit, and keys that only a root-owned setting supplies.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "GuiTestSupport.h"
#include "cipher.h"

namespace {

const char kKeyHex[] = "6b3f1c2a9e8d7c6b5a4f3e2d1c0b0a99";
const char kIvHex[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

class CipherTest : public ::testing::Test {
protected:
    CipherTest() : m_settings(m_dir.path()) {}
    void SetUp() override
    {
        m_settings.Write(QStringLiteral("# desktop settings\ncredential_key=%1\ncredential_iv=%2\n")
                             .arg(QLatin1String(kKeyHex), QLatin1String(kIvHex)));
    }
    static QByteArray OpensslEnc(bool decrypt, const QByteArray& input)
    {
        QStringList args{QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"), QStringLiteral("-K"),
                         QLatin1String(kKeyHex), QStringLiteral("-iv"), QLatin1String(kIvHex), QStringLiteral("-a"),
                         QStringLiteral("-A")};
        if (decrypt) {
            args << QStringLiteral("-d");
        }
        return guitest::Run(QStringLiteral("openssl"), args, input);
    }

    guitest::CLogSink m_log;
    QTemporaryDir m_dir;
    guitest::CSettingsFile m_settings;
};

TEST_F(CipherTest, AgreesWithOpensslBothWays)
{
    struct Case {
        QString text;
        int cipherBytes;
    };
    const Case cases[] = {
        {QString(), 16},
        {QStringLiteral("fifteen bytes!!"), 16},
        {QStringLiteral("sixteen bytes!!!"), 32},
        {QStringLiteral("口令 with 中文 and symbols +/="), 48},
        {QString(1000, QLatin1Char('p')), 1008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.left(20).toStdString());
        int outLen = 0;
        QString sealed = CCipher::instance()->Encrypt(c.text, c.text.size(), &outLen);
        EXPECT_EQ(c.cipherBytes, outLen);
        EXPECT_EQ((c.cipherBytes + 2) / 3 * 4, sealed.size());
        EXPECT_EQ(c.text.toUtf8(), OpensslEnc(true, sealed.toLatin1()));

        QByteArray fromOpenssl = OpensslEnc(false, c.text.toUtf8());
        int plainLen = 0;
        EXPECT_EQ(c.text, CCipher::instance()->Decrypt(QString::fromLatin1(fromOpenssl), 0, &plainLen));
        EXPECT_EQ(c.text.toUtf8().size(), plainLen);
    }
}

TEST_F(CipherTest, FailuresLeaveTheOutLengthAlone)
{
    int outLen = 0;
    QString otherKey = QString::fromLatin1(
        guitest::Run(QStringLiteral("openssl"),
                     {QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"), QStringLiteral("-K"),
                      QStringLiteral("00112233445566778899aabbccddeeff"), QStringLiteral("-iv"), QLatin1String(kIvHex),
                      QStringLiteral("-a"), QStringLiteral("-A")},
                     QByteArray("secret under another key")));
    for (const QString& bad : {QString(), QStringLiteral("AAAAAAAAAAAAAAAAAAAA"), otherKey}) {
        EXPECT_TRUE(CCipher::instance()->Decrypt(bad, 0, &outLen).isEmpty()) << bad.toStdString();
        EXPECT_EQ(0, outLen);
    }
    EXPECT_GE(m_log.Count(QStringLiteral("EVP_CipherFinal_ex, ")), 2);
    EXPECT_TRUE(CCipher::instance()->Encrypt(QStringLiteral("x"), 1, nullptr).isEmpty());
    EXPECT_TRUE(CCipher::instance()->Decrypt(QStringLiteral("x"), 1, nullptr).isEmpty());
    EXPECT_EQ(1, m_log.Count(QStringLiteral("Encrypt Input Null Ptr")));
    EXPECT_EQ(1, m_log.Count(QStringLiteral("Decrypt Input Null Ptr")));
}

TEST_F(CipherTest, CipherTextOverTheBufferIsRefused)
{
    struct Case {
        int plainBytes;
        int outLen;
    };
    const Case cases[] = {{16383, 16384}, {16384, 0}, {40000, 0}};
    for (const Case& c : cases) {
        int outLen = 0;
        QString sealed = CCipher::instance()->Encrypt(QString(c.plainBytes, QLatin1Char('z')), 0, &outLen);
        EXPECT_EQ(c.outLen, outLen) << c.plainBytes;
        EXPECT_EQ(c.outLen == 0, sealed.isEmpty()) << c.plainBytes;
    }
    QByteArray big = OpensslEnc(false, QByteArray(20000, 'q'));
    int outLen = 0;
    EXPECT_TRUE(CCipher::instance()->Decrypt(QString::fromLatin1(big), 0, &outLen).isEmpty());
    EXPECT_EQ(0, outLen);
}

TEST_F(CipherTest, KeyComesOnlyFromARootOwnedSetting)
{
    struct Case {
        const char* name;
        QString text;
        int mode;
    };
    const Case cases[] = {
        {"group-writable", QStringLiteral("credential_key=%1\ncredential_iv=%2\n").arg(QLatin1String(kKeyHex), QLatin1String(kIvHex)), 0664},
        {"world-writable", QStringLiteral("credential_key=%1\ncredential_iv=%2\n").arg(QLatin1String(kKeyHex), QLatin1String(kIvHex)), 0646},
        {"no key", QStringLiteral("credential_iv=%1\n").arg(QLatin1String(kIvHex)), 0644},
        {"short key", QStringLiteral("credential_key=0011\ncredential_iv=%1\n").arg(QLatin1String(kIvHex)), 0644},
        {"not hex", QStringLiteral("credential_key=zz3f1c2a9e8d7c6b5a4f3e2d1c0b0a99\ncredential_iv=%1\n").arg(QLatin1String(kIvHex)), 0644},
    };
    for (const Case& c : cases) {
        m_settings.Write(c.text, c.mode);
        int outLen = 0;
        EXPECT_TRUE(CCipher::instance()->Encrypt(QStringLiteral("pw"), 2, &outLen).isEmpty()) << c.name;
        EXPECT_EQ(0, outLen) << c.name;
    }
    guitest::CSettingsFile missing(m_dir.path() + QStringLiteral("/absent"));
    int outLen = 0;
    EXPECT_TRUE(CCipher::instance()->Encrypt(QStringLiteral("pw"), 2, &outLen).isEmpty());
}

}  // namespace
