// Reads values out of JSON bodies and small JSON files, every read with a
// fixed default, and saves single keys into such files.
#ifndef JSONHANDLER_H
#define JSONHANDLER_H

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QString>
#include <QVariant>

// Holds no document between calls: a method given a body parses it afresh and a file method
// rereads its path, so a loop over getJsonTagValue parses the body once per index. Lookups see
// only the root object's own keys, except where a subKey reaches one level further down.
class JsonHandler {
public:
    QJsonValue GetObjJsonValue(const QByteArray& body, const QString& key);
    QString msgRespInfoParse(const QByteArray& body, const QString& def, const QString& key);
    // A body that does not parse gives -1, a missing key 0.
    int msgRespInfoParseInt(const QByteArray& body, const QString& key);
    bool isContains(const QByteArray& body, const QString& key);
    int getJsonObjectSize(const QByteArray& body);
    // key is written only on success, so it keeps the caller's text when index is out of range.
    QJsonValue getJsonTagValue(const QByteArray& body, int index, QString& key);
    QList<QVariant> GetObjJsonValueList(const QByteArray& body);

    QString GetObjValueStr(const QJsonObject& obj, const QString& def, const QString& key);
    int GetObjValueInt(const QJsonObject& obj, const QString& key);
    quint64 GetObjValueLong(const QJsonObject& obj, const QString& key);
    bool GetObjValueBool(const QJsonObject& obj, const QString& key);

    bool readBoolFromJson(const QString& path, const QString& key, const QString& subKey);
    int readIntFromJson(const QString& path, const QString& key, const QString& subKey);
    QString readStringFromJson(const QString& path, const QString& key, const QString& subKey);
    void saveValueToJson(const QString& path, const QString& key, const QJsonValue& value);
    void saveValueToJson(const QString& path, const QString& key, const QString& subKey, const QJsonValue& value);

private:
    QMutex m_mutex;
};

#endif
