/*
 * Runs one transfer on a worker thread and reports it on the owner's thread. The worker never
 * emits signals itself: it queues calls to this object, and those read the transfer's counters and
 * emit. m_ended is touched on the owner's thread and lets finished go out once, whether cancel()
 * or the transfer's end comes first.
 */
#include "packagedownload.h"

#include "quillgatelog.h"

#define DLLOG(level, text) QGLOG(level, "packagedownload", text)

PackageDownload::PackageDownload(const QString& url, const QString& target, QObject* parent)
    : QObject(parent), m_url(url), m_target(target)
{
    m_limits.maxResumes = MAX_RESUMES;
    m_limits.maxBytes = MAX_PACKAGE_BYTES;
    m_limits.deadlineSeconds = DEADLINE_SECONDS;
}

PackageDownload::~PackageDownload()
{
    stopWorker();
}

void PackageDownload::stopWorker()
{
    // Cancelled before the join, which would otherwise last as long as the transfer does.
    if (m_transfer) {
        m_transfer->cancel();
    }
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void PackageDownload::start()
{
    // One transfer per object: a second start is ignored.
    if (m_transfer) {
        return;
    }
    m_transfer.reset(new CPackageTransfer(m_url.toStdString(), m_target.toStdString(), m_limits, m_digest));
    m_transfer->setProgressHook([this] { noteProgress(); });
    CPackageTransfer* transfer = m_transfer.get();
    m_worker = std::thread([this, transfer] {
        const int status = transfer->run();
        QMetaObject::invokeMethod(this, [this, status] { onTransferEnd(status); }, Qt::QueuedConnection);
    });
}

// On the worker: the window hears of new bytes when it took the last news.
void PackageDownload::noteProgress()
{
    // True means an event is still waiting; it will read the newer counts when it runs.
    if (m_progressQueued.exchange(true)) {
        return;
    }
    QMetaObject::invokeMethod(this,
                              [this] {
                                  // Cleared before the counts are read, so bytes arriving after
                                  // that queue another event.
                                  m_progressQueued = false;
                                  if (!m_ended) {
                                      emit progress(m_transfer->received(), m_transfer->total());
                                  }
                              },
                              Qt::QueuedConnection);
}

void PackageDownload::cancel()
{
    if (!m_ended) {
        DLLOG(QG_LOG_INFO, QStringLiteral("download of %1 cancelled").arg(m_url));
        if (m_transfer) {
            m_transfer->cancel();
        }
        m_status = TRANSFER_CANCELLED;
        // Set before the signal, so a slot that calls cancel() again does nothing.
        m_ended = true;
        emit finished(false);
    }
}

void PackageDownload::onTransferEnd(int status)
{
    // A short wait: the worker posted this call as its last step.
    if (m_worker.joinable()) {
        m_worker.join();
    }
    m_resumes = m_transfer->resumes();
    // After a cancel the owner has already had finished(false); just the resume count is still
    // taken over.
    if (m_ended) {
        return;
    }
    m_ended = true;
    m_status = status;
    m_ok = status == TRANSFER_OK;
    if (m_ok) {
        m_digestHex = QString::fromStdString(m_transfer->digestHex());
        // Listeners get the final counts before finished.
        emit progress(m_transfer->received(), m_transfer->total());
    } else {
        DLLOG(QG_LOG_ERROR, QStringLiteral("download soft file fail, status %1 after %2 bytes and %3 resumes")
                                .arg(status)
                                .arg(m_transfer->received())
                                .arg(m_resumes));
    }
    emit finished(m_ok);
}
