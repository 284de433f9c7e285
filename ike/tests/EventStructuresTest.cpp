// The timeout heap, the descriptor map with its backend notifications,
// and the change list.
#include "EventFixture.h"

#include <vector>

namespace {

// These tests drive the event library's parts directly: the timeout heap, the descriptor map, the
// change list, the backend registry and the deferred-callback queue. No test dispatches events;
// they call one part and inspect its public fields and return values. The heap tests own their
// heap and keep the events on the stack, while the later ones work on the fixture's m_base. Calls
// from the map to its backend are seen through g_told, which a test must reset before counting.
// Backend types swapped in during a test are locals, so they are swapped out again before it
// returns.
TEST(EventHeap, PopsInExpiryOrderAndGrowsByDoubling)
{
    vkr_event_min_heap_t* heap = vkr_event_min_heap_new();
    std::vector<vkr_event_t> evs(9);
    // Unsorted, with 1 appearing twice. The microseconds carry the index, so the two ties still
    // differ: {1, 1} expires before {1, 3}.
    int times[] = {5, 1, 3, 1, 9, 8, 7, 6, 2};
    for (size_t i = 0; i < evs.size(); ++i) {
        vkr_event_min_heap_elem_init(&evs[i]);
        evs[i].timeout = {times[i], (int64_t)i};
    }
    ASSERT_EQ(0, vkr_event_min_heap_push(heap, &evs[0]));
    // The first push allocates 8 slots, so pushes two to eight fit without growing and the ninth
    // moves the capacity to 16.
    EXPECT_EQ(8u, heap->event_capacity);
    for (size_t i = 1; i < 8; ++i) {
        vkr_event_min_heap_push(heap, &evs[i]);
    }
    EXPECT_EQ(8u, heap->event_capacity);
    vkr_event_min_heap_push(heap, &evs[8]);
    EXPECT_EQ(16u, heap->event_capacity) << "the ninth push doubles";
    std::vector<int64_t> popped;
    // Pop returns null on an empty heap, which ends the loop. A popped event must have its heap
    // index reset, since the index says whether the event is in a heap.
    while (vkr_event_t* ev = vkr_event_min_heap_pop(heap)) {
        popped.push_back(ev->timeout.tv_sec);
        EXPECT_EQ(VKR_MIN_HEAP_NONE, ev->min_heap_idx);
    }
    EXPECT_EQ((std::vector<int64_t>{1, 1, 2, 3, 5, 6, 7, 8, 9}), popped);
    EXPECT_TRUE(vkr_event_min_heap_empty(heap));
    vkr_event_min_heap_delete(heap);
}

TEST(EventHeap, EraseKeepsTheOthersInOrder)
{
    vkr_event_min_heap_t* heap = vkr_event_min_heap_new();
    vkr_event_t a, b, c;
    vkr_event_t* all[] = {&a, &b, &c};
    int times[] = {1, 5, 3};
    for (int i = 0; i < 3; ++i) {
        vkr_event_min_heap_elem_init(all[i]);
        all[i]->timeout = {times[i], 0};
        vkr_event_min_heap_push(heap, all[i]);
    }
    // c expires at 3, between a at 1 and b at 5, so a and b must still come out in that order once
    // it is gone.
    EXPECT_EQ(0, vkr_event_min_heap_erase(heap, &c));
    EXPECT_EQ(-1, vkr_event_min_heap_erase(heap, &c)) << "no longer in the heap";
    EXPECT_EQ(&a, vkr_event_min_heap_pop(heap));
    EXPECT_EQ(&b, vkr_event_min_heap_pop(heap));
    // Looking at the top of an empty heap gives null rather than an error.
    EXPECT_EQ(nullptr, vkr_event_min_heap_top(heap));

    // Shifting every expiry by the same amount keeps the order.
    for (int i = 0; i < 3; ++i) {
        // All three events have left the heap, so they can be initialised and pushed again. Their
        // timeouts are kept from the first round: 1, 5 and 3 seconds.
        vkr_event_min_heap_elem_init(all[i]);
        vkr_event_min_heap_push(heap, all[i]);
    }
    vkr_timeval_t off = {0, 500000};
    // The offset is subtracted, with a borrow from the seconds: a goes from 1.0 to 0.5 s, c from
    // 3.0 to 2.5 s, b from 5.0 to 4.5 s.
    vkr_event_min_heap_timeout_adjust(heap, &off);
    EXPECT_EQ(0, a.timeout.tv_sec);
    EXPECT_EQ(500000, a.timeout.tv_usec);
    EXPECT_EQ(&a, vkr_event_min_heap_pop(heap));
    EXPECT_EQ(&c, vkr_event_min_heap_pop(heap));
    // b is still in the heap here; the events live on the test's stack, not in the heap.
    vkr_event_min_heap_delete(heap);
}

// A backend that only counts what it is told.
struct Told {
    int adds = 0, dels = 0;
    // Overwritten by adds and deletes alike, so it must be read right after the call of interest.
    short lastKinds = 0;
} g_told;

// Returning 0 tells the map that the backend accepted the change.
vkr_i32_t CountAdd(vkr_event_base_t*, vkr_i32_t, vkr_i16_t, vkr_i16_t kinds, void*)
{
    ++g_told.adds;
    g_told.lastKinds = kinds;
    return 0;
}

vkr_i32_t CountDel(vkr_event_base_t*, vkr_i32_t, vkr_i16_t, vkr_i16_t kinds, void*)
{
    ++g_told.dels;
    g_told.lastKinds = kinds;
    return 0;
}

using EventMap = EventTest;

// The map answers 1 when the backend was told, 0 when another event already covers or still needs
// that kind, and -1 when it refuses.
TEST_F(EventMap, BackendHearsOnlyOfFirstAndLastInterest)
{
    // A copy of the select backend with two functions replaced; its other functions stay those of
    // select.
    vkr_event_io_type_t counting = vkr_event_select_type;
    counting.p_add = CountAdd;
    counting.p_del = CountDel;
    const vkr_event_io_type_t* real = vkr_event_base_set_iotype(m_base, &counting);
    g_told = Told();

    vkr_event_t r1, r2, w1, et;
    vkr_event_ev_set(&r1, 100, VKR_EV_READ, nullptr, nullptr);
    vkr_event_ev_set(&r2, 100, VKR_EV_READ, nullptr, nullptr);
    vkr_event_ev_set(&w1, 100, VKR_EV_WRITE, nullptr, nullptr);
    vkr_event_ev_set(&et, 100, VKR_EV_READ | VKR_EV_ET, nullptr, nullptr);

    EXPECT_EQ(1, vkr_event_map_io_add(m_base, 100, &r1));
    // Index 100 does not fit in 32 or 64 entries, so the map grows 32, 64, 128.
    EXPECT_EQ(128, m_base->io_map.nentries) << "doubled from 32 until it holds 100";
    EXPECT_EQ(0, vkr_event_map_io_add(m_base, 100, &r2)) << "a second reader is not news";
    EXPECT_EQ(1, vkr_event_map_io_add(m_base, 100, &w1));
    EXPECT_EQ(VKR_EV_WRITE, g_told.lastKinds);
    EXPECT_EQ(2, g_told.adds);
    EXPECT_EQ(-1, vkr_event_map_io_add(m_base, 100, &et)) << "edge and level events do not mix";
    EXPECT_EQ(-1, vkr_event_map_io_add(m_base, 99, &r1)) << "the fd must be the event's";

    // r2 still reads on 100, so the backend must keep its read interest and hears nothing.
    EXPECT_EQ(0, vkr_event_map_io_del(m_base, 100, &r1));
    EXPECT_EQ(0, g_told.dels);
    // This was the last reader, so the delete goes through, naming the read kind although w1 is
    // still there.
    EXPECT_EQ(1, vkr_event_map_io_del(m_base, 100, &r2));
    EXPECT_EQ(VKR_EV_READ, g_told.lastKinds);
    EXPECT_EQ(1, vkr_event_map_io_del(m_base, 100, &w1));
    EXPECT_EQ(2, g_told.dels);
    // 5000 lies beyond the 128 entries of the map and must be refused without growing it.
    EXPECT_EQ(-1, vkr_event_map_io_del(m_base, 5000, &r1));

    // counting is about to go out of scope, so the base must stop pointing at it.
    vkr_event_base_set_iotype(m_base, real);
}

TEST_F(EventMap, ChangeListCancelsAnAddOfTheSameBatch)
{
    struct Case {
        // What the descriptor was registered for before this batch of changes.
        short old;
        short expect_read_change;
    } cases[] = {{0, 0}, {VKR_EV_READ, VKR_EVENT_CHANGE_DEL}};
    for (const Case& c : cases) {
        // idxplus1 is a change's index plus one, so a zeroed area means that the descriptor has no
        // change yet.
        event_changelist_fdinfo area = {0};
        ASSERT_EQ(0, vkr_event_changelist_add(m_base, 7, c.old, VKR_EV_READ | VKR_EV_ET, &area));
        vkr_event_change_t* ch = &m_base->changelist.p_changes[area.idxplus1 - 1];
        EXPECT_EQ(VKR_EVENT_CHANGE_ADD | VKR_EV_ET, ch->read_change);
        // With old events 0 the backend never saw the add, so add and delete cancel to 0. With an
        // old read, the backend still holds that one and a delete must remain.
        ASSERT_EQ(0, vkr_event_changelist_del(m_base, 7, c.old, VKR_EV_READ, &area));
        EXPECT_EQ(c.expect_read_change, ch->read_change) << "old events " << c.old;
        EXPECT_EQ(1, m_base->changelist.n_changes) << "one change per descriptor and batch";
        EXPECT_EQ(64, m_base->changelist.changes_size);
        // Empties the list by hand so that the next case, with its fresh area, starts at slot 0
        // again and counts one change.
        m_base->changelist.n_changes = 0;
    }
    vkr_event_changelist_freemem(&m_base->changelist);
}

TEST_F(EventMap, BackendTypesAndInstancesByName)
{
    for (const char* name : {"poll", "epoll", "select", "signal"}) {
        const vkr_event_io_type_t* type = vkr_event_io_type_get(name);
        ASSERT_NE(nullptr, type) << name;
        EXPECT_STREQ(name, type->p_name);
    }
    EXPECT_EQ(nullptr, vkr_event_io_type_get("epoll (with changelist)")) << "never registered";
    EXPECT_STREQ("select", vkr_event_base_get_iotype(m_base)->p_name);
    EXPECT_STREQ("signal", vkr_event_base_get_sigtype(m_base)->p_name);
    EXPECT_STREQ("test_baseselect", vkr_event_io_get_basename(m_base->p_io));

    // An unknown name makes a new instance, and asking again returns the same one. It is destroyed
    // by name below because the factory outlives the test.
    vkr_event_io_t* fresh = vkr_event_io_get("scratch");
    ASSERT_NE(nullptr, fresh);
    EXPECT_STREQ("poll", vkr_event_io_get_type(fresh)->p_name) << "the first registered type";
    EXPECT_EQ(fresh, vkr_event_io_get("scratch"));
    vkr_factory_product_destroy(vkr_event_io_factory_get(), "scratch");

    // The copy keeps the name "poll", so registering it displaces the type of that name, which is
    // returned. The last call puts the original back before the copy goes out of scope.
    vkr_event_io_type_t replacement = vkr_event_poll_type;
    EXPECT_EQ(&vkr_event_poll_type, vkr_event_io_type_set(&replacement));
    EXPECT_EQ(&replacement, vkr_event_io_type_get("poll"));
    EXPECT_EQ(&replacement, vkr_event_io_type_set(&vkr_event_poll_type));
}

struct Deferred {
    int notified = 0;
    static void Notify(deferred_cb_queue*, void* arg) { ++static_cast<Deferred*>(arg)->notified; }
    // Empty because the queue is never run here; scheduling just needs a function.
    static void Run(deferred_cb*, void*) {}
};

TEST_F(EventMap, DeferredCallbacksQueueOnceAndCancel)
{
    deferred_cb_queue* queue = vkr_event_deferred_cb_queue_get(m_base);
    ASSERT_NE(nullptr, queue);
    Deferred d;
    queue->notify_fn = &Deferred::Notify;
    queue->notify_arg = &d;
    deferred_cb cb;
    vkr_event_deferred_cb_init(&cb, &Deferred::Run, nullptr);
    vkr_event_deferred_cb_schedule(queue, &cb);
    // The callback is already queued, so this neither adds an entry nor notifies again.
    vkr_event_deferred_cb_schedule(queue, &cb);
    EXPECT_EQ(1, queue->active_count) << "queued once";
    EXPECT_EQ(1, d.notified);
    vkr_event_deferred_cb_cancel(queue, &cb);
    // Cancelling a callback that is not queued does nothing; the count stays at 0 instead of going
    // to -1.
    vkr_event_deferred_cb_cancel(queue, &cb);
    EXPECT_EQ(0, queue->active_count);
    EXPECT_TRUE(TAILQ_EMPTY(&queue->deferred_cb_list));
}

}  // namespace
