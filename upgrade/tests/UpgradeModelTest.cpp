// The upgrade tool's model: its configuration, the version rule, the index
// and package names, the checksum and the signature.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "GuiTestSupport.h"
#include "configfile.h"
#include "packagefiles.h"
#include "updatehandle.h"

namespace {

// Each case goes through real JSON bytes, the input loadConfDocument parses, so a member of the
// wrong type reaches the loader just as a file would bring it.
QByteArray UpgradeModelConf(const QJsonObject& root)
{
    return QJsonDocument(root).toJson();
}

// Port 443 is the same for every address because the tests compare the addresses alone.
QJsonObject UpgradeModelServer(const QString& id, const QStringList& ips)
{
    QJsonArray addrs;
    for (const QString& ip : ips) {
        addrs.append(QJsonObject{{QStringLiteral("ip"), ip}, {QStringLiteral("port"), 443}});
    }
    return QJsonObject{{QStringLiteral("svr_id"), id}, {QStringLiteral("addrList"), addrs}};
}

// The key joins arch, os and os_version with dashes in lower case: aarch64, Kylin and 2403 give
// aarch64-kylin-2403. A missing later part adds no dash, but a missing arch leaves the leading
// one, so UOS alone gives -uos. Only when no part yields text is the result LOAD_NO_PLATFORM, and
// a number in place of the arch text counts as no text.
TEST(UpgradeConfig, PlatformKeyFromTheConfiguration)
{
    struct Case {
        const char* name;
        QJsonObject root;
        int result;
        QString key;
    };
    const QJsonObject kylin{{QStringLiteral("arch"), QStringLiteral("aarch64")},
                            {QStringLiteral("os"), QStringLiteral("Kylin")},
                            {QStringLiteral("os_version"), QStringLiteral("2403")}};
    // The first case pins the fallback: an empty platform object sends the loader to the misspelt
    // key paltform, so configurations written with that spelling must go on loading.
    const Case cases[] = {
        {"empty platform, misspelt one used", {{QStringLiteral("platform"), QJsonObject()}, {QStringLiteral("paltform"), kylin}},
         ConfigFile::LOAD_OK, QStringLiteral("aarch64-kylin-2403")},
        {"arch only", {{QStringLiteral("platform"), QJsonObject{{QStringLiteral("arch"), QStringLiteral("x86_64")}}}},
         ConfigFile::LOAD_OK, QStringLiteral("x86_64")},
        {"os without arch", {{QStringLiteral("platform"), QJsonObject{{QStringLiteral("os"), QStringLiteral("UOS")}}}},
         ConfigFile::LOAD_OK, QStringLiteral("-uos")},
        {"all three empty", {{QStringLiteral("platform"), QJsonObject{{QStringLiteral("arch"), QString()}, {QStringLiteral("os"), QString()}}}},
         ConfigFile::LOAD_NO_PLATFORM, QString()},
        {"arch not a string", {{QStringLiteral("platform"), QJsonObject{{QStringLiteral("arch"), 5}}}},
         ConfigFile::LOAD_NO_PLATFORM, QString()},
    };
    for (const Case& c : cases) {
        ConfigFile* conf = ConfigFile::instance();
        // ConfigFile is one shared instance. Without the reset, a case that expects no key would
        // still see the key of the case before it.
        conf->m_platform.clear();
        EXPECT_EQ(c.result, conf->loadConfDocument(UpgradeModelConf(c.root), QString())) << c.name;
        EXPECT_EQ(c.key, conf->m_platform) << c.name;
    }
    // Text that does not parse has its own result, apart from a well-formed document that names no
    // platform.
    EXPECT_EQ(ConfigFile::LOAD_JSON_ERROR, ConfigFile::instance()->loadConfDocument("{not json", QString()));
}

// The state file's ServerId picks the servers whose addresses are used. Without a match the first
// server in the list serves instead, and an empty list gives no addresses and still loads.
TEST(UpgradeConfig, GatewayAddressesOfTheSelectedServer)
{
    QTemporaryDir dir;
    const QString state = dir.path() + QStringLiteral("/QuillGateClient.json");
    struct Case {
        const char* name;
        QString selected;  // empty: no state file
        QJsonArray servers;
        QStringList addrs;
    };
    const QJsonObject a = UpgradeModelServer(QStringLiteral("A"), {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")});
    const QJsonObject b = UpgradeModelServer(QStringLiteral("B"), {QStringLiteral("10.0.1.1")});
    // This server shares the id B with the one above but has another address, so the expected list
    // shows whether both entries were gathered.
    const QJsonObject b2 = UpgradeModelServer(QStringLiteral("B"), {QStringLiteral("10.0.2.1")});
    const Case cases[] = {
        {"no selection: first server", QString(), {a, b}, {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")}},
        {"selected server", QStringLiteral("B"), {a, b}, {QStringLiteral("10.0.1.1")}},
        {"unknown selection: first server", QStringLiteral("Z"), {a, b}, {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")}},
        {"case differs: first server", QStringLiteral("b"), {a, b}, {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")}},
        {"two servers with the id", QStringLiteral("B"), {b, a, b2}, {QStringLiteral("10.0.1.1"), QStringLiteral("10.0.2.1")}},
        {"empty list", QStringLiteral("B"), {}, {}},
    };
    for (const Case& c : cases) {
        // The state file of the previous case must go first, or its selection would leak into a
        // case that expects none.
        QFile::remove(state);
        if (!c.selected.isEmpty()) {
            // The file object ends with this block, which flushes and closes it before
            // loadConfDocument reads the same path.
            QFile f(state);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QJsonDocument(QJsonObject{{QStringLiteral("ServerId"), c.selected}}).toJson());
        }
        const QJsonObject root{{QStringLiteral("platform"), QJsonObject{{QStringLiteral("arch"), QStringLiteral("x86_64")}}},
                               {QStringLiteral("svrconf"), QJsonObject{{QStringLiteral("svrList"), c.servers}}}};
        ConfigFile* conf = ConfigFile::instance();
        ASSERT_EQ(ConfigFile::LOAD_OK, conf->loadConfDocument(UpgradeModelConf(root), state)) << c.name;
        EXPECT_EQ(c.addrs, conf->m_serverAddrs) << c.name;
        // The stored id is kept as read even when no server matches it: with Z selected,
        // m_serverId stays Z while the addresses are those of server A.
        EXPECT_EQ(c.selected, conf->m_serverId) << c.name;
    }
}

TEST(UpgradeConfig, PortAddressAndWaitFields)
{
    ConfigFile* conf = ConfigFile::instance();
    const QJsonObject platform{{QStringLiteral("arch"), QStringLiteral("x86_64")}};
    // A document with nothing but a platform is complete enough to load. The absent sections read
    // as zero, empty and false, not as an error.
    ASSERT_EQ(ConfigFile::LOAD_OK, conf->loadConfDocument(UpgradeModelConf({{QStringLiteral("platform"), platform}}), QString()));
    EXPECT_EQ(0, conf->m_svrPort);
    EXPECT_EQ(QString(), conf->m_upgradeAddr);
    EXPECT_EQ(0, conf->m_waitTime);
    EXPECT_FALSE(conf->m_randomWait);
    // svr_port and WaitTime are JSON numbers, and UpgradeAddr must come through unchanged, with
    // its trailing slash.
    const QJsonObject full{{QStringLiteral("platform"), platform},
                           {QStringLiteral("commport"), QJsonObject{{QStringLiteral("svr_port"), 10318}}},
                           {QStringLiteral("Upgrade"), QJsonObject{{QStringLiteral("UpgradeAddr"), QStringLiteral("http://u/")},
                                                                   {QStringLiteral("WaitTime"), 60}}}};
    ASSERT_EQ(ConfigFile::LOAD_OK, conf->loadConfDocument(UpgradeModelConf(full), QString()));
    EXPECT_EQ(10318, conf->m_svrPort);
    EXPECT_EQ(QStringLiteral("http://u/"), conf->m_upgradeAddr);
    EXPECT_EQ(60, conf->m_waitTime);
}

TEST(UpgradeVersion, OfferedVersionMustBeNewer)
{
    struct Case {
        const char* current;
        const char* offered;
        int result;
    };
    // A version with dots against one without is malformed, whatever the
    // numbers; equal leading parts make the longer offered version newer.
    const Case cases[] = {
        {"2.1.0.7", "2.1.0.8", 0},    {"2.1.0.7", "2.1.0.7", -1},
        {"2.1.0.7", "2.1.1", 0},      {"2.1.0.7", "2.1", -1},
        {"2.1", "2.1.0.1", 0},        {"2", "3", 0},
        {"2.1.0.10", "2.1.0.9", -1},  {"2.1.0.7", "3", -1},
        {"3", "2.1.0.7", -1},         {"2.1", "2.1.0", 0},
        {" 2.1.0.7\n", "2.1.0.8", 0}, {"banner\n2.1.0.9", "2.1.0.8", -1},
        {"2.1.0.7", "2.x.0.8", -1},   {"2", "2", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, UpdateHandle::checkVer(QString::fromLatin1(c.current), QString::fromLatin1(c.offered)))
            << c.current << " against " << c.offered;
    }
}

// The argument is compared as text, not as a number, so 00 is an automatic run like an empty
// command line. A second argument also makes the run automatic, even after a 0.
TEST(UpgradeVersion, RunModeFromTheCommandLine)
{
    struct Case {
        QStringList args;
        bool automatic;
    };
    const Case cases[] = {
        {{QStringLiteral("0")}, false},
        {{}, true},
        {{QStringLiteral("1")}, true},
        {{QStringLiteral("0"), QStringLiteral("x")}, true},
        {{QStringLiteral("00")}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.automatic, UpdateHandle::isAutomaticRun(c.args)) << c.args.join(QLatin1Char(' ')).toStdString();
    }
}

// The platform is lowered to match the configuration's key. The numeric entry 3 in Desc has no
// text but still gets its line break, which is why the expected notes end in two of them.
TEST(UpgradeIndex, MembersAndNotes)
{
    const ConfItem item = UpdateHandle::parseIndex(
        R"({"Platform":"X86_64-UOS","File":"p.deb","Version":2,"CheckSum":"ab","FileVerify":"cd",)"
        R"("Desc":["one","<b>two</b>",3]})");
    EXPECT_EQ(QStringLiteral("x86_64-uos"), item.Platform);
    EXPECT_EQ(QStringLiteral("p.deb"), item.File);
    EXPECT_EQ(QString(), item.Version) << "a number is no version text";
    EXPECT_EQ(QStringLiteral("one<br>&lt;b&gt;two&lt;/b&gt;<br><br>"), item.Desc);
    // Desc counts only as an array; a plain string gives no notes.
    EXPECT_EQ(QString(), UpdateHandle::parseIndex(R"({"Desc":"text"})").Desc);
    // A top-level array reads as an empty object, so every member comes back empty instead of the
    // parser failing.
    EXPECT_EQ(QString(), UpdateHandle::parseIndex("[1,2]").File);
}

// The package lies beside its index: what follows the last slash is replaced by File. An index
// address with no slash has no folder to build on and gives an empty result.
TEST(UpgradeIndex, PackageAddressAndName)
{
    ConfItem item;
    item.File = QStringLiteral("pkg.rpm");
    const QString url = UpdateHandle::getSoftFileUrlAddr(
        QStringLiteral("http://10.1.1.1:8090/upgrade/x86_64/velmar-update.json"), item);
    EXPECT_EQ(QStringLiteral("http://10.1.1.1:8090/upgrade/x86_64/pkg.rpm"), url);
    EXPECT_EQ(QString(), UpdateHandle::getSoftFileUrlAddr(QStringLiteral("no-slash"), item));

    struct Case {
        const char* url;
        const char* name;
    };
    // An empty name means the address yields no usable file name, and start then downloads
    // nothing. This covers a missing last part, a leading dot, an encoded slash and a space.
    const Case cases[] = {
        {"http://h/u/pkg.rpm", "pkg.rpm"}, {"http://h/u/velmar_2.1_amd64.deb", "velmar_2.1_amd64.deb"},
        {"http://h/u/", ""},               {"http://h/u/..", ""},
        {"http://h/u/.hidden", ""},        {"http://h/u/a%2f..%2fb", ""},
        {"http://h/u/a b.deb", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QString::fromLatin1(c.name), packageFileName(QString::fromLatin1(c.url))) << c.url;
    }
}

// Makes a fresh key, puts its modulus into the settings and signs with the openssl program, so
// fileVerify is checked against signatures it did not produce itself. The test needs sh, openssl,
// sha256sum and md5sum on the path.
TEST(UpgradePackage, ChecksumAndSignature)
{
    QTemporaryDir dir;
    guitest::CSettingsFile settings(dir.path());
    const QString key = dir.path() + QStringLiteral("/k.pem");
    // The script is looked for in the folder of the file that QG_UPDATE_SERVER names, so the
    // variable must be set for this test.
    const QString publisher = QFileInfo(qEnvironmentVariable("QG_UPDATE_SERVER")).dir().filePath(QStringLiteral("publish.sh"));
    const QByteArray modulus = guitest::Run(QStringLiteral("sh"), {publisher, QStringLiteral("key"), key}).trimmed();
    ASSERT_EQ(256, modulus.size());
    settings.Write(QStringLiteral("sign_modulus=%1\nsign_exponent=010001\n").arg(QString::fromLatin1(modulus)));

    const QString file = dir.path() + QStringLiteral("/p.bin");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(3 << 20, 'q'));
    // The hash programs open the file by name, so the buffered bytes have to be on disk before
    // they run.
    f.close();
    // The tools print the digest followed by the file name; cutting at 64 and 32 characters leaves
    // the hex digits alone.
    const QString sha = QString::fromLatin1(guitest::Run(QStringLiteral("sha256sum"), {file}).left(64));
    const QString md5 = QString::fromLatin1(guitest::Run(QStringLiteral("md5sum"), {file}).left(32));
    ASSERT_EQ(64, sha.size());
    ASSERT_EQ(32, md5.size());

    // As the publisher signs: over the DigestInfo of a SHA-256, over the raw
    // bytes of an MD5.
    auto sign = [&](const QString& hex) {
        QStringList args{QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-inkey"), key,
                         QStringLiteral("-pkeyopt"), QStringLiteral("rsa_padding_mode:pkcs1")};
        if (hex.size() == 64) {
            args << QStringLiteral("-pkeyopt") << QStringLiteral("digest:sha256");
        }
        // The hex is decoded first, because openssl signs the digest's bytes and not its text. The
        // signature goes back to hex, the form fileVerify takes.
        return QString::fromLatin1(guitest::Run(QStringLiteral("openssl"), args, QByteArray::fromHex(hex.toLatin1())).toHex());
    };
    // Changes the fourth digit from the end, index 60 of 64 or 28 of 32, which lies in the last
    // but one byte. A comparison that stopped early would miss it. A 0 becomes 1 and everything
    // else becomes 0, so the digit is sure to differ.
    auto lateByteChanged = [](QString hex) {
        const int at = hex.size() - 4;
        hex[at] = hex[at] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        return hex;
    };
    const QString settingsText = QStringLiteral("sign_modulus=%1\nsign_exponent=010001\n").arg(QString::fromLatin1(modulus));
    const QString otherSha = QString(64, QLatin1Char('a'));
    struct Case {
        const char* name;
        QString checkSum;
        QString signature;
        bool md5Allowed;
        int result;
    };
    // The same MD5 signature gives -2 or 0 depending on the setting alone. The last case has 30
    // digits, which fits neither digest, so it is refused even where MD5 is allowed.
    const Case cases[] = {
        {"SHA-256 signed", sha, sign(sha), false, 0},
        {"signed digest differs in a late byte", sha, sign(lateByteChanged(sha)), false, -2},
        {"signature of another package", sha, sign(otherSha), false, -2},
        {"truncated signature", sha, QStringLiteral("00"), false, -2},
        {"signature over the MD5 under a SHA-256", sha, sign(md5), false, -2},
        {"MD5 signed, not allowed", md5, sign(md5), false, -2},
        {"MD5 signed, allowed", md5, sign(md5), true, 0},
        {"MD5 signature differs in a late byte", md5, sign(lateByteChanged(md5)), true, -2},
        {"checksum of another length", md5.left(30), sign(md5), true, -2},
    };
    for (const Case& c : cases) {
        // The settings are written whole for every case, so a permission for MD5 does not carry
        // over into the next one.
        settings.Write(settingsText + (c.md5Allowed ? QStringLiteral("update_accept_md5=1\n") : QString()));
        EXPECT_EQ(c.result, UpdateHandle::fileVerify(c.checkSum, c.signature)) << c.name;
    }

    // The note the service reads beside the package.
    ASSERT_EQ(0, writeVerifyFile(file, sha, sign(sha)));
    EXPECT_EQ(-1, writeVerifyFile(file, sha, sign(sha))) << "an existing note is never overwritten";
    // The note takes the package's full name plus .verify, and holds a JSON object with the
    // checksum under CheckSum.
    QFile note(file + QStringLiteral(".verify"));
    ASSERT_TRUE(note.open(QIODevice::ReadOnly));
    EXPECT_EQ(sha, QJsonDocument::fromJson(note.readAll()).object().value(QStringLiteral("CheckSum")).toString());
}

// PackageFolder removes its folder when it is destroyed, unless keep was called. The inner blocks
// end its life before the checks that look at the disk.
TEST(UpgradePackage, RunFolderIsPrivateAndGoesAway)
{
    QTemporaryDir base;
    QString path;
    {
        PackageFolder folder;
        ASSERT_TRUE(folder.create(base.path()));
        path = folder.path();
        // Qt reports the owner's rights a second time as those of the current user, so both sets
        // are expected. No group or other bit may appear.
        EXPECT_EQ(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                      QFileDevice::WriteUser | QFileDevice::ExeUser,
                  QFile(path).permissions());
        // The link's target exists, so an open that followed the link would reach a file outside
        // the folder.
        ASSERT_TRUE(QFile::link(QStringLiteral("/etc/passwd"), path + QStringLiteral("/planted")));
        EXPECT_FALSE(folder.createFile(QStringLiteral("planted"))) << "a link is never followed";
        EXPECT_TRUE(folder.createFile(QStringLiteral("fresh")));
        EXPECT_FALSE(folder.createFile(QStringLiteral("fresh"))) << "created exclusively";
    }
    // The folder still held the link and a file at this point, so removal has to cope with
    // contents.
    EXPECT_FALSE(QFile::exists(path));
    {
        PackageFolder kept;
        ASSERT_TRUE(kept.create(base.path()));
        kept.keep();
        path = kept.path();
    }
    EXPECT_TRUE(QFile::exists(path)) << "a folder handed to the service stays";
}

}  // namespace
