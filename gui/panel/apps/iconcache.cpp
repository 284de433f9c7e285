/*
 * Brings application icons from the gateway to disk and into g_imageMap. A caller takes a fresh
 * base name, starts a download into that name's file, and on its end calls endDownload, then
 * readIcon to check and decode the file, then store to publish the pixmap and record the name in
 * the index. At the next start loadIndex walks that index and puts the files through the same
 * readIcon checks. The base name is what links the steps, so the caller has to keep it until the
 * download ends.
 */
#include "iconcache.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonValue>
#include <QTimer>
#include <QUuid>

#include "basefunc.h"
#include "downloadthread.h"
#include "jsonhandler.h"
#include "ownerfile.h"
#include "quillgatelog.h"
#include "uimanager.h"

namespace iconcache {

namespace {
int g_iconDeadlineMs = 60000;
// Pixmaps replaced in the cache: items and tiles may still show them, so
// they live as long as the process.
QList<QPixmap*>* retiredPixmaps()
{
    static auto* retired = new QList<QPixmap*>;
    return retired;
}
}

#define ICLOG(level, text) QGLOG(level, "appitem", text)

QString newBaseName()
{
    // The Id128 form is 32 hex digits without braces or dashes, so it can serve as a file name as
    // it is.
    return QUuid::createUuid().toString(QUuid::Id128);
}

QString filePath(const QString& baseName)
{
    return QStringLiteral("%1/%2/%3.png").arg(getAppDataLocation(), QStringLiteral("./temp"), baseName);
}

QString indexPath()
{
    return QStringLiteral("%1/%2").arg(getAppDataLocation(), QStringLiteral("./temp/image.json"));
}

int deadlineMs()
{
    return g_iconDeadlineMs;
}

void setDeadlineMs(int ms)
{
    // Downloads already running keep the deadline they started with; the new value counts from the
    // next startDownload.
    g_iconDeadlineMs = ms;
}

// Success and failure are both connected to onEnd, so the receiver cannot tell them apart by the
// call; it has to let readIcon judge the file. onEnd is a SLOT() string whose slot may leave out
// the signals' arguments.
DownLoadThread* startDownload(const QString& iconUrl, const QString& baseName, QObject* receiver, const char* onEnd)
{
    auto* download = new DownLoadThread(iconUrl, filePath(baseName));
    download->setHostArriveParam(1, 3);
    // A larger icon is refused anyway: the transfer ends at the limit.
    download->setBodyLimit(static_cast<int>(MAX_FILE_BYTES));
    QObject::connect(download, SIGNAL(downLoadFinished(QString)), receiver, onEnd);
    QObject::connect(download, SIGNAL(downLoadError(int)), receiver, onEnd);
    // A peer that trickles its answer must not hold the icon forever: past
    // the deadline the download reports an error of its own.
    auto* deadline = new QTimer(download);
    // The timer is a child of the download, so releasing the download also stops its deadline.
    deadline->setSingleShot(true);
    const QString path = filePath(baseName);
    QObject::connect(deadline, &QTimer::timeout, download, [download, path]() {
        // Success is cut off first: a transfer completing after this point must not report a
        // second end.
        QObject::disconnect(download, &DownLoadThread::downLoadFinished, nullptr, nullptr);
        // The partial file goes before the error is reported, because onEnd runs the same way as
        // for a success and would otherwise find something to read.
        QFile::remove(path);
        download->onDownLoadError(DOWNLOAD_NO_RESPONSE);
    });
    deadline->start(g_iconDeadlineMs);
    download->run();
    return download;
}

void endDownload(QObject* download, QObject* receiver)
{
    if (download != nullptr) {
        // One end per download: a late error after the deadline is no second end.
        download->disconnect(receiver);
        // The download is usually the sender of the signal being handled, so it may only be
        // deleted once control is back in the event loop.
        download->deleteLater();
    }
}

// The checks run from cheap to costly: existence, file size, format, the size the header claims,
// and only then the decoding. image is meaningful only when the result is true.
bool readIcon(const QString& baseName, const QString& iconUrl, QImage& image, const QString& who)
{
    const QString path = filePath(baseName);
    restrictToOwner(path);
    if (!QFileInfo::exists(path)) {
        ICLOG(QG_LOG_INFO, QStringLiteral("%1.png is not exist, %2 download fail").arg(baseName, iconUrl));
        return false;
    }
    if (QFileInfo(path).size() > MAX_FILE_BYTES) {
        ICLOG(QG_LOG_INFO, QStringLiteral("%1.png is too large, %2 refused (%3)").arg(baseName, iconUrl, who));
        QFile::remove(path);
        return false;
    }
    QImageReader reader(path);
    // The file is named .png whatever the gateway sent, so the format is taken from the content
    // and not from the suffix.
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead()) {
        ICLOG(QG_LOG_INFO, QStringLiteral("%1.png can not read, %2").arg(baseName, reader.errorString()));
        return false;
    }
    // The header's size first: a small file may still claim a huge picture.
    const QSize size = reader.size();
    // The bound itself is allowed: 1024x1024 passes, 1025x10 is refused. A format that cannot tell
    // its size beforehand is refused as well.
    if (!size.isValid() || size.width() > MAX_SIDE || size.height() > MAX_SIDE) {
        ICLOG(QG_LOG_INFO, QStringLiteral("%1.png is %2x%3, %4 refused")
                               .arg(baseName).arg(size.width()).arg(size.height()).arg(iconUrl));
        return false;
    }
    if (!reader.read(&image)) {
        ICLOG(QG_LOG_INFO, QStringLiteral("%1.png read fail, %2").arg(baseName, reader.errorString()));
        return false;
    }
    if (image.isNull()) {
        ICLOG(QG_LOG_INFO, QStringLiteral("image is null"));
        return false;
    }
    return true;
}

// The cache takes over pixmap; the caller must not delete it afterwards.
void store(const QString& iconUrl, const QString& baseName, QPixmap* pixmap)
{
    QPixmap* old = g_imageMap.value(iconUrl, nullptr);
    // Storing the same pixmap again must not retire it, as it stays in use in the map.
    if (old != nullptr && old != pixmap) {
        retiredPixmaps()->append(old);
    }
    g_imageMap.insert(iconUrl, pixmap);
    ICLOG(QG_LOG_INFO, QStringLiteral("cache map insert:%1").arg(iconUrl));
    JsonHandler json;
    const QString index = indexPath();
    // The old name has to be read before the new one overwrites it, or its file would stay behind
    // with nothing naming it. With an equal name the file is the current icon and is kept.
    const QString previous = json.readStringFromJson(index, iconUrl, QString());
    if (!previous.isEmpty() && previous != baseName && QFile::exists(filePath(previous))) {
        QFile::remove(filePath(previous));
    }
    json.saveValueToJson(index, iconUrl, QJsonValue(baseName));
    restrictToOwner(index);
}

void loadIndex()
{
    JsonHandler json;
    const QByteArray text = readFile(indexPath()).toUtf8();
    const int n = json.getJsonObjectSize(text);
    ICLOG(QG_LOG_INFO, QStringLiteral("json size:%1").arg(n));
    for (int i = 0; i < n; ++i) {
        QString key;
        const QJsonValue value = json.getJsonTagValue(text, i, key);
        // The same bounds as when it was downloaded: the file may have
        // changed since.
        QImage image;
        if (!readIcon(value.toString(), key, image, QStringLiteral("cache"))) {
            continue;
        }
        auto* pixmap = new QPixmap(QPixmap::fromImage(image));
        if (pixmap->isNull()) {
            delete pixmap;
            continue;
        }
        // Deleted at once, where store would retire it: this has to run before items or tiles
        // point into the map.
        delete g_imageMap.value(key, nullptr);
        g_imageMap.insert(key, pixmap);
        ICLOG(QG_LOG_INFO, QStringLiteral("cache map insert:%1").arg(key));
    }
}

}  // namespace iconcache
