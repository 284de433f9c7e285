#include "packagedownload.h"

#include <QFileInfo>

#include "downloadthread.h"
#include "quillgatelog.h"

#define DLLOG(level, text) QGLOG(level, "packagedownload", text)

PackageDownload::PackageDownload(const QString& url, const QString& target, QObject* parent)
    : QObject(parent), m_url(url), m_target(target)
{
}

PackageDownload::~PackageDownload()
{
    delete m_thread;
}

qint64 PackageDownload::fileSize() const
{
    return QFileInfo(m_target).size();
}

void PackageDownload::start()
{
    startAttempt();
}

void PackageDownload::startAttempt()
{
    delete m_thread;
    m_offset = fileSize();
    m_thread = new DownLoadThread(m_url, m_target);
    m_thread->setSupportBreakPoint(true);
    m_thread->setStallTimeout(m_stallSeconds);
    connect(m_thread, &DownLoadThread::downloadProgress, this, &PackageDownload::onProgress);
    connect(m_thread, &DownLoadThread::downLoadFinished, this, &PackageDownload::onFinished);
    connect(m_thread, &DownLoadThread::downLoadError, this, &PackageDownload::onError);
    m_thread->run();
}

void PackageDownload::cancel()
{
    if (!m_ended) {
        DLLOG(QG_LOG_INFO, QStringLiteral("download of %1 cancelled").arg(m_url));
        end(false);
    }
}

void PackageDownload::onProgress(qulonglong received, qulonglong total)
{
    if (m_ended) {
        return;
    }
    const qulonglong offset = static_cast<qulonglong>(m_offset);
    if (received + offset > MAX_PACKAGE_BYTES) {
        DLLOG(QG_LOG_ERROR, QStringLiteral("package %1 larger than %2 bytes").arg(m_url).arg(MAX_PACKAGE_BYTES));
        end(false);
        return;
    }
    emit progress(received + offset, total > 0 ? total + offset : 0);
}

void PackageDownload::onFinished()
{
    if (!m_ended) {
        end(fileSize() > 0);
    }
}

void PackageDownload::onError(int code)
{
    if (m_ended) {
        return;
    }
    // Resume only when the attempt wrote something: a server that keeps
    // failing at once is not asked again.
    if (m_resumes < MAX_RESUMES && fileSize() > m_offset) {
        m_resumes++;
        DLLOG(QG_LOG_INFO, QStringLiteral("download cut at %1 bytes (error %2), resuming").arg(fileSize()).arg(code));
        QMetaObject::invokeMethod(this, [this] { startAttempt(); }, Qt::QueuedConnection);
        return;
    }
    DLLOG(QG_LOG_ERROR, QStringLiteral("download soft file fail, error %1").arg(code));
    end(false);
}

void PackageDownload::end(bool ok)
{
    m_ended = true;
    m_ok = ok;
    if (m_thread != nullptr) {
        m_thread->disconnect(this);
        m_thread->deleteLater();
        m_thread = nullptr;
    }
    emit finished(ok);
}
