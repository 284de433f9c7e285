// Downloads the package into a file of the run's folder on a worker thread
// (libcurl, streamed to the file, hashed on the way with the digest the
// index names, resumed when cut);
// progress and the end reach the owner's thread as signals.
#ifndef PACKAGEDOWNLOAD_H
#define PACKAGEDOWNLOAD_H

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>

#include "packagetransfer.h"

class PackageDownload : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_RESUMES = 3;
    // A package never gets this large; a server sending more is cut off.
    static constexpr qulonglong MAX_PACKAGE_BYTES = 1ULL << 30;
    // The whole download, resumes included, ends by then.
    static constexpr int DEADLINE_SECONDS = 3600;

    PackageDownload(const QString& url, const QString& target, QObject* parent = nullptr);
    ~PackageDownload() override;

    void start();
    void cancel();
    void setStallTimeout(int seconds) { m_limits.stallSeconds = seconds; }
    void setDeadline(int seconds) { m_limits.deadlineSeconds = seconds; }
    void setMaxBytes(qulonglong bytes) { m_limits.maxBytes = bytes; }
    // Before start: the digest taken (SHA-256 unless told).
    void setDigest(PackageDigest digest) { m_digest = digest; }
    bool succeeded() const { return m_ok; }
    int resumes() const { return m_resumes; }
    // One of PackageTransferStatus once finished.
    int status() const { return m_status; }
    // Lower-case hex digest of the downloaded bytes; empty unless it
    // succeeded.
    QString digestHex() const { return m_digestHex; }

signals:
    void progress(qulonglong received, qulonglong total);
    void finished(bool ok);

private:
    void noteProgress();
    void onTransferEnd(int status);
    void stopWorker();

    QString m_url;
    QString m_target;
    PackageTransferLimits m_limits;
    PackageDigest m_digest = DIGEST_SHA256;
    std::unique_ptr<CPackageTransfer> m_transfer;
    std::thread m_worker;
    // At most one progress event waits in the owner's queue.
    std::atomic<bool> m_progressQueued{false};
    QString m_digestHex;
    int m_resumes = 0;
    int m_status = TRANSFER_OK;
    bool m_ok = false;
    bool m_ended = false;
};

#endif
