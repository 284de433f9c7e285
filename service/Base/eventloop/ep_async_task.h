// A pool of worker threads that run queued tasks away from the event loops.
#ifndef EP_ASYNC_TASK_H
#define EP_ASYNC_TASK_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <queue>
#include <string>

namespace ep {

struct AsyncResult {
    int _err_code = 0;
    std::string _str_desp;
    void* _pdata = nullptr;
};

class AsncTask {
public:
    virtual ~AsncTask() {}
    virtual void cancel() = 0;
    virtual void do_work() = 0;
    virtual void work_finish(int) = 0;
    AsyncResult& result() { return _result; }

protected:
    AsyncResult _result;
};

class AsncThreadPool {
public:
    static AsncThreadPool& Instance();

    int InitThread(size_t n);
    // 0 when queued (the pool then owns the task); -1 when the queue is full
    // and the caller keeps the task.
    int AddTask(AsncTask* task);
    size_t TaskCount();
    void SetTaskMaxNum(size_t n);
    void Exit();

    AsncThreadPool();
    AsncThreadPool(const AsncThreadPool&) = delete;
    AsncThreadPool& operator=(const AsncThreadPool&) = delete;

    // Body of one worker thread.
    void WorkThread();

private:
    size_t _task_max_num;
    std::queue<AsncTask*> _task_queue;
    bool _is_stop;
    std::mutex _mutex;
    std::condition_variable _cond;
};

// 0 queued; -1 null task; -2 refused because the queue is full (the caller keeps it).
int ep_append_task(AsncTask* task);

}  // namespace ep

#endif
