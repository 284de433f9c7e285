/*
 * Queues tasks under one mutex and lets worker threads take them in order, run them outside the
 * lock and delete them. Nothing runs until InitThread() has started workers. Exit() lets them
 * finish the queued tasks before they return.
 */
#include "ep_async_task.h"

#include "v4_thread.h"

#include <TvnLog.h>

#include <unistd.h>

namespace ep {

namespace {

AsncThreadPool _instance;

void* WorkThreadMain(void* pool)
{
    static_cast<AsncThreadPool*>(pool)->WorkThread();
    return v4_thread_end(0);
}

}  // namespace

AsncThreadPool& AsncThreadPool::Instance()
{
    return _instance;
}

AsncThreadPool::AsncThreadPool() : _task_max_num(10), _is_stop(false) {}

int AsncThreadPool::InitThread(size_t n)
{
    TvnWriteLog(V4LOG_DEBUG, "Create %d asyn IO thread", static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) v4_create_thread(&WorkThreadMain, this, false);
    return 0;
}

int AsncThreadPool::AddTask(AsncTask* task)
{
    int rc = 0;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_task_queue.size() < _task_max_num)
            _task_queue.push(task);
        else
            rc = -1;
    }
    if (rc != 0) TvnWriteLog(V4LOG_ERROR, "Add asyn task failed, asyn thread task is fulled!");
    _cond.notify_one();
    return rc;
}

size_t AsncThreadPool::TaskCount()
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _task_queue.size();
}

void AsncThreadPool::SetTaskMaxNum(size_t n)
{
    std::lock_guard<std::mutex> guard(_mutex);
    // Lowering the limit drops nothing; new tasks are refused until the queue is shorter.
    _task_max_num = n;
}

void AsncThreadPool::Exit()
{
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // Set under the lock, so a worker between its check and its wait cannot miss the wake-up.
        _is_stop = true;
    }
    _cond.notify_all();
}

void AsncThreadPool::WorkThread()
{
    for (;;) {
        AsncTask* task = nullptr;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            while (_task_queue.empty()) {
                // Tested only when the queue is empty, so tasks still queued at the stop run
                // first.
                if (_is_stop) return;
                _cond.wait(lock);
            }
            task = _task_queue.front();
            _task_queue.pop();
        }
        if (!task) continue;
        TvnWriteLog(V4LOG_DEBUG, "Thread[%d] is processing task", static_cast<int>(getpid()));
        task->do_work();
        delete task;
    }
}

int ep_append_task(AsncTask* task)
{
    if (!task) return -1;
    // Maps the pool's -1 to -2, as -1 already means a null task here.
    return AsncThreadPool::Instance().AddTask(task) == 0 ? 0 : -2;
}

}  // namespace ep
