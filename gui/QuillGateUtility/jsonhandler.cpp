/*
 * Methods given a body parse it, look into the root object and fall back to a default when the
 * text is broken or the key is missing. The file readers take the same path through fileValue and
 * GetObjJsonValue. Saves load the whole object, change one key and replace the file, so the other
 * keys survive. A root that is not an object reads as an empty one.
 */
#include "jsonhandler.h"

#include <QFile>
#include <QSaveFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include "basefunc.h"
#include "quillgatelog.h"

namespace {

// A parsed document, or false with "json error." logged.
bool parse(const QByteArray& text, QJsonDocument& doc)
{
    QJsonParseError err;
    doc = QJsonDocument::fromJson(text, &err);
    // fromJson also rejects an empty text, so an empty body counts as broken and is logged.
    if (doc.isNull() || err.error != QJsonParseError::NoError) {
        QGLOG(QG_LOG_ERROR, "jsonhandler", QStringLiteral("json error."));
        return false;
    }
    return true;
}

QJsonValue fileValue(const QString& path, const QString& key)
{
    JsonHandler handler;
    return handler.GetObjJsonValue(readFile(path).toUtf8(), key);
}

// The file's object for a read-modify-write; false when it holds broken JSON,
// which a save must leave as it is.
bool loadForSave(const QString& path, QJsonObject& obj)
{
    QString text = readFile(path);
    // No text means nothing to preserve: obj stays empty and the save starts a new object.
    if (text.isEmpty()) {
        return true;
    }
    QJsonDocument doc;
    if (!parse(text.toUtf8(), doc)) {
        return false;
    }
    obj = doc.object();
    return true;
}

// Written to a temporary file beside it and moved over it: a crash or a full
// disk mid-write leaves the old file whole, and readers never see half of it.
void writeWhole(const QString& path, const QJsonObject& obj)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        QGLOG(QG_LOG_ERROR, "jsonhandler", QStringLiteral("file open filed, path:%1").arg(path));
        return;
    }
    // The result goes unchecked because QSaveFile remembers a failed write and then refuses the
    // commit().
    file.write(QJsonDocument(obj).toJson());
    if (!file.commit()) {
        QGLOG(QG_LOG_ERROR, "jsonhandler", QStringLiteral("file not saved, path:%1").arg(path));
    }
}

}  // namespace

QJsonValue JsonHandler::GetObjJsonValue(const QByteArray& body, const QString& key)
{
    QJsonDocument doc;
    if (!parse(body, doc)) {
        return QJsonValue(QJsonValue::Null);
    }
    QJsonObject obj = doc.object();
    if (!obj.contains(key)) {
        return QJsonValue(QJsonValue::Null);
    }
    return obj.value(key);
}

QString JsonHandler::msgRespInfoParse(const QByteArray& body, const QString& def, const QString& key)
{
    QJsonDocument doc;
    if (!parse(body, doc)) {
        return def;
    }
    return GetObjValueStr(doc.object(), def, key);
}

int JsonHandler::msgRespInfoParseInt(const QByteArray& body, const QString& key)
{
    QJsonDocument doc;
    if (!parse(body, doc)) {
        return -1;
    }
    return GetObjValueInt(doc.object(), key);
}

bool JsonHandler::isContains(const QByteArray& body, const QString& key)
{
    QJsonDocument doc;
    // Asks for the key itself, so a key holding null counts as present, which GetObjJsonValue
    // cannot tell from a missing one.
    return parse(body, doc) && doc.object().contains(key);
}

int JsonHandler::getJsonObjectSize(const QByteArray& body)
{
    QJsonDocument doc;
    if (!parse(body, doc)) {
        return 0;
    }
    return doc.object().size();
}

QJsonValue JsonHandler::getJsonTagValue(const QByteArray& body, int index, QString& key)
{
    QJsonDocument doc;
    if (!parse(body, doc)) {
        return QJsonValue(QString());
    }
    QJsonObject obj = doc.object();
    // keys() is sorted, so index follows key order and not the body's: for {"b":1,"a":2} index 0
    // gives "a" and 2.
    QStringList keys = obj.keys();
    if (index < 0 || index >= keys.size()) {
        return QJsonValue(QString());
    }
    key = keys.at(index);
    return obj.value(key);
}

QList<QVariant> JsonHandler::GetObjJsonValueList(const QByteArray& body)
{
    QJsonDocument doc;
    if (!parse(body, doc) || !doc.isArray()) {
        return QList<QVariant>();
    }
    return doc.array().toVariantList();
}

QString JsonHandler::GetObjValueStr(const QJsonObject& obj, const QString& def, const QString& key)
{
    QJsonValue v = obj.value(key);
    return v.isString() ? v.toString() : def;
}

int JsonHandler::GetObjValueInt(const QJsonObject& obj, const QString& key)
{
    QJsonValue v = obj.value(key);
    if (v.isUndefined() || v.isNull()) {
        return 0;
    }
    // toInt gives its default for anything but a whole number in int's range: 12 gives 12, while
    // 12.5 and the string "12" give 0.
    return v.toInt(0);
}

quint64 JsonHandler::GetObjValueLong(const QJsonObject& obj, const QString& key)
{
    QJsonValue v = obj.value(key);
    // Tested first because the variant conversion below would accept a string of digits; here "42"
    // as a string gives 0.
    if (!v.isDouble()) {
        return 0;
    }
    return v.toVariant().toULongLong();
}

bool JsonHandler::GetObjValueBool(const QJsonObject& obj, const QString& key)
{
    QJsonValue v = obj.value(key);
    if (v.isUndefined() || v.isNull()) {
        return false;
    }
    return v.toBool(false);
}

bool JsonHandler::readBoolFromJson(const QString& path, const QString& key, const QString& subKey)
{
    QJsonValue v = fileValue(path, key);
    // Accepts a nested and a flat layout: with key "proxy" and subKey "on", both
    // {"proxy":{"on":true}} and {"proxy":true} give true. In the flat one subKey is ignored.
    return v.isObject() ? GetObjValueBool(v.toObject(), subKey) : v.toBool(false);
}

int JsonHandler::readIntFromJson(const QString& path, const QString& key, const QString& subKey)
{
    QJsonValue v = fileValue(path, key);
    return v.isObject() ? GetObjValueInt(v.toObject(), subKey) : v.toInt(0);
}

QString JsonHandler::readStringFromJson(const QString& path, const QString& key, const QString& subKey)
{
    QJsonValue v = fileValue(path, key);
    return v.isObject() ? GetObjValueStr(v.toObject(), QString(QLatin1String("")), subKey) : v.toString();
}

void JsonHandler::saveValueToJson(const QString& path, const QString& key, const QJsonValue& value)
{
    // Held from the load to the write: two calls of this overload on one handler could otherwise
    // both load the old object, and the later write would lose the earlier key.
    QMutexLocker lock(&m_mutex);
    QJsonObject obj;
    if (!loadForSave(path, obj)) {
        return;
    }
    obj.insert(key, value);
    writeWhole(path, obj);
}

void JsonHandler::saveValueToJson(const QString& path, const QString& key, const QString& subKey,
                                  const QJsonValue& value)
{
    QJsonObject obj;
    if (!loadForSave(path, obj)) {
        return;
    }
    // Saving 1 under "a" and "b" into an empty object gives {"a":{"b":1}}; saving 2 under "a" and
    // "c" then gives {"a":{"b":1,"c":2}}.
    if (!obj.contains(key)) {
        if (subKey.isEmpty()) {
            obj.insert(key, value);
        } else {
            QJsonObject sub;
            sub.insert(subKey, value);
            obj.insert(key, sub);
        }
    } else if (obj.value(key).isObject()) {
        QJsonObject sub = obj.value(key).toObject();
        sub.insert(subKey, value);
        // toObject() gave a copy, so the changed object has to be put back.
        obj.insert(key, sub);
    } else {
        // A flat value stays flat, in the layout the file readers accept without looking at
        // subKey.
        obj.insert(key, value);
    }
    writeWhole(path, obj);
}
