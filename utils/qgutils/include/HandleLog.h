// The asynchronous log writer: texts queued from any thread are handed to
// TvnWriteLog by one writer thread per process.
#ifndef QG_HANDLELOG_H
#define QG_HANDLELOG_H

#include <qg_export.h>

#include "Signal.h"
#include "qg_lock.h"

#include <sys/types.h>

#include <array>
#include <atomic>
#include <list>
#include <memory>

#define QG_HANDLELOG_TEXT_SIZE 1024
#define QG_HANDLELOG_MAX_QUEUED 3000

class QG_EXPORT CHandleLog {
public:
    CHandleLog();
    // Discards what is still queued and waits until the writer thread has left.
    virtual ~CHandleLog();

    // Starts the detached writer thread unless this process already has
    // one. 0, or -1 when the thread cannot be started.
    int CreateThread();
    // Queues the first 1023 characters of text. 0, or -1 when 3000 texts
    // are waiting (the text is dropped) or text is null.
    int WriteLog(const char* text);
    // Asks the writer thread to leave once the queue is empty. 0.
    int EndThread();

    CHandleLog(const CHandleLog&) = delete;
    CHandleLog& operator=(const CHandleLog&) = delete;

    // Lets the destructor wait for the detached thread; not exported.
    struct __attribute__((visibility("hidden"))) ExitGate;

private:
    __attribute__((visibility("hidden"))) static void* ThrdWriteLog(void* arg);
    __attribute__((visibility("hidden"))) void DrainQueue();

    CMyMutex m_queueMutex;
    CSignal m_wake;
    std::atomic<bool> m_bEnd;
    pid_t m_ownerPid;
    std::list<std::array<char, QG_HANDLELOG_TEXT_SIZE>> m_queue;
    long long m_nCount;
    std::shared_ptr<ExitGate> m_exitGate;
};

// The process's writer, made by CreateWriteLogThrd.
QG_EXPORT extern CHandleLog* g_pCHandleLog;

// Makes the process's writer and starts its thread: 0, or -1 when the
// thread cannot be started (the process goes on without it).
QG_EXPORT long CreateWriteLogThrd();
// Ends the writer thread and destroys the writer.
QG_EXPORT void EndWriteLogThrd();

#endif
