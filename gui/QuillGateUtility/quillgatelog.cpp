/*
 * Appends each message to one text file and, once that file is full, renames it into a ring of
 * numbered slots. regLog sets the base name and finds the slot to go on with, so it belongs before
 * the first message. log filters and formats outside the lock, then rotates and writes under
 * m_mutex. The file is opened and closed for each line, so no handle is held across a rotation.
 */
#include "quillgatelog.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QThread>

#include "basefunc.h"

namespace {

const qint64 kRotateSize = 1048576;

QString levelTag(int level)
{
    switch (level) {
    case QG_LOG_FATAL: return QStringLiteral("[FATAL]:");
    case QG_LOG_ERROR: return QStringLiteral("[ERROR]:");
    case QG_LOG_WARNING: return QStringLiteral("[WARNING]:");
    case QG_LOG_INFO: return QStringLiteral("[INFO]:");
    case QG_LOG_DEBUG: return QStringLiteral("[DEBUG]:");
    default: return QStringLiteral("[UNKNOWN]:");
    }
}

}  // namespace

QuillGateLog::QuillGateLog() : QObject(nullptr) {}

QuillGateLog* QuillGateLog::instance()
{
    static QuillGateLog* s_log = new QuillGateLog();
    return s_log;
}

void QuillGateLog::setLogDir(const QString& dir)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dir = dir;
}

// Reads m_dir and m_name without locking: regLog, rotateIfFull and log call it with m_mutex
// already held, and locking the non-recursive mutex again would deadlock.
QString QuillGateLog::currentPath() const
{
    QString dir = m_dir.isEmpty() ? getAppDataLocation() : m_dir;
    return QStringLiteral("%1/%2.txt").arg(dir, m_name);
}

QString QuillGateLog::slotPath(int index) const
{
    return QStringLiteral("%1.%2").arg(currentPath()).arg(index);
}

void QuillGateLog::regLog(const QString& name, int maxIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxIndex = maxIndex;
    m_name = name;
    m_index = 1;
    if (maxIndex < 1) {
        return;
    }
    // The first free slot is where the ring goes on after a restart: with maxIndex 3 and slots 1
    // and 2 on disk, the loop stops at 3.
    for (m_index = 1; m_index <= maxIndex; ++m_index) {
        if (!QFile::exists(slotPath(m_index))) {
            return;
        }
    }
    m_index = 1;
}

// Runs under m_mutex: two threads that both see a full file must not both
// rename, or the second would move the first's fresh file into a slot.
void QuillGateLog::rotateIfFull()
{
    QString current = currentPath();
    // A missing file has size 0 and is not rotated. The size is tested before the write, so the
    // last line may take the file past the limit.
    if (QFileInfo(current).size() < kRotateSize) {
        return;
    }
    QFile::rename(current, slotPath(m_index));
    ++m_index;
    if (m_index > m_maxIndex) {
        m_index = 1;
    }
    // The next slot is emptied ahead of time, because QFile::rename does not overwrite, and the
    // gap tells regLog where to resume. With three slots, filling slot 3 wraps the index to 1 and
    // removes the old slot 1.
    QString next = slotPath(m_index);
    if (QFile::exists(next)) {
        QFile::remove(next);
    }
}

void QuillGateLog::log(int level, const QString& text, const QString& source, int line)
{
    Q_UNUSED(source);
    Q_UNUSED(line);
    // Lower numbers are more severe: at level 3, messages of level 0 to 3 pass and 4 is dropped.
    if (level > m_level) {
        return;
    }
    QString msg = levelTag(level)
                  + QStringLiteral(" %1, [tid %2][Msg]:")
                        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")))
                        .arg(reinterpret_cast<quintptr>(QThread::currentThreadId()))
                  + text;

    std::lock_guard<std::mutex> lock(m_mutex);
    rotateIfFull();
    QFile file(currentPath());
    // Must be asked before open(), which creates the file.
    const bool fresh = !file.exists();
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        if (fresh) {
            // The log names the user's gateways and accounts: the user's alone.
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        QTextStream out(&file);
        out << msg << "\n";
        out.flush();
        file.close();
    }
}
