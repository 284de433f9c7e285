/*
 * Fetches a URL on a worker thread and reports progress, completion or an error code by signals.
 * startDownLoad checks the URL and its host, then takes one of three ways: a counted transfer
 * without a body, a blocking libcurl request for HTTPS into memory, or a Qt reply streamed into a
 * file or buffer. The streamed way ends in onDownLoadFinished or onDownLoadError, which close the
 * file and drop the reply before they emit. DownLoadThread owns the thread, relays the worker's
 * signals and stops it on destruction.
 */
#include "downloadthread.h"

#include <QFileInfo>
#include <QNetworkRequest>
#include <QUrl>

#include "EasyLibcurl.h"
#include "basefunc.h"
#include "quillgatelog.h"
#include "rootsettings.h"

#define LOGD(level, text) QGLOG(level, "downloadthread", text)

namespace {

// Chunks of this size stay in the cache from the socket to the file; 1 MiB
// chunks made the copy into the page cache the largest cost of a download.
const qint64 kReadBufferBytes = 256 << 10;

}  // namespace

// Starts from Qt's default configuration, so the certificates from the ca_bundle setting are added
// to the default ones and do not replace them.
QSslConfiguration verifiedTlsConfiguration()
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString bundle = RootSettings::value(QStringLiteral("ca_bundle"));
    if (!bundle.isEmpty()) {
        QList<QSslCertificate> anchors = tls.caCertificates();
        anchors << QSslCertificate::fromPath(bundle);
        tls.setCaCertificates(anchors);
    }
    return tls;
}

DownLoadWorker::DownLoadWorker(const QString& url, const QString& filePath, QObject* parent)
    : QObject(parent), m_filePath(filePath), m_url(url)
{
    m_manager = new QNetworkAccessManager(this);
    if (!filePath.isEmpty()) {
        m_file = new QFile(filePath);
        // Append keeps what an earlier, interrupted download left, so that a resumed one continues
        // at its end.
        if (!m_file->open(QIODevice::WriteOnly | QIODevice::Append)) {
            LOGD(QG_LOG_ERROR, QStringLiteral("DownLoadWorker init failed,open file  %1 failed!").arg(filePath));
        }
    }
}

DownLoadWorker::~DownLoadWorker()
{
    m_manager->deleteLater();
    closeFile();
    delete m_file;
}

void DownLoadWorker::setHostArriveParam(int attempts, int seconds)
{
    m_arriveAttempts = attempts;
    m_arriveSeconds = seconds;
}

// A file that received nothing is removed, so no empty file stays behind. One that never opened,
// or is already closed, is left alone, which makes repeated calls harmless.
void DownLoadWorker::closeFile()
{
    if (m_file != nullptr && m_file->isOpen()) {
        m_file->close();
        if (m_file->size() == 0) {
            m_file->remove();
        }
    }
}

void DownLoadWorker::releaseReply()
{
    if (m_reply != nullptr) {
        // Disconnecting first keeps the finished signal that follows an error from ending the
        // download a second time. deleteLater is needed because this can run inside one of the
        // reply's own signals.
        m_reply->disconnect(this);
        m_reply->deleteLater();
        m_reply = nullptr;
    }
}

void DownLoadWorker::startDownLoad()
{
    LOGD(QG_LOG_DEBUG, QStringLiteral("====== DownLoadWorker::startDownLoad ======"));
    QUrl url(m_url);
    if (!url.isValid()) {
        LOGD(QG_LOG_ERROR, QStringLiteral("url %1 is invalid").arg(m_url));
        onDownLoadError(DOWNLOAD_INVALID_URL);
        return;
    }
    // This check blocks the worker thread, for a time governed by the attempts and seconds set
    // beforehand.
    if (isHostArrive(m_url, m_arriveAttempts, m_arriveSeconds) != 0) {
        LOGD(QG_LOG_ERROR, QStringLiteral("url %1 can't arrive").arg(m_url));
        onDownLoadError(DOWNLOAD_UNREACHABLE);
        return;
    }
    LOGD(QG_LOG_INFO, QStringLiteral("down load url:%1").arg(m_url));
    if (m_discardBody) {
        fetchCounted();
        return;
    }

    const bool https = m_url.startsWith(QStringLiteral("https"));
    // A limit of 0 stands for the default, which depends on whether the body goes to a file or to
    // memory.
    if (m_bodyLimit == 0) {
        m_bodyLimit = intoFile() ? kDefaultFileLimit : kDefaultBodyLimit;
    }
    // Get blocks until the whole body is there, so this way emits no progress; the stop flag is
    // what lets requestStop reach it.
    if (https && !intoFile()) {
        CEasyLibcurl curl;
        curl.SetStallTimeout(m_stallSeconds);
        curl.SetTimeout(m_totalSeconds);
        curl.SetBodyLimit(static_cast<size_t>(m_bodyLimit));
        curl.SetStopFlag(&m_stop);
        if (!curl.Get(m_url.toUtf8().constData())) {
            LOGD(QG_LOG_ERROR, QStringLiteral("get by url error, %1!").arg(QString::fromUtf8(curl.GetError())));
            onDownLoadError(DOWNLOAD_NO_RESPONSE);
            return;
        }
        m_buffer = QByteArray(curl.GetResponse().data(), static_cast<int>(curl.GetResponse().size()));
        emit downLoadFinished(m_url);
        return;
    }

    // Into a file HTTPS streams as HTTP does: a package never sits whole in
    // memory.
    QNetworkRequest request(url);
    if (https) {
        request.setSslConfiguration(verifiedTlsConfiguration());
    }
    // Qt takes milliseconds: 30 seconds become 30000.
    request.setTransferTimeout(m_stallSeconds * 1000);
    if (m_supportBreakPoint) {
        qint64 size = QFileInfo(m_filePath).exists() ? QFileInfo(m_filePath).size() : 0;
        LOGD(QG_LOG_INFO, QStringLiteral("quillgatetmp.download file size %1").arg(size));
        // A file of 1000 bytes asks for "bytes=1000-", the part after the 1000 bytes at hand; an
        // empty one asks for everything from 0.
        request.setRawHeader("Range", QStringLiteral("bytes=%1-").arg(size).toLatin1());
    }
    m_reply = m_manager->get(request);
    if (m_reply == nullptr) {
        LOGD(QG_LOG_ERROR, QStringLiteral("m_reply is null"));
        onDownLoadError(DOWNLOAD_NO_RESPONSE);
        return;
    }
    // The body streams through a bounded buffer into the file (only the
    // latest chunk stays in memory) or into the memory buffer (up to its
    // limit).
    m_reply->setReadBufferSize(kReadBufferBytes);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &DownLoadWorker::updateProgress);
    connect(m_reply, &QNetworkReply::finished, this, &DownLoadWorker::dealHttpFinished);
    connect(m_reply, &QNetworkReply::readyRead, this, &DownLoadWorker::httpReadyRead);
    connect(m_reply, &QNetworkReply::errorOccurred, this,
            [this](QNetworkReply::NetworkError code) { onError(static_cast<int>(code)); });
}

// Moves what the reply has buffered to the file or memory. False means that the body limit would
// be passed; the caller must then end the transfer.
bool DownLoadWorker::takeAvailable()
{
    const qint64 available = m_reply->bytesAvailable();
    if (available <= 0) {
        return true;
    }
    // An error page is no part of the body (a resumed file keeps what it has).
    if (m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400) {
        // The bytes are dropped, not left in place, because a full read buffer would hold up the
        // rest of the transfer.
        m_reply->skip(available);
        return true;
    }
    // The piece that would cross the limit is dropped whole: with a limit of 1000, 900 kept and
    // 200 available, nothing more is stored. m_kept counts this transfer only.
    if (m_kept + available > m_bodyLimit) {
        m_reply->skip(available);
        return false;
    }
    const QByteArray chunk = m_reply->read(available);
    m_kept += chunk.size();
    if (intoFile()) {
        m_file->write(chunk);
        // For a file the buffer holds just the latest piece, not the body.
        m_buffer = chunk;
    } else {
        m_buffer += chunk;
    }
    return true;
}

// Must be switched on before the download starts, since fetchCounted relies on the object made
// here. Switching it off keeps that object.
void DownLoadWorker::setDiscardBody(bool on)
{
    m_discardBody = on;
    if (on && m_counted == nullptr) {
        m_counted.reset(new CCountedFetch);
    }
}

// Called from another thread while the worker may be blocked in a transfer, where a queued call
// would not be served until it returned.
void DownLoadWorker::requestStop()
{
    m_stop = true;
    if (m_counted != nullptr) {
        m_counted->stop();
    }
}

// Skips the URL and host checks of the first run and reuses the same CCountedFetch, whose
// connection may still be open. Without one it falls back to a full start.
void DownLoadWorker::fetchCountedAgain()
{
    if (m_counted == nullptr) {
        startDownLoad();
        return;
    }
    fetchCounted();
}

// Counted only, the body never leaves libcurl's buffer: no copy into Qt's
// buffers and no signal per read, so the count keeps up with the link.
void DownLoadWorker::fetchCounted()
{
    m_counted->setLimits(m_stallSeconds, m_totalSeconds);
    const CCountedFetch::Result result =
        m_counted->fetch(m_url.toStdString(), [this](uint64_t received, uint64_t total) {
            emit downloadProgress(static_cast<qulonglong>(received), static_cast<qulonglong>(total));
        });
    // A stopped fetch emits neither signal, so whoever called requestStop must not wait for one.
    if (result == CCountedFetch::FETCH_DONE) {
        emit downLoadFinished(m_url);
    } else if (result == CCountedFetch::FETCH_FAILED) {
        LOGD(QG_LOG_ERROR, QStringLiteral("get %1 error, %2").arg(m_url, QString::fromUtf8(m_counted->error())));
        emit downLoadError(DOWNLOAD_NO_RESPONSE);
    }
}

void DownLoadWorker::httpReadyRead()
{
    if (m_reply == nullptr) {
        return;
    }
    // Ending on the first refused piece releases the reply, so the rest of an oversized body is
    // not stored.
    if (!takeAvailable()) {
        LOGD(QG_LOG_ERROR, QStringLiteral("body of %1 over %2 bytes, transfer ended").arg(m_url).arg(m_bodyLimit));
        onDownLoadError(DOWNLOAD_TOO_LARGE);
    }
}

void DownLoadWorker::updateProgress(qint64 received, qint64 total)
{
    emit downloadProgress(static_cast<qulonglong>(received), static_cast<qulonglong>(total));
}

// Reached only by a reply without error: a failed reply ends in onError.
void DownLoadWorker::dealHttpFinished()
{
    LOGD(QG_LOG_DEBUG, QStringLiteral("====== DownLoadWorker::dealHttpFinished ======"));
    if (m_reply != nullptr && m_reply->error() != QNetworkReply::NoError) {
        LOGD(QG_LOG_INFO, QStringLiteral("http error:%1").arg(static_cast<int>(m_reply->error())));
        onError(static_cast<int>(m_reply->error()));
        return;
    }
    onDownLoadFinished();
}

void DownLoadWorker::onError(int code)
{
    LOGD(QG_LOG_DEBUG, QStringLiteral("====== DownLoadWorker::onError ======"));
    LOGD(QG_LOG_INFO, QStringLiteral("reply recv error:%1").arg(code));
    onDownLoadError(code);
}

// abort makes the reply report an error, so a running download ends through onError with the usual
// cleanup.
void DownLoadWorker::exitDownLoad()
{
    if (m_reply != nullptr) {
        m_reply->abort();
    }
}

void DownLoadWorker::onDownLoadFinished()
{
    // Bytes that arrived after the last readyRead are still in the reply and must be taken before
    // the file is closed. The signal comes last, so receivers find the file complete.
    if (m_reply != nullptr && !takeAvailable()) {
        onDownLoadError(DOWNLOAD_TOO_LARGE);
        return;
    }
    closeFile();
    releaseReply();
    emit downLoadFinished(m_url);
}

void DownLoadWorker::onDownLoadError(int code)
{
    // Emptying the file makes closeFile remove it. A resumable file is spared because it may hold
    // data from earlier runs.
    if (code == DOWNLOAD_TOO_LARGE && intoFile() && !m_supportBreakPoint) {
        m_file->resize(0);  // no part of a refused body stays behind
    }
    closeFile();
    releaseReply();
    emit downLoadError(code);
}

// The worker gets no parent because Qt cannot move an object with a parent to another thread. The
// thread gets none because it may outlive this object.
DownLoadThread::DownLoadThread(const QString& url, const QString& filePath, QObject* parent)
    : QObject(parent), m_thread(new QThread()), m_worker(new DownLoadWorker(url, filePath))
{
    connect(m_thread, &QThread::started, m_worker, &DownLoadWorker::startDownLoad);
    // The worker is deleted on its own thread as that thread ends, so nothing here deletes it.
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_worker->moveToThread(m_thread);
    connect(m_worker, &DownLoadWorker::downloadProgress, this, &DownLoadThread::onDownLoadProgress);
    connect(m_worker, &DownLoadWorker::downLoadFinished, this, &DownLoadThread::onDownLoadFinished);
    connect(m_worker, &DownLoadWorker::downLoadError, this, &DownLoadThread::onDownLoadError);
}

DownLoadThread::~DownLoadThread()
{
    // The stop request goes straight to the worker and ends a blocking transfer; the queued call
    // after it serves a reply running in the event loop.
    m_worker->requestStop();
    QMetaObject::invokeMethod(m_worker, "exitDownLoad", Qt::QueuedConnection);
    m_thread->quit();
    // The worker may still be blocked, for example in the host check. A running QThread must not
    // be destroyed, so after kStopWaitMs it is left to delete itself.
    if (!m_thread->wait(kStopWaitMs)) {
        LOGD(QG_LOG_INFO, QStringLiteral("download thread still busy, left to end on its own"));
        QThread* thread = m_thread;
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        // A thread that ended just now may have emitted before the line above:
        // deleting it here also drops a deletion already posted.
        if (!thread->wait(100)) {
            // From here the finished connection is responsible for deleting the thread object.
            return;
        }
    }
    delete m_thread;
}

void DownLoadThread::run()
{
    m_thread->start(QThread::InheritPriority);
}

// Like the other setters below, this writes to the worker directly from the caller's thread, so
// the values should be set before run().
void DownLoadThread::setHostArriveParam(int attempts, int seconds)
{
    m_worker->setHostArriveParam(attempts, seconds);
}

void DownLoadThread::setSupportBreakPoint(bool on)
{
    m_worker->setSupportBreakPoint(on);
}

void DownLoadThread::setStallTimeout(int seconds)
{
    m_worker->setStallTimeout(seconds);
}

void DownLoadThread::setTotalTimeout(int seconds)
{
    m_worker->setTotalTimeout(seconds);
}

void DownLoadThread::setBodyLimit(int bytes)
{
    m_worker->setBodyLimit(bytes);
}

void DownLoadThread::setDiscardBody(bool on)
{
    m_worker->setDiscardBody(on);
}

void DownLoadThread::fetchAgain()
{
    // Queued, so it runs on the worker thread once the current transfer has returned to the event
    // loop; the thread keeps running after a download for this.
    QMetaObject::invokeMethod(m_worker, "fetchCountedAgain", Qt::QueuedConnection);
}

// Meant to be read after downLoadFinished. It holds the body of a download into memory, only the
// last piece of one into a file, and nothing from a counted one.
QByteArray DownLoadThread::getDownLoadBuf()
{
    return m_worker->buffer();
}

// Qt queues the worker's signals to this object's thread, so this relay and the two below emit
// there and not on the worker thread.
void DownLoadThread::onDownLoadProgress(qulonglong received, qulonglong total)
{
    emit downloadProgress(received, total);
}

void DownLoadThread::onDownLoadFinished(QString url)
{
    emit downLoadFinished(url);
}

void DownLoadThread::onDownLoadError(int code)
{
    emit downLoadError(code);
}
