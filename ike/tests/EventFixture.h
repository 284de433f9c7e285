// A fresh event library and one base per test, and the small helpers the
// event tests share.
#ifndef GMIKE_EVENT_FIXTURE_H
#define GMIKE_EVENT_FIXTURE_H

#include "event/vkr_event_internal.h"
#include "pal/vkr_socket.h"

#include <gtest/gtest.h>

#include <unistd.h>

class EventTest : public testing::Test {
public:
    static constexpr const char* kName = "test_base";

protected:
    explicit EventTest(bool threads = false) : m_threads(threads) {}

    void SetUp() override
    {
        ASSERT_EQ(0, vkr_event_init_ex(m_threads ? VKR_TRUE : VKR_FALSE));
        m_base = vkr_event_new_base(kName);
        ASSERT_NE(nullptr, m_base);
        ASSERT_EQ(0, vkr_socketpair(AF_INET, SOCK_STREAM, 0, m_pair));
        ASSERT_EQ(0, vkr_socketpair(AF_INET, SOCK_STREAM, 0, m_other));
    }

    void TearDown() override
    {
        vkr_event_delete_base(kName);
        vkr_event_final();
        for (int fd : {m_pair[0], m_pair[1], m_other[0], m_other[1]}) {
            close(fd);
        }
    }

    // An event bound to the test base.
    vkr_event_t* NewEvent(int fd, short kinds, vkr_event_callback_fn cb, void* arg)
    {
        vkr_event_t* ev = vkr_event_new();
        vkr_event_set(ev, fd, kinds, cb, arg);
        EXPECT_EQ(0, vkr_event_set_base(kName, ev));
        return ev;
    }

    // Rebuilds the base on another backend type before any user event exists.
    void *SwitchBackend(const vkr_event_io_type_t* type)
    {
        vkr_event_ev_del(&m_base->th_notify);
        close(m_base->notify_fd[0]);
        close(m_base->notify_fd[1]);
        m_base->notify_fd[0] = m_base->notify_fd[1] = -1;
        vkr_event_io_close(m_base);
        vkr_event_map_io_clear(&m_base->io_map);
        vkr_event_base_set_iotype(m_base, type);
        m_base->p_evbase = vkr_event_io_open(m_base);
        if (m_base->p_evbase != nullptr) {
            vkr_event_base_thread_make_notifiable(m_base);
        }
        return m_base->p_evbase;
    }

    bool m_threads;
    vkr_event_base_t* m_base = nullptr;
    int m_pair[2] = {-1, -1};
    int m_other[2] = {-1, -1};
};

// Counts callback calls and remembers the kinds of the last one.
struct Calls {
    int count = 0;
    short what = 0;
    vkr_event_base_t* breakBase = nullptr;  // loop broken at the first call

    static void Record(vkr_i32_t, vkr_i16_t what, void* arg)
    {
        auto* c = static_cast<Calls*>(arg);
        ++c->count;
        c->what = what;
        if (c->breakBase != nullptr) {
            vkr_event_base_loopbreak(c->breakBase);
        }
    }
};

#endif
