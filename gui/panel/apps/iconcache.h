// The application icon cache: icon files under temp/ of the data folder, the
// index temp/image.json (icon address -> file base name) and g_imageMap.
#ifndef ICONCACHE_H
#define ICONCACHE_H

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>

class DownLoadThread;

namespace iconcache {

// Icons from the gateway are refused above these bounds before decoding.
constexpr qint64 MAX_FILE_BYTES = 1 << 20;
constexpr int MAX_SIDE = 1024;

QString newBaseName();
QString filePath(const QString& baseName);
QString indexPath();

// Starts the download of iconUrl into the file of baseName; both ends of it
// reach onEnd. Each download has a deadline for the whole transfer
// (deadlineMs(), a test setting); past it the download is given up and onEnd
// runs as for a failure.
DownLoadThread* startDownload(const QString& iconUrl, const QString& baseName, QObject* receiver,
                              const char* onEnd);
int deadlineMs();
void setDeadlineMs(int ms);

// The end of a download reached receiver: later signals of it are ignored
// and it is released.
void endDownload(QObject* download, QObject* receiver);

// Reads the downloaded file of baseName: false (with the reason logged) when
// it is missing, too large or not a picture within the bounds.
bool readIcon(const QString& baseName, const QString& iconUrl, QImage& image, const QString& who);

// Puts pixmap into g_imageMap under iconUrl (the old pixmap stays alive for
// whoever points at it), deletes the file the index named before and
// records baseName for iconUrl.
void store(const QString& iconUrl, const QString& baseName, QPixmap* pixmap);

// Fills g_imageMap at start from the index and the files it names; an entry
// whose file is missing or not a picture is left out.
void loadIndex();

}  // namespace iconcache

#endif
