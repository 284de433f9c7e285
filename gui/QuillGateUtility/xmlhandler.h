// Small DOM toolkit for the XML bodies of the service's numbered commands:
// values and attributes found by a path of up to five element names, and
// builders of small documents.
#ifndef XMLHANDLER_H
#define XMLHANDLER_H

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QString>

// Has no fields, so calls influence each other only through the documents and elements passed in.
// Path names after an empty one are ignored: "a", "", "c" ends at a.
class XmlHandler {
public:
    // Parses into doc, which is filled even when false is returned for a root without children.
    bool checkXmlDoc(QString& xml, QDomDocument& doc);

    // Without names it returns the given node; with them, a null element when a step is missing.
    QDomElement getXmlNode(QDomElement node, QString name1 = QString(), QString name2 = QString(),
                           QString name3 = QString(), QString name4 = QString(), QString name5 = QString());
    QDomElement getXmlNode(QString& xml, QString name1 = QString(), QString name2 = QString(),
                           QString name3 = QString(), QString name4 = QString(), QString name5 = QString());
    QString getNodeValue(QDomElement node, QString def, QString name1 = QString(), QString name2 = QString(),
                         QString name3 = QString(), QString name4 = QString(), QString name5 = QString());
    QString getXmlValue(QString& xml, QString def, QString name1 = QString(), QString name2 = QString(),
                        QString name3 = QString(), QString name4 = QString(), QString name5 = QString());
    // For raw message bytes in UTF-8; body is not changed, though it is taken by reference.
    QString msgRespInfoParse(QByteArray& body, QString def, QString name1 = QString(), QString name2 = QString(),
                             QString name3 = QString(), QString name4 = QString(), QString name5 = QString());
    // Mind the order: the default comes before the attribute name, and the path follows.
    QString getNodeAttrValue(QDomElement node, QString def, QString attr, QString name1 = QString(),
                             QString name2 = QString(), QString name3 = QString(), QString name4 = QString(),
                             QString name5 = QString());
    QString getXmlAttrValue(QString& xml, QString def, QString attr, QString name1 = QString(),
                            QString name2 = QString(), QString name3 = QString(), QString name4 = QString(),
                            QString name5 = QString());

    QDomDocument createXmlDoc(QString root);
    // Adds a fresh path each time; use getXmlNode to reach elements that exist.
    QDomElement createSubNode(QDomElement node, QString name1 = QString(), QString name2 = QString(),
                              QString name3 = QString(), QString name4 = QString(), QString name5 = QString());
    QDomElement createXmlNode(QDomDocument& doc, QString name1 = QString(), QString name2 = QString(),
                              QString name3 = QString(), QString name4 = QString(), QString name5 = QString());
    // False when the path is missing, in contrast to addSubNodeValue, which creates it.
    bool setSubNodeValue(QDomElement node, QString value, QString name1 = QString(), QString name2 = QString(),
                         QString name3 = QString(), QString name4 = QString(), QString name5 = QString());
    QDomElement addSubNodeValue(QDomElement node, QString value, QString name1 = QString(),
                                QString name2 = QString(), QString name3 = QString(), QString name4 = QString(),
                                QString name5 = QString());
    // Overwrites the attribute or adds it, but does not create elements.
    bool setNodeAttrValue(QDomElement node, QString value, QString attr, QString name1 = QString(),
                          QString name2 = QString(), QString name3 = QString(), QString name4 = QString(),
                          QString name5 = QString());
    QDomElement replaceNewNode(QDomElement& parent, QString name);
    // For text pasted into markup by hand. Text nodes are escaped when the document is written, so
    // a value treated here first would be escaped twice.
    QString replaceSpecialChar(QString text);
};

#endif
