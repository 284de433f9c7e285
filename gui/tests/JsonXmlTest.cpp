// Reading values out of JSON and XML bodies and files with their defaults,
// and the small document builders.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "GuiTestSupport.h"
#include "jsonhandler.h"
#include "xmlhandler.h"

namespace {

// Runs the JSON and XML handlers on small literal bodies and on files in temporary folders,
// comparing each result with a fixed value. The read tests are mostly tables that pair an input
// with its expected value or default. The file tests save through the handler, then look at the
// raw bytes, the mode or the folder's content as well as reading back. Where failures should be
// logged, a log sink is created before the first handler call and its lines are counted at the
// end.
QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because ASSERT_TRUE needs that. A failed open leaves only this helper, and the
// calling test goes on.
void WriteBytes(const QString& path, const QByteArray& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

TEST(JsonHandlerBody, ReadsWithDefaults)
{
    guitest::CLogSink log;
    JsonHandler json;
    struct Case {
        const char* body;
        const char* key;
        int asInt;
        const char* asString;  // default "x"
        bool contains;
        int size;
    };
    // A body that does not parse gives -1 as an integer, while a missing key or a value of another
    // type gives 0. Nothing is converted: the string "5" reads as 0 and the number 7 reads as the
    // default x. A null value still counts as contained, and a top-level array parses but has no
    // keys, so its size is 0.
    const Case cases[] = {
        {"not json", "errcode", -1, "x", false, 0},
        {"{\"a\":1}", "errcode", 0, "x", false, 1},
        {"{\"errcode\":\"5\"}", "errcode", 0, "5", true, 1},
        {"{\"errcode\":7,\"b\":2}", "errcode", 7, "x", true, 2},
        {"{\"errcode\":null}", "errcode", 0, "x", true, 1},
        {"[1,2,3]", "errcode", 0, "x", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        QByteArray body(c.body);
        QString key = QString::fromLatin1(c.key);
        EXPECT_EQ(c.asInt, json.msgRespInfoParseInt(body, key));
        EXPECT_EQ(QString::fromLatin1(c.asString), json.msgRespInfoParse(body, QStringLiteral("x"), key));
        EXPECT_EQ(c.contains, json.isContains(body, key));
        EXPECT_EQ(c.size, json.getJsonObjectSize(body));
    }
    // The unparsable first row goes through four calls, and each has to log.
    EXPECT_GE(log.Count(QStringLiteral("json error.")), 4);
    EXPECT_TRUE(json.GetObjJsonValue("{}", QStringLiteral("k")).isNull());
    // Elements of mixed type are all kept, but only a top-level array counts: one nested in an
    // object gives an empty list.
    EXPECT_EQ(3, json.GetObjJsonValueList("[1,\"b\",true]").size());
    EXPECT_TRUE(json.GetObjJsonValueList("{\"a\":[1]}").isEmpty());
}

// QJsonObject keeps its keys sorted, so index 0 is alpha although zeta comes first in the text. An
// index is therefore no guide to the order in which a body was written.
TEST(JsonHandlerBody, WalksKeysInSortedOrder)
{
    JsonHandler json;
    QByteArray body("{\"zeta\":1,\"alpha\":\"a\",\"mid\":true}");
    ASSERT_EQ(3, json.getJsonObjectSize(body));
    QStringList keys;
    for (int i = 0; i < 3; ++i) {
        QString key;
        json.getJsonTagValue(body, i, key);
        keys << key;
    }
    EXPECT_EQ((QStringList{QStringLiteral("alpha"), QStringLiteral("mid"), QStringLiteral("zeta")}), keys);
    // When the body does not parse, the key argument must keep its old content, so a caller cannot
    // tell failure by looking for an emptied key.
    QString untouched = QStringLiteral("kept");
    EXPECT_EQ(QString(), json.getJsonTagValue("broken", 0, untouched).toString());
    EXPECT_EQ(QStringLiteral("kept"), untouched);
}

TEST(JsonHandlerObject, TypedReadsGiveTheirDefaults)
{
    JsonHandler json;
    // The big value is 2 to the power 33, which does not fit in 32 bits but is exact in the double
    // that a JSON number may be held in.
    QJsonObject obj = QJsonDocument::fromJson(
                          "{\"s\":\"text\",\"n\":42,\"big\":8589934592,\"b\":true,\"nul\":null,\"arr\":[1]}")
                          .object();
    EXPECT_EQ(QStringLiteral("text"), json.GetObjValueStr(obj, QStringLiteral("d"), QStringLiteral("s")));
    // Numbers, booleans, null and arrays are not turned into text; each gives the default, just
    // like an absent key.
    for (const char* key : {"n", "b", "nul", "arr", "missing"}) {
        EXPECT_EQ(QStringLiteral("d"), json.GetObjValueStr(obj, QStringLiteral("d"), QString::fromLatin1(key))) << key;
    }
    EXPECT_EQ(42, json.GetObjValueInt(obj, QStringLiteral("n")));
    // Text read as a number gives 0, so a caller cannot tell it from a stored 0.
    EXPECT_EQ(0, json.GetObjValueInt(obj, QStringLiteral("s")));
    EXPECT_EQ(0, json.GetObjValueInt(obj, QStringLiteral("nul")));
    EXPECT_EQ(8589934592ULL, json.GetObjValueLong(obj, QStringLiteral("big")));
    EXPECT_EQ(0ULL, json.GetObjValueLong(obj, QStringLiteral("s")));
    EXPECT_TRUE(json.GetObjValueBool(obj, QStringLiteral("b")));
    EXPECT_FALSE(json.GetObjValueBool(obj, QStringLiteral("missing")));
}

TEST(JsonHandlerFile, ReadsAndSavesKeysAndSubKeys)
{
    guitest::CLogSink log;
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/QuillGateClient.json");
    JsonHandler json;

    json.saveValueToJson(path, QStringLiteral("ServerId"), QJsonValue(QStringLiteral("gw1")));
    EXPECT_EQ(QJsonDocument(QJsonObject{{QStringLiteral("ServerId"), QStringLiteral("gw1")}}).toJson(),
              ReadBytes(path))
        << "a missing file is created holding the one key, indented";

    // The first sub-key save has to create the UserInfo object, and the next one has to add to it.
    // Reading alice back after tid was saved shows that the second save kept the first.
    json.saveValueToJson(path, QStringLiteral("UserInfo"), QStringLiteral("user_name"),
                         QJsonValue(QStringLiteral("alice")));
    json.saveValueToJson(path, QStringLiteral("UserInfo"), QStringLiteral("tid"), QJsonValue(7));
    json.saveValueToJson(path, QStringLiteral("PanelX"), QJsonValue(12));
    EXPECT_EQ(QStringLiteral("alice"),
              json.readStringFromJson(path, QStringLiteral("UserInfo"), QStringLiteral("user_name")));
    EXPECT_EQ(7, json.readIntFromJson(path, QStringLiteral("UserInfo"), QStringLiteral("tid")));
    // Without a sub-key the read takes the value of the key itself.
    EXPECT_EQ(QStringLiteral("gw1"), json.readStringFromJson(path, QStringLiteral("ServerId"), QString()));
    EXPECT_EQ(12, json.readIntFromJson(path, QStringLiteral("PanelX"), QString()));
    EXPECT_FALSE(json.readBoolFromJson(path, QStringLiteral("missing"), QString()));

    // A sub-key saved where the key holds a plain value replaces the value.
    json.saveValueToJson(path, QStringLiteral("ServerId"), QStringLiteral("sub"), QJsonValue(QStringLiteral("v")));
    // The value is reached at the key itself, so ServerId went from gw1 to v and did not become an
    // object with sub inside.
    EXPECT_EQ(QStringLiteral("v"), json.readStringFromJson(path, QStringLiteral("ServerId"), QString()));
}

// A save writes a new file and moves it over the old one: a reader that
// holds the old file sees it whole, never half rewritten, and the file keeps
// its mode.
TEST(JsonHandlerFile, SaveReplacesTheFileWhole)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/QuillGateClient.json");
    const QByteArray before = QJsonDocument(QJsonObject{{QStringLiteral("ServerId"), QStringLiteral("gw1")}}).toJson();
    WriteBytes(path, before);
    // Owner-only access differs from what a new file gets under a common umask such as 022, so a
    // save that forgot to carry the mode over would show below.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // Opened before the save, this descriptor stays on the old file even after another file takes
    // its name. A rewrite in place would make it read the new bytes.
    QFile held(path);
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));
    JsonHandler json;
    json.saveValueToJson(path, QStringLiteral("PanelX"), QJsonValue(12));
    EXPECT_EQ(before, held.readAll()) << "the old file was rewritten in place";
    EXPECT_EQ(12, json.readIntFromJson(path, QStringLiteral("PanelX"), QString()));
    // Qt also reports separate bits for the current user's access, so the mask keeps only owner,
    // group and other.
    EXPECT_EQ(QFileDevice::ReadOwner | QFileDevice::WriteOwner,
              QFile::permissions(path) & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                          QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther));
    // Hidden files are listed too, since a temporary file may have a name starting with a dot.
    EXPECT_EQ(QStringList{QStringLiteral("QuillGateClient.json")}, QDir(dir.path()).entryList(QDir::Files | QDir::Hidden))
        << "no temporary file is left";
}

TEST(JsonHandlerFile, BrokenFileIsLeftByteForByte)
{
    guitest::CLogSink log;
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/broken.json");
    // The double comma makes the whole text invalid, although the user name before it looks
    // readable.
    const QByteArray broken("{\"UserInfo\": {\"user_name\": \"bob\",,}\n  trailing");
    WriteBytes(path, broken);
    JsonHandler json;
    // Both forms of save must give up once parsing fails; starting from an empty object instead
    // would wipe what the user still has in the file.
    json.saveValueToJson(path, QStringLiteral("k"), QJsonValue(1));
    json.saveValueToJson(path, QStringLiteral("UserInfo"), QStringLiteral("user_name"), QJsonValue(1));
    EXPECT_EQ(broken, ReadBytes(path));
    // No part of the broken text is salvaged: the result is empty, not bob.
    EXPECT_EQ(QString(), json.readStringFromJson(path, QStringLiteral("UserInfo"), QStringLiteral("user_name")));
    // Two saves and one read each log at least once.
    EXPECT_GE(log.Count(QStringLiteral("json error.")), 3);
}

// Holds the shapes the path rules depend on: two siblings of one name, text followed by a child
// element, and an element whose first child is another element.
const char kReply[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<AuthTerminalUI><ErrorInfo code=\"3\">first</ErrorInfo><ErrorInfo>second</ErrorInfo>"
    "<Domain><Server addr=\"10.0.0.1\">dc1<Inner>x</Inner></Server></Domain>"
    "<Wrapped><Child>c</Child></Wrapped></AuthTerminalUI>";

TEST(XmlHandlerRead, PathsDefaultsAndAttributes)
{
    XmlHandler xml;
    QString reply = QString::fromLatin1(kReply);
    struct Case {
        const char* name;
        QStringList path;
        const char* value;
    };
    // The value is only the text that comes first in the element: Server gives dc1, not dc1x with
    // the text of Inner joined on. Wrapped exists but starts with an element, so it gives empty
    // text and not the default, which is kept for a path that leads nowhere.
    const Case cases[] = {
        {"first of two", {QStringLiteral("ErrorInfo")}, "first"},
        {"two levels", {QStringLiteral("Domain"), QStringLiteral("Server")}, "dc1"},
        {"empty name ends the path", {QStringLiteral("ErrorInfo"), QString(), QStringLiteral("Ignored")}, "first"},
        {"first child is an element", {QStringLiteral("Wrapped")}, ""},
        {"missing element", {QStringLiteral("Nope")}, "def"},
        {"missing below", {QStringLiteral("Domain"), QStringLiteral("Nope"), QStringLiteral("Server")}, "def"},
    };
    for (const Case& c : cases) {
        QStringList p = c.path;
        // The call takes five names, so a path of two gets three empty ones, which end it.
        while (p.size() < 5) {
            p << QString();
        }
        EXPECT_EQ(QString::fromUtf8(c.value),
                  xml.getXmlValue(reply, QStringLiteral("def"), p[0], p[1], p[2], p[3], p[4]))
            << c.name;
    }
    EXPECT_EQ(QStringLiteral("10.0.0.1"), xml.getXmlAttrValue(reply, QStringLiteral("def"), QStringLiteral("addr"),
                                                              QStringLiteral("Domain"), QStringLiteral("Server")));
    // The element is found here; the missing attribute alone is enough for the default.
    EXPECT_EQ(QStringLiteral("def"), xml.getXmlAttrValue(reply, QStringLiteral("def"), QStringLiteral("nope"),
                                                         QStringLiteral("Domain"), QStringLiteral("Server")));

    QByteArray body(kReply);
    // Parsing must stop at the zero byte, since the unclosed tag after it would make the document
    // invalid.
    body.append('\0').append("<garbage after the terminator");
    EXPECT_EQ(QStringLiteral("first"), xml.msgRespInfoParse(body, QString(), QStringLiteral("ErrorInfo")));
    // A body in another format gives the default even though it contains the name asked for.
    QByteArray json("{\"ErrorInfo\":\"no\"}");
    EXPECT_EQ(QStringLiteral("def"), xml.msgRespInfoParse(json, QStringLiteral("def"), QStringLiteral("ErrorInfo")));
    QByteArray none;
    EXPECT_EQ(QStringLiteral("def"), xml.msgRespInfoParse(none, QStringLiteral("def"), QStringLiteral("ErrorInfo")));
}

TEST(XmlHandlerRead, ChildlessRootGivesTheDefaultForEveryPath)
{
    XmlHandler xml;
    QString empty = QStringLiteral("<AuthTerminalUI/>");
    EXPECT_EQ(QStringLiteral("def"), xml.getXmlValue(empty, QStringLiteral("def")));
    EXPECT_EQ(QStringLiteral("def"), xml.getXmlValue(empty, QStringLiteral("def"), QStringLiteral("ErrorInfo")));
    // With no names given, a childless root yields a null node, not the root itself.
    EXPECT_TRUE(xml.getXmlNode(empty).isNull());

    QDomDocument doc = xml.createXmlDoc(QStringLiteral("AuthTerminalUI"));
    EXPECT_EQ(QStringLiteral("AuthTerminalUI"), doc.documentElement().tagName());
    EXPECT_FALSE(doc.documentElement().hasChildNodes());
    // A freshly built document, written out and parsed again, must behave like the literal above.
    QString text = doc.toString();
    EXPECT_EQ(QStringLiteral("def"), xml.getXmlValue(text, QStringLiteral("def")));
}

TEST(XmlHandlerBuild, ChainsValuesAttributesAndEscapes)
{
    guitest::CLogSink log;
    XmlHandler xml;
    QDomDocument doc = xml.createXmlDoc(QStringLiteral("AuthTerminalUI"));
    // Each name becomes a child of the one before, and the innermost element is returned, so a
    // caller can go on filling it.
    QDomElement last = xml.createXmlNode(doc, QStringLiteral("L1"), QStringLiteral("L2"), QStringLiteral("L3"),
                                         QStringLiteral("L4"), QStringLiteral("L5"));
    EXPECT_EQ(QStringLiteral("L5"), last.tagName());
    EXPECT_EQ(QStringLiteral("L4"), last.parentNode().toElement().tagName());
    QDomElement root = doc.documentElement();
    EXPECT_FALSE(xml.getXmlNode(root, QStringLiteral("L1"), QStringLiteral("L2"), QStringLiteral("L3"),
                                QStringLiteral("L4"), QStringLiteral("L5"))
                     .isNull());

    // Adding creates the Item element. The set calls that follow only change an element that
    // exists, and return false for Nope instead of creating it.
    xml.addSubNodeValue(root, QStringLiteral("v1"), QStringLiteral("Item"));
    EXPECT_TRUE(xml.setSubNodeValue(root, QStringLiteral("v2"), QStringLiteral("Item")));
    // One value comes back, v2, so the text was replaced and not appended to v1.
    EXPECT_EQ(QStringLiteral("v2"), xml.getNodeValue(root, QStringLiteral("def"), QStringLiteral("Item")));
    EXPECT_TRUE(xml.setNodeAttrValue(root, QStringLiteral("on"), QStringLiteral("flag"), QStringLiteral("Item")));
    EXPECT_EQ(QStringLiteral("on"),
              xml.getNodeAttrValue(root, QStringLiteral("def"), QStringLiteral("flag"), QStringLiteral("Item")));
    EXPECT_FALSE(xml.setSubNodeValue(root, QStringLiteral("v"), QStringLiteral("Nope")));
    EXPECT_FALSE(xml.setNodeAttrValue(root, QStringLiteral("v"), QStringLiteral("a"), QStringLiteral("Nope")));
    // With no names there is nothing to create, and the starting node itself is returned.
    EXPECT_EQ(root, xml.createSubNode(root));

    // The old Item goes away with its value v2 and its flag, and an empty one is put at the end of
    // the root. It reads as empty text and not as def because the element exists.
    QDomElement fresh = xml.replaceNewNode(root, QStringLiteral("Item"));
    EXPECT_EQ(fresh, root.lastChildElement());
    EXPECT_EQ(QString(), xml.getNodeValue(root, QStringLiteral("def"), QStringLiteral("Item")));
    // The search starts at the front, so an old Item left behind would be found first and still
    // show its flag.
    EXPECT_TRUE(root.firstChildElement(QStringLiteral("Item")).attribute(QStringLiteral("flag")).isEmpty());

    // A default-constructed document is null: building in it must return a null element and log
    // once, without creating a root.
    QDomDocument nullDoc;
    EXPECT_TRUE(xml.createXmlNode(nullDoc, QStringLiteral("A")).isNull());
    EXPECT_TRUE(xml.getXmlNode(QDomElement(), QStringLiteral("A")).isNull());
    EXPECT_EQ(1, log.Count(QStringLiteral("doc.isNull()")));
    // The sink has collected since the start of the test, so lines from the earlier calls count as
    // well.
    EXPECT_GE(log.Count(QStringLiteral("node.isNull()")), 3);

    // The ampersand has to be replaced before the other characters. Done later, it would hit the
    // ones just inserted and turn a<b into a&amp;lt;b.
    EXPECT_EQ(QStringLiteral("a&lt;b &amp; &quot;c&quot; &apos;d&apos; e&gt;"),
              xml.replaceSpecialChar(QStringLiteral("a<b & \"c\" 'd' e>")));
    // Text that is already escaped is escaped again, so callers must pass raw text and do so only
    // once.
    EXPECT_EQ(QStringLiteral("&amp;lt;"), xml.replaceSpecialChar(QStringLiteral("&lt;")));
}

}  // namespace
