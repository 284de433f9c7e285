// Fetches one URL on a thread of its own: into a file through Qt's network
// access (optionally resuming), HTTPS into memory through the libcurl
// wrapper. Reports progress, the end, or an error code through signals.
#ifndef DOWNLOADTHREAD_H
#define DOWNLOADTHREAD_H

#include <QByteArray>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

#include "countedfetch.h"

enum DownLoadErrorCode {
    DOWNLOAD_INVALID_URL = 501,
    DOWNLOAD_UNREACHABLE = 502,
    DOWNLOAD_NO_RESPONSE = 503,
    DOWNLOAD_TOO_LARGE = 504,  // the body passed its limit
};

// TLS 1.2 or later, the peer verified against the system's anchors and the
// administrator's bundle ("ca_bundle").
QSslConfiguration verifiedTlsConfiguration();

class DownLoadWorker : public QObject {
    Q_OBJECT
public:
    // A transfer (HTTP or HTTPS) that moves no byte for this long is ended.
    static const int kStallSeconds = 30;
    // A body kept in memory is never longer than this, and a file never
    // longer than kDefaultFileLimit, unless the caller sets another limit.
    static const int kDefaultBodyLimit = 16 << 20;
    static const int kDefaultFileLimit = 1 << 30;

    DownLoadWorker(const QString& url, const QString& filePath, QObject* parent = nullptr);
    ~DownLoadWorker() override;

    void setHostArriveParam(int attempts, int seconds);
    void setSupportBreakPoint(bool on) { m_supportBreakPoint = on; }
    void setStallTimeout(int seconds) { m_stallSeconds = seconds; }
    // The whole transfer's time of an HTTPS fetch into memory (0: none).
    void setTotalTimeout(int seconds) { m_totalSeconds = seconds; }
    // The longest body kept, in memory or in the file (at least 1 byte):
    // past it the transfer ends with DOWNLOAD_TOO_LARGE.
    void setBodyLimit(int bytes) { m_bodyLimit = bytes > 0 ? bytes : 1; }
    // The body goes into the target file as it arrives; the memory buffer
    // then holds only the latest chunk.
    bool intoFile() const { return m_file != nullptr && m_file->isOpen(); }
    // The body is only counted (progress signals, at most every
    // CCountedFetch::kReportMs) and never kept: no limit. Call before the
    // thread starts.
    void setDiscardBody(bool on);
    // From any thread: a counted transfer ends at once, with no signal; a
    // blocking HTTPS transfer within about a second.
    void requestStop();
    // Another counted transfer of the same address once one has finished:
    // the thread, the handle and (where the server keeps it) the connection
    // stay, and the address was reached already.
    Q_INVOKABLE void fetchCountedAgain();
    QByteArray buffer() const { return m_buffer; }

signals:
    void downloadProgress(qulonglong received, qulonglong total);
    void downLoadFinished(QString url);
    void downLoadError(int code);

public slots:
    void startDownLoad();
    void httpReadyRead();
    void updateProgress(qint64 received, qint64 total);
    void dealHttpFinished();
    void onError(int code);
    void exitDownLoad();

private:
    void onDownLoadFinished();
    void onDownLoadError(int code);
    void closeFile();
    void releaseReply();
    // Takes what the reply holds now; false once the body passed its limit.
    bool takeAvailable();
    void fetchCounted();

    QFile* m_file = nullptr;
    QString m_filePath;
    QString m_url;
    QNetworkAccessManager* m_manager = nullptr;
    QNetworkReply* m_reply = nullptr;
    bool m_supportBreakPoint = false;
    QByteArray m_buffer;
    int m_arriveAttempts = 3;
    int m_arriveSeconds = 3;
    int m_stallSeconds = kStallSeconds;
    int m_totalSeconds = 0;
    int m_bodyLimit = 0;  // 0: the default of the body's place
    qint64 m_kept = 0;
    bool m_discardBody = false;
    std::unique_ptr<CCountedFetch> m_counted;
    std::atomic<bool> m_stop{false};
};

class DownLoadThread : public QObject {
    Q_OBJECT
public:
    // The destructor waits this long for the worker's thread; a thread still
    // blocked then (a reachability check, a transfer between two looks at
    // the stop) ends on its own and is deleted when it has.
    static const int kStopWaitMs = 3000;

    DownLoadThread(const QString& url, const QString& filePath, QObject* parent = nullptr);
    ~DownLoadThread() override;

    void run();
    void setHostArriveParam(int attempts, int seconds);
    void setSupportBreakPoint(bool on);
    void setStallTimeout(int seconds);
    void setTotalTimeout(int seconds);
    void setBodyLimit(int bytes);
    void setDiscardBody(bool on);
    // After downLoadFinished of a counted download: the same address again.
    void fetchAgain();
    QByteArray getDownLoadBuf();

signals:
    void downloadProgress(qulonglong received, qulonglong total);
    void downLoadFinished(QString url);
    void downLoadError(int code);

public slots:
    void onDownLoadProgress(qulonglong received, qulonglong total);
    void onDownLoadFinished(QString url);
    void onDownLoadError(int code);

private:
    QThread* m_thread;
    DownLoadWorker* m_worker;
};

#endif
