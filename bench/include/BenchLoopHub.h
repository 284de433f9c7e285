// One event loop on a thread of its own, installed as the service's event
// hub for as long as the object lives.
#ifndef BENCH_BENCHLOOPHUB_H
#define BENCH_BENCHLOOPHUB_H

#include <thread>

#include "ep_event_base.h"
#include "v4_thread.h"

namespace qgbench {

class LoopHub : public IEventBaseHub {
public:
    explicit LoopHub(const char* name)
    {
        m_base.setName(name);
        m_base.init();
        m_thread = std::thread([this] {
            m_base.base_thread_id = v4_curent_thread_id();
            m_base.ep_loop();
        });
        EP_SetEventBaseHub(this);
    }
    ~LoopHub() override
    {
        EP_SetEventBaseHub(nullptr);
        m_base.ep_exit(true);
        m_thread.join();
    }
    ep_event_base* GetEventPoll() override { return &m_base; }
    ep_event_base* GetWorkEventPoll(int) override { return &m_base; }

private:
    ep_event_base m_base;
    std::thread m_thread;
};

}  // namespace qgbench

#endif
