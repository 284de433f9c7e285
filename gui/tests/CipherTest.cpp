// The credential cipher against openssl enc both ways, its failures, the
// 16,384-byte limit, and its key: the administrator's root-owned setting, or
// else the user's own key file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "GuiTestSupport.h"
#include "cipher.h"

namespace {

// 32 hex digits are 16 bytes, the key size of AES-128; the IV has the same length because it fills
// one block. Both go into the settings file and onto the openssl command line, so the two sides
// work with the same pair.
const char kKeyHex[] = "6b3f1c2a9e8d7c6b5a4f3e2d1c0b0a99";
const char kIvHex[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// One temporary folder serves both as the place of the settings file and as the user's data
// folder, so a test can switch between the two key sources without touching the real home. The
// cipher is reached through a shared instance, so what differs between tests comes from this
// folder and the environment.
class CipherTest : public ::testing::Test {
protected:
    CipherTest() : m_settings(m_dir.path()) {}
    void SetUp() override
    {
        // The user's data folder, where a key of the user's own is kept.
        m_oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", m_dir.path().toUtf8());
        // Tests start with a usable administrator's key; the test of the user's own key overwrites
        // this file.
        m_settings.Write(QStringLiteral("# desktop settings\ncredential_key=%1\ncredential_iv=%2\n")
                             .arg(QLatin1String(kKeyHex), QLatin1String(kIvHex)));
    }
    // Giving -K and -iv directly leaves out openssl's password derivation and salt header, so the
    // output is bare cipher text. -a with -A makes it base64 on a single line.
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

    void TearDown() override
    {
        // qgetenv returns a null array for an unset variable and an empty one for a variable set
        // to nothing, so either state is restored as it was.
        if (m_oldData.isNull()) {
            qunsetenv("XDG_DATA_HOME");
        } else {
            qputenv("XDG_DATA_HOME", m_oldData);
        }
    }

    guitest::CLogSink m_log;
    QByteArray m_oldData;
    // Must stay declared before m_settings, which is built from its path: members are constructed
    // in the order of declaration.
    QTemporaryDir m_dir;
    guitest::CSettingsFile m_settings;
};

TEST_F(CipherTest, AgreesWithOpensslBothWays)
{
    struct Case {
        QString text;
        int cipherBytes;
    };
    // The padding adds 1 to 16 bytes, so 15 bytes fill one block while 16 need a second, and an
    // empty text still gives 16. The mixed text has 26 characters but 34 bytes in UTF-8, hence 48:
    // counting characters would give 32.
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
        // Base64 writes 4 characters for every 3 bytes begun: 16 bytes give 18 / 3 * 4 = 24
        // characters, 48 give 64.
        EXPECT_EQ((c.cipherBytes + 2) / 3 * 4, sealed.size());
        EXPECT_EQ(c.text.toUtf8(), OpensslEnc(true, sealed.toLatin1()));

        QByteArray fromOpenssl = OpensslEnc(false, c.text.toUtf8());
        int plainLen = 0;
        EXPECT_EQ(c.text, CCipher::instance()->Decrypt(QString::fromLatin1(fromOpenssl), 0, &plainLen));
        // The length reported is in UTF-8 bytes, not in characters of the returned string.
        EXPECT_EQ(c.text.toUtf8().size(), plainLen);
    }
}

TEST_F(CipherTest, FailuresLeaveTheOutLengthAlone)
{
    int outLen = 0;
    // Well-formed cipher text that fails only because the key differs, so it gets as far as the
    // padding check of the last block.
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
    // At least two of the three inputs must get as far as the final step and fail there.
    EXPECT_GE(m_log.Count(QStringLiteral("EVP_CipherFinal_ex, ")), 2);
    // Without a place for the length both calls give up, return an empty text and log it once.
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
    // 16383 bytes take one byte of padding and fill the 16384 exactly. 16384 bytes need a whole
    // block more, 16400, and are refused.
    const Case cases[] = {{16383, 16384}, {16384, 0}, {40000, 0}};
    for (const Case& c : cases) {
        int outLen = 0;
        QString sealed = CCipher::instance()->Encrypt(QString(c.plainBytes, QLatin1Char('z')), 0, &outLen);
        EXPECT_EQ(c.outLen, outLen) << c.plainBytes;
        EXPECT_EQ(c.outLen == 0, sealed.isEmpty()) << c.plainBytes;
    }
    // Made by openssl because Encrypt would refuse it: 20000 bytes become 20016 with padding, past
    // the limit.
    QByteArray big = OpensslEnc(false, QByteArray(20000, 'q'));
    int outLen = 0;
    EXPECT_TRUE(CCipher::instance()->Decrypt(QString::fromLatin1(big), 0, &outLen).isEmpty());
    EXPECT_EQ(0, outLen);
}

// Without a usable administrator's key the user's own key is made on first
// use, 0600 in the user's data folder, and read back on later calls; a key
// file that others could read or swap is never used.
TEST_F(CipherTest, UsersOwnKeyWhenTheSettingHasNone)
{
    const QString keyPath = m_dir.path() + QStringLiteral("/velmar/credential.key");
    const QString settingsKey = QStringLiteral("credential_key=%1\ncredential_iv=%2\n").arg(QLatin1String(kKeyHex), QLatin1String(kIvHex));
    struct Setting {
        const char* name;
        QString text;
        int mode;
    };
    // In the first two rows the key is good and only the file mode rules it out. The others have
    // an acceptable mode but no complete, readable key.
    const Setting settings[] = {
        {"group-writable", settingsKey, 0664},
        {"world-writable", settingsKey, 0646},
        {"no key", QStringLiteral("credential_iv=%1\n").arg(QLatin1String(kIvHex)), 0644},
        {"short key", QStringLiteral("credential_key=0011\ncredential_iv=%1\n").arg(QLatin1String(kIvHex)), 0644},
        {"not hex", QStringLiteral("credential_key=zze0cab1947f9e854ef9195402d652f5\ncredential_iv=%1\n").arg(QLatin1String(kIvHex)), 0644},
        {"as installed", QStringLiteral("sign_modulus=00c1\nsign_exponent=010001\n"), 0644},
    };
    QByteArray firstKey;
    for (const Setting& c : settings) {
        SCOPED_TRACE(c.name);
        // Only the setting changes between rows. The user's key file stays, which is what lets the
        // rows compare it with firstKey.
        m_settings.Write(c.text, c.mode);
        int outLen = 0;
        const QString sealed = CCipher::instance()->Encrypt(QStringLiteral("pw"), 2, &outLen);
        ASSERT_EQ(16, outLen);
        const QByteArray key = guitest::ReadUserKey(keyPath);
        ASSERT_EQ(64, key.size()) << "a 16-byte key and IV in hex";
        if (firstKey.isEmpty()) {
            firstKey = key;
        }
        EXPECT_EQ(firstKey, key) << "made once, then read back";
        // The first 32 digits are the key and the rest the IV. That openssl can decrypt with them
        // proves the file's key was really used, and not the one in the setting.
        EXPECT_EQ(QByteArray("pw"), guitest::Run(QStringLiteral("openssl"),
                                                 {QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-128-cbc"),
                                                  QStringLiteral("-K"), QString::fromLatin1(key.left(32)),
                                                  QStringLiteral("-iv"), QString::fromLatin1(key.mid(32)),
                                                  QStringLiteral("-a"), QStringLiteral("-A")},
                                                 sealed.toLatin1()));
        struct stat st;
        ASSERT_EQ(0, stat(keyPath.toLocal8Bit().constData(), &st));
        // The mask keeps the set-id and sticky bits as well, so the mode must be 0600 and nothing
        // more.
        EXPECT_EQ(0600u, st.st_mode & 07777u);
        EXPECT_EQ(geteuid(), st.st_uid);
    }
    EXPECT_NE(QByteArray(kKeyHex) + QByteArray(kIvHex), firstKey);

    // Key files that are refused: encryption fails, the file is left alone.
    struct Bad {
        const char* name;
        std::function<void()> make;
    };
    const QByteArray keyText = "credential_key=" + QByteArray(kKeyHex) + "\ncredential_iv=" + QByteArray(kIvHex) + "\n";
    // Removing the old file first keeps a symbolic link from an earlier row from being written
    // through. chmod sets the mode exactly, whatever the umask. A failed ASSERT leaves only the
    // lambda, not the test.
    auto writeKey = [&](const QString& path, const QByteArray& text, mode_t mode) {
        QFile::remove(path);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        ASSERT_EQ(0, chmod(path.toLocal8Bit().constData(), mode));
    };
    const QString elsewhere = m_dir.path() + QStringLiteral("/other.key");
    const Bad bad[] = {
        {"group-readable", [&] { writeKey(keyPath, keyText, 0640); }},
        {"world-readable", [&] { writeKey(keyPath, keyText, 0604); }},
        {"short", [&] { writeKey(keyPath, "credential_key=0011\ncredential_iv=0011\n", 0600); }},
        {"symbolic link", [&] {
             // The link's target is a valid key file with mode 0600, so the link itself is the one
             // reason left to refuse it.
             writeKey(elsewhere, keyText, 0600);
             QFile::remove(keyPath);
             ASSERT_TRUE(QFile::link(elsewhere, keyPath));
         }},
        {"a folder", [&] {
             QFile::remove(keyPath);
             ASSERT_TRUE(QDir().mkpath(keyPath));
         }},
        {"another user's", [&] {
             writeKey(keyPath, keyText, 0600);
             if (geteuid() == 0) {
                 ASSERT_EQ(0, chown(keyPath.toLocal8Bit().constData(), 65534, 65534));
             }
         }},
    };
    // Leaves the setting without a credential key, so that the cipher turns to the user's file.
    m_settings.Write(QStringLiteral("sign_exponent=010001\n"));
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        // Giving a file to another user takes root, so without it this row would test an ordinary
        // valid key.
        if (std::string(c.name) == "another user's" && geteuid() != 0) {
            continue;
        }
        c.make();
        int outLen = 0;
        EXPECT_TRUE(CCipher::instance()->Encrypt(QStringLiteral("pw"), 2, &outLen).isEmpty());
        EXPECT_EQ(0, outLen);
        // QFile::remove does not delete a folder, so the next row could not put its key file here.
        if (QFileInfo(keyPath).isDir()) {
            QDir(keyPath).removeRecursively();
        }
    }
}

}  // namespace
