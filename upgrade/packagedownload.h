// Downloads the package into a file of the run's folder on the download
// thread; a transfer cut short is resumed from the bytes already written.
#ifndef PACKAGEDOWNLOAD_H
#define PACKAGEDOWNLOAD_H

#include <QObject>
#include <QString>

class DownLoadThread;

class PackageDownload : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_RESUMES = 3;
    // A package never gets this large; a server sending more is cut off.
    static constexpr qulonglong MAX_PACKAGE_BYTES = 1ULL << 30;

    PackageDownload(const QString& url, const QString& target, QObject* parent = nullptr);
    ~PackageDownload() override;

    void start();
    void cancel();
    void setStallTimeout(int seconds) { m_stallSeconds = seconds; }
    bool succeeded() const { return m_ok; }
    int resumes() const { return m_resumes; }

signals:
    void progress(qulonglong received, qulonglong total);
    void finished(bool ok);

private slots:
    void onProgress(qulonglong received, qulonglong total);
    void onFinished();
    void onError(int code);

private:
    void startAttempt();
    void end(bool ok);
    qint64 fileSize() const;

    QString m_url;
    QString m_target;
    DownLoadThread* m_thread = nullptr;
    qint64 m_offset = 0;
    int m_resumes = 0;
    int m_stallSeconds = 30;
    bool m_ok = false;
    bool m_ended = false;
};

#endif
