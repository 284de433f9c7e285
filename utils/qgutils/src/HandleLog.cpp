/*
 * Decouples callers from the log writer through a bounded queue that a detached thread empties.
 * WriteLog copies a text into the queue under the queue mutex and turns on the wake signal; the
 * thread waits on that signal and drains the queue in batches. Shutdown goes through a separately
 * owned gate, so the destructor can wait for the thread while the thread can still report its exit
 * after the writer object is gone. CreateWriteLogThrd and EndWriteLogThrd manage the single global
 * instance.
 */
#include "HandleLog.h"

#include "Waiter.h"

#include <TvnLog.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

CHandleLog* g_pCHandleLog = nullptr;

// Held by shared_ptr from both the writer object and its thread, so the mutex and condition stay
// alive until the later of the two lets go.
struct CHandleLog::ExitGate {
    std::mutex mutex;
    std::condition_variable left;
    bool running = false;
};

namespace {
// Upper limit of texts moved out per lock: 250 queued texts leave as batches of 100, 100 and 50.
const size_t kBatch = 100;

struct ThreadStart {
    CHandleLog* self;
    std::shared_ptr<CHandleLog::ExitGate> gate;
};
}  // namespace

CHandleLog::CHandleLog()
    : m_bEnd(false), m_ownerPid(-1), m_nCount(0), m_exitGate(std::make_shared<ExitGate>())
{
}

CHandleLog::~CHandleLog()
{
    m_bEnd = true;
    // Threads do not survive a fork. A child that inherited this object has no writer thread, so
    // waiting at the gate there would not end.
    bool ownThread = m_ownerPid == getpid();
    m_ownerPid = -1;
    m_queueMutex.Lock();
    m_queue.clear();
    m_nCount = 0;
    // m_bEnd is already set, so a thread woken from its unlimited wait sees it and leaves its
    // loop. Texts still in the queue were dropped just above.
    m_wake.TurnOn();
    m_queueMutex.UnLock();
    if (ownThread) {
        std::unique_lock<std::mutex> lock(m_exitGate->mutex);
        m_exitGate->left.wait(lock, [this] { return !m_exitGate->running; });
    }
}

int CHandleLog::CreateThread()
{
    if (m_ownerPid == getpid()) return 0;
    {
        std::lock_guard<std::mutex> lock(m_exitGate->mutex);
        // Set before the thread exists; setting it afterwards could overwrite the false of a
        // thread that had already finished.
        m_exitGate->running = true;
    }
    // Lives on the heap because the thread may read it after this call has returned. The thread
    // deletes it, or the failure branch below does.
    auto* start = new ThreadStart{this, m_exitGate};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &CHandleLog::ThrdWriteLog, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        std::lock_guard<std::mutex> lock(m_exitGate->mutex);
        m_exitGate->running = false;
        TvnWriteLog(V4LOG_INFO, "Create WriteLog thread fail!");
        return -1;
    }
    m_ownerPid = getpid();
    return 0;
}

int CHandleLog::WriteLog(const char* text)
{
    if (text == nullptr) return -1;
    std::array<char, QG_HANDLELOG_TEXT_SIZE> entry;
    strncpy(entry.data(), text, entry.size() - 1);
    entry[entry.size() - 1] = '\0';
    m_queueMutex.Lock();
    // A full queue refuses the new text and keeps the older ones; the caller sees -1.
    if (m_nCount >= QG_HANDLELOG_MAX_QUEUED) {
        m_queueMutex.UnLock();
        return -1;
    }
    m_queue.push_back(entry);
    ++m_nCount;
    m_queueMutex.UnLock();
    m_wake.TurnOn();
    return 0;
}

int CHandleLog::EndThread()
{
    m_bEnd = true;
    m_wake.TurnOn();
    return 0;
}

// Hands the queue to TvnWriteLog in batches, oldest first; turns the wake
// signal off in the same locked step that finds the queue empty, so that a
// text queued meanwhile is not left waiting for the next one.
void CHandleLog::DrainQueue()
{
    for (;;) {
        std::list<std::array<char, QG_HANDLELOG_TEXT_SIZE>> batch;
        m_queueMutex.Lock();
        if (m_queue.empty()) {
            m_wake.TurnOff();
            m_queueMutex.UnLock();
            return;
        }
        auto end = m_queue.begin();
        size_t n = 0;
        while (end != m_queue.end() && n < kBatch) {
            ++end;
            ++n;
        }
        // Splicing moves the list nodes without copying the texts, and logging the batch after the
        // unlock keeps callers of WriteLog from waiting on log output.
        batch.splice(batch.begin(), m_queue, m_queue.begin(), end);
        m_nCount -= static_cast<long long>(n);
        m_queueMutex.UnLock();
        for (const auto& entry : batch) TvnWriteLog(V4LOG_INFO, "%s", entry.data());
    }
}

void* CHandleLog::ThrdWriteLog(void* arg)
{
    auto* start = static_cast<ThreadStart*>(arg);
    CHandleLog* self = start->self;
    // This copy is declared before the lock at the end, so the lock is released before the gate
    // can be destroyed.
    std::shared_ptr<ExitGate> gate = start->gate;
    delete start;
    while (!self->m_bEnd) {
        self->m_wake.Wait(-1);
        self->DrainQueue();
    }
    TvnWriteLog(V4LOG_INFO, "ThrdWriteLog exit !");
    // Last touch of the writer object above; from here only the gate.
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->running = false;
    gate->left.notify_all();
    return nullptr;
}

long CreateWriteLogThrd()
{
    if (g_pCHandleLog == nullptr) g_pCHandleLog = new CHandleLog();
    return g_pCHandleLog->CreateThread();
}

void EndWriteLogThrd()
{
    if (g_pCHandleLog == nullptr) return;
    g_pCHandleLog->EndThread();
    // The destructor clears the queue, so texts that the thread has not taken by the end of this
    // pause are lost.
    Sleep(2);
    delete g_pCHandleLog;
    g_pCHandleLog = nullptr;
}
