/*
 * Reads and builds XML through element paths of up to five names. A path starts below the given
 * element, so the root's own name is never part of it. The text-based readers parse and check the
 * document first and then call the node-based ones, which all find their target through walk().
 * Readers fall back to the caller's default when the path leads nowhere, while writers log and
 * report failure. Elements are handles into a shared tree, so a change to one that was found
 * changes the caller's document.
 */
#include "xmlhandler.h"

#include "quillgatelog.h"

#define LOGX(level, text) QGLOG(level, "xmlhandler", text)

namespace {

// Descends by first child elements; an empty name ends the path early.
QDomElement walk(QDomElement node, const QString* names)
{
    // The array must hold five strings. Where several children share a name, only the first is
    // followed, and a target below a later one is not found.
    for (int i = 0; i < 5 && !node.isNull(); ++i) {
        if (names[i].isEmpty()) {
            break;
        }
        node = node.firstChildElement(names[i]);
    }
    return node;
}

}  // namespace

bool XmlHandler::checkXmlDoc(QString& xml, QDomDocument& doc)
{
    if (!doc.setContent(xml.toUtf8())) {
        return false;
    }
    // A well-formed document whose root is empty fails too. The text-based readers then give the
    // default, even for an attribute that sits on that root.
    return doc.documentElement().hasChildNodes();
}

QDomElement XmlHandler::getXmlNode(QDomElement node, QString name1, QString name2, QString name3, QString name4,
                                   QString name5)
{
    if (node.isNull()) {
        LOGX(QG_LOG_ERROR, QStringLiteral("node.isNull()"));
        return node;
    }
    const QString names[5] = {name1, name2, name3, name4, name5};
    return walk(node, names);
}

QDomElement XmlHandler::getXmlNode(QString& xml, QString name1, QString name2, QString name3, QString name4,
                                   QString name5)
{
    QDomDocument doc;
    if (!checkXmlDoc(xml, doc)) {
        return QDomElement();
    }
    return getXmlNode(doc.documentElement(), name1, name2, name3, name4, name5);
}

// For an element b holding 7, the path "b" gives 7. If b exists but is empty, the result is an
// empty string, not def; def is for a missing element. Only the first child is read, and it yields
// nothing when it is itself an element.
QString XmlHandler::getNodeValue(QDomElement node, QString def, QString name1, QString name2, QString name3,
                                 QString name4, QString name5)
{
    const QString names[5] = {name1, name2, name3, name4, name5};
    QDomElement found = walk(node, names);
    if (found.isNull()) {
        return def;
    }
    return found.firstChild().nodeValue();
}

QString XmlHandler::getXmlValue(QString& xml, QString def, QString name1, QString name2, QString name3,
                                QString name4, QString name5)
{
    QDomDocument doc;
    if (!checkXmlDoc(xml, doc)) {
        return def;
    }
    return getNodeValue(doc.documentElement(), def, name1, name2, name3, name4, name5);
}

QString XmlHandler::msgRespInfoParse(QByteArray& body, QString def, QString name1, QString name2, QString name3,
                                     QString name4, QString name5)
{
    // Reads up to the first NUL, so padding behind the text does not upset the parser. A null body
    // becomes empty text, fails the parse and gives def.
    QString xml = body.isNull() ? QString() : QString::fromUtf8(body.constData());
    return getXmlValue(xml, def, name1, name2, name3, name4, name5);
}

QString XmlHandler::getNodeAttrValue(QDomElement node, QString def, QString attr, QString name1, QString name2,
                                     QString name3, QString name4, QString name5)
{
    const QString names[5] = {name1, name2, name3, name4, name5};
    QDomElement found = walk(node, names);
    if (found.isNull()) {
        return def;
    }
    // Here def covers both a missing element and a missing attribute.
    return found.attribute(attr, def);
}

QString XmlHandler::getXmlAttrValue(QString& xml, QString def, QString attr, QString name1, QString name2,
                                    QString name3, QString name4, QString name5)
{
    QDomDocument doc;
    if (!checkXmlDoc(xml, doc)) {
        return def;
    }
    return getNodeAttrValue(doc.documentElement(), def, attr, name1, name2, name3, name4, name5);
}

// The name goes into the markup unescaped, so it must be a legal element name. The new root has no
// children, and checkXmlDoc turns such a document down until something is added.
QDomDocument XmlHandler::createXmlDoc(QString root)
{
    QDomDocument doc;
    doc.setContent(QStringLiteral("%1<%2></%2>")
                       .arg(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"), root));
    return doc;
}

// Makes new elements along the whole path even where the names exist already. Calling it twice
// with "a", "b" gives two a elements with a b in each, and walk() then finds only the first.
// Returns the deepest element.
QDomElement XmlHandler::createSubNode(QDomElement node, QString name1, QString name2, QString name3,
                                      QString name4, QString name5)
{
    if (node.isNull()) {
        LOGX(QG_LOG_ERROR, QStringLiteral("node.isNull()"));
        return node;
    }
    const QString names[5] = {name1, name2, name3, name4, name5};
    QDomDocument doc = node.ownerDocument();
    for (const QString& name : names) {
        if (name.isEmpty()) {
            break;
        }
        QDomElement child = doc.createElement(name);
        // Attached before stepping down, so each further child hangs in the document and not in a
        // loose branch.
        node.appendChild(child);
        node = child;
    }
    return node;
}

QDomElement XmlHandler::createXmlNode(QDomDocument& doc, QString name1, QString name2, QString name3,
                                      QString name4, QString name5)
{
    if (doc.isNull()) {
        LOGX(QG_LOG_ERROR, QStringLiteral("doc.isNull()"));
        return QDomElement();
    }
    // A document without a root passes a null element on, and createSubNode logs it and returns
    // null.
    return createSubNode(doc.documentElement(), name1, name2, name3, name4, name5);
}

// Changes an existing element only; a missing path is not created but gives false.
bool XmlHandler::setSubNodeValue(QDomElement node, QString value, QString name1, QString name2, QString name3,
                                 QString name4, QString name5)
{
    const QString names[5] = {name1, name2, name3, name4, name5};
    QDomElement found = walk(node, names);
    if (found.isNull()) {
        LOGX(QG_LOG_ERROR, QStringLiteral("node.isNull()"));
        return false;
    }
    // The first child is expected to be the text. Without children there is nothing to overwrite,
    // so a text node is added.
    if (found.hasChildNodes()) {
        found.firstChild().setNodeValue(value);
    } else {
        found.appendChild(found.ownerDocument().createTextNode(value));
    }
    return true;
}

QDomElement XmlHandler::addSubNodeValue(QDomElement node, QString value, QString name1, QString name2,
                                        QString name3, QString name4, QString name5)
{
    QDomElement last = createSubNode(node, name1, name2, name3, name4, name5);
    if (last.isNull()) {
        LOGX(QG_LOG_ERROR, QStringLiteral("node.isNull()"));
        return last;
    }
    // With an empty name1, last is node itself, and the text goes behind its present content.
    last.appendChild(last.ownerDocument().createTextNode(value));
    return last;
}

bool XmlHandler::setNodeAttrValue(QDomElement node, QString value, QString attr, QString name1, QString name2,
                                  QString name3, QString name4, QString name5)
{
    const QString names[5] = {name1, name2, name3, name4, name5};
    QDomElement found = walk(node, names);
    if (found.isNull()) {
        LOGX(QG_LOG_ERROR, QStringLiteral("node.isNull()"));
        return false;
    }
    found.setAttribute(attr, value);
    return true;
}

// Removes the first child of that name only, and puts the new one at the end: from a, b, c,
// replacing a gives b, c, a. The parent must not be null.
QDomElement XmlHandler::replaceNewNode(QDomElement& parent, QString name)
{
    QDomDocument doc = parent.ownerDocument();
    QDomElement old = parent.firstChildElement(name);
    if (!old.isNull()) {
        parent.removeChild(old);
    }
    QDomElement fresh = doc.createElement(name);
    // The empty text gives the element a child, so setSubNodeValue later overwrites it instead of
    // adding one.
    fresh.appendChild(doc.createTextNode(QString()));
    parent.appendChild(fresh);
    return fresh;
}

QString XmlHandler::replaceSpecialChar(QString text)
{
    // The ampersand must come first. Done last, it would also hit the entities made by the other
    // steps and turn &lt; into &amp;lt;.
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    text.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
    text.replace(QLatin1Char('\''), QStringLiteral("&apos;"));
    return text;
}
