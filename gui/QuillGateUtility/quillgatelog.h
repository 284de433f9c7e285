// The desktop program's text log: one line per call, rotated into numbered
// slot files at 1 MiB, filtered by a numeric level.
#ifndef QUILLGATELOG_H
#define QUILLGATELOG_H

#include <atomic>
#include <mutex>

#include <QObject>
#include <QString>

enum QuillGateLogLevel {
    QG_LOG_FATAL = 0,
    QG_LOG_ERROR = 1,
    QG_LOG_WARNING = 2,
    QG_LOG_INFO = 3,
    QG_LOG_DEBUG = 4,
};

class QuillGateLog : public QObject {
public:
    static QuillGateLog* instance();

    void regLog(const QString& name, int maxIndex);
    void log(int level, const QString& text, const QString& source, int line);

    // Folder of the log files; the data folder unless a test points it elsewhere.
    void setLogDir(const QString& dir);

    // Read by every thread that logs (the notification receiver's too).
    std::atomic<int> m_level{QG_LOG_INFO};

private:
    QuillGateLog();
    QString currentPath() const;
    QString slotPath(int index) const;
    void rotateIfFull();

    int m_index = 1;
    int m_maxIndex = 0;
    QString m_name;
    QString m_dir;
    std::mutex m_mutex;  // non-recursive; visible to the thread checker
};

#define QGLOG(level, tag, text) QuillGateLog::instance()->log((level), (text), QStringLiteral(tag), __LINE__)

#endif
