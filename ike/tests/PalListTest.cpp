// Lists with their spare-node pool, deferred deletion during walks, and enumerators.
#include "pal/vkr_list.h"
#include "pal/vkr_list_enumerator.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Tests the doubly linked list, its pool of spare nodes, its callback walks and the enumerators
// that step through it. Elements are pointers into this array, where each value equals its index,
// so lists hold addresses that stay valid and never need freeing. ListOf builds a list, the test
// changes it, and Contents reads it back for comparison. Callbacks receive their list or record
// through the user pointer. Lists and enumerators are deleted by the test, except where an
// enumerator owns its list.
int g_values[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// Follows only the forward links. Paired with ContentsBackwards, it shows a link that was mended
// in one direction only.
std::vector<int> Contents(vkr_list_t* list)
{
    std::vector<int> out;
    for (vkr_list_iter_t* n = vkr_list_begin(list); n != vkr_list_end(list); n = vkr_list_iter_next(n)) {
        out.push_back(*static_cast<int*>(n->p_data));
    }
    return out;
}

std::vector<int> ContentsBackwards(vkr_list_t* list)
{
    std::vector<int> out;
    for (vkr_list_iter_t* n = vkr_list_rbegin(list); n != vkr_list_rend(list); n = vkr_list_iter_prev(n)) {
        out.push_back(*static_cast<int*>(n->p_data));
    }
    return out;
}

// The caller deletes the list. The spare count is the number of nodes set aside in advance; 0
// starts without any.
vkr_list_t* ListOf(std::initializer_list<int> values, vkr_size_t spare = 0)
{
    vkr_list_t* list = vkr_list_new(spare);
    for (int v : values) {
        vkr_list_append(list, &g_values[v]);
    }
    return list;
}

TEST(PalList, InsertionAtEitherEndAndBeforeANode)
{
    vkr_list_t* list = ListOf({2, 3});
    vkr_list_prepend(list, &g_values[0]);
    // The list is 0, 2, 3 at this point, and inserting before the node of 2 gives 0, 1, 2, 3.
    vkr_list_iter_insert(vkr_list_lookup(list, &g_values[2]), &g_values[1]);
    vkr_list_add(list, &g_values[4]);
    vkr_list_iter_insert(vkr_list_begin(list), &g_values[5]);  // before the head: a prepend
    EXPECT_EQ((std::vector<int>{5, 0, 1, 2, 3, 4}), Contents(list));
    EXPECT_EQ((std::vector<int>{4, 3, 2, 1, 0, 5}), ContentsBackwards(list));
    EXPECT_EQ(6u, vkr_list_get_nelem(list));
    EXPECT_EQ(6, vkr_list_len(list));

    // An element already listed yields its existing node and the count stays at 6; the absent 6
    // further down is added.
    EXPECT_EQ(vkr_list_lookup(list, &g_values[3]), vkr_list_lookadd(list, &g_values[3]));
    EXPECT_EQ(6u, vkr_list_get_nelem(list));
    vkr_list_lookadd(list, &g_values[6]);
    EXPECT_EQ(7u, vkr_list_get_nelem(list));

    // Removes the head and then the tail, where the list's own end pointers have to move. An
    // element that is not listed gives -1.
    EXPECT_EQ(0, vkr_list_del(list, &g_values[5]));
    EXPECT_EQ(0, vkr_list_del(list, &g_values[6]));
    EXPECT_EQ(-1, vkr_list_del(list, &g_values[7]));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), Contents(list));
    vkr_list_clear(list);
    // Clearing empties the list but keeps the list object, which still has to be deleted.
    EXPECT_EQ(nullptr, vkr_list_begin(list));
    EXPECT_EQ(nullptr, vkr_list_rbegin(list));
    EXPECT_EQ(0u, vkr_list_get_nelem(list));
    vkr_list_delete(list);

    EXPECT_EQ(nullptr, vkr_list_append(nullptr, &g_values[0]));
    EXPECT_EQ(0u, vkr_list_get_nelem(nullptr));
    EXPECT_EQ(nullptr, vkr_list_iter_next(nullptr));
}

// Tells whether the listed element belongs after the added one. The comparison is strict, so equal
// values give 0.
vkr_u32_t Greater(void* listed, void* added)
{
    return *static_cast<int*>(listed) > *static_cast<int*>(added);
}

TEST(PalList, SortaddKeepsAscendingOrder)
{
    vkr_list_t* list = vkr_list_new(0);
    // The first 3 arrives when the list is 1, 4, 7 and goes before 4, the first larger element.
    for (int v : {4, 1, 7, 3, 3, 0, 6}) {
        ASSERT_NE(nullptr, vkr_list_sortadd(list, &Greater, &g_values[v]));
    }
    EXPECT_EQ((std::vector<int>{0, 1, 3, 3, 4, 6, 7}), Contents(list));
    EXPECT_EQ(nullptr, vkr_list_sortadd(list, nullptr, &g_values[0]));
    vkr_list_delete(list);
}

// The settings and the record of one walk. Values are never negative, so -1 switches a setting
// off.
struct Walk {
    vkr_list_t* list;
    std::vector<int> seen;
    int remove = -1;     // element deleted when visited
    int append = -1;     // element appended when the first one is visited
    int stop_at = -1;
};

vkr_u32_t Visit(void* data, void* user)
{
    auto* w = static_cast<Walk*>(user);
    int v = *static_cast<int*>(data);
    // Recorded before any deletion, so the visited element is in the list of seen values even when
    // it is removed.
    w->seen.push_back(v);
    if (v == w->remove) {
        vkr_list_del(w->list, data);
    }
    // True on the first visit only; without this limit each visit would append another element.
    if (w->append >= 0 && w->seen.size() == 1) {
        vkr_list_append(w->list, &g_values[w->append]);
    }
    // A nonzero result ends the walk.
    return v == w->stop_at;
}

TEST(PalList, WalksMayDeleteTheirOwnElementAndAppend)
{
    // The fifth row shows that an element appended during a walk is visited by that same walk. The
    // sixth deletes and stops in one callback, and the deletion still takes effect.
    struct Case {
        bool reverse;
        int remove, append, stop_at;
        std::vector<int> seen, left;
    } cases[] = {
        {false, 2, -1, -1, {1, 2, 3}, {1, 3}},
        {true, 2, -1, -1, {3, 2, 1}, {1, 3}},
        {false, 1, -1, -1, {1, 2, 3}, {2, 3}},
        {false, 3, -1, -1, {1, 2, 3}, {1, 2}},
        {false, -1, 5, -1, {1, 2, 3, 5}, {1, 2, 3, 5}},
        {false, 2, -1, 2, {1, 2}, {1, 3}},
        {true, -1, -1, 3, {3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        Walk w;
        w.list = ListOf({1, 2, 3});
        w.remove = c.remove;
        w.append = c.append;
        w.stop_at = c.stop_at;
        if (c.reverse) {
            vkr_list_rforeach(w.list, &Visit, &w);
        } else {
            vkr_list_foreach(w.list, &Visit, &w);
        }
        EXPECT_EQ(c.seen, w.seen);
        EXPECT_EQ(c.left, Contents(w.list));
        // The counter is kept apart from the links, so it is compared separately after deletions
        // during a walk.
        EXPECT_EQ(c.left.size(), vkr_list_get_nelem(w.list));
        vkr_list_delete(w.list);
    }
}

TEST(PalList, PoolKeepsAtMostItsCapacity)
{
    vkr_list_t* list = ListOf({1, 2, 3}, 2);
    EXPECT_EQ(0u, list->prepare_num) << "two spare nodes used, the third allocated";
    for (int v : {1, 2, 3}) {
        vkr_list_del(list, &g_values[v]);
    }
    // Three nodes come free, but the pool takes back only two, its capacity.
    EXPECT_EQ(2u, list->prepare_num);
    EXPECT_EQ(2u, list->prepare_max);
    vkr_list_delete(list);
}

vkr_u32_t DeleteSelf(void* data, void* user)
{
    vkr_list_del(static_cast<vkr_list_t*>(user), data);
    return 0;
}

vkr_u32_t Count(void* data, void* user)
{
    ++*static_cast<int*>(user);
    return 0;
}

TEST(PalList, NodeRecycledAfterDeferredDeletionIsNotDeletedAgain)
{
    vkr_list_t* list = ListOf({1}, 1);
    vkr_list_foreach(list, &DeleteSelf, list);  // deferred, then recycled into the pool
    EXPECT_EQ(0u, vkr_list_get_nelem(list));
    EXPECT_EQ(1u, list->prepare_num);
    // Takes the recycled node from the pool. Its marks from the earlier walk must be cleared, or
    // the next walk would take the new element for one already deleted.
    vkr_list_iter_t* node = vkr_list_append(list, &g_values[4]);
    EXPECT_EQ(0, node->state);
    EXPECT_EQ(0, node->foreach);
    int visits = 0;
    vkr_list_foreach(list, &Count, &visits);
    EXPECT_EQ(1, visits);
    EXPECT_EQ((std::vector<int>{4}), Contents(list));
    vkr_list_delete(list);
}

// Holds the order in which elements were released; tests set the count to 0 before using it.
int g_deleted_order[8];
int g_deleted_count;

void RecordDeleted(void* data)
{
    g_deleted_order[g_deleted_count++] = *static_cast<int*>(data);
}

TEST(PalEnumerator, WalksRemovesAndRestarts)
{
    vkr_list_t* empty = vkr_list_new(0);
    vkr_list_enumerator_t* e = vkr_list_enumerator_new(empty);
    void* out = nullptr;
    EXPECT_FALSE(vkr_list_enumerator_enumerate(e, VKR_TRUE, &out));
    EXPECT_FALSE(vkr_list_enumerator_enumerate(e, VKR_TRUE, &out));
    vkr_list_enumerator_delete(e);
    vkr_list_delete(empty);

    // Remove every element during one forward walk.
    vkr_list_t* list = ListOf({1, 2, 3});
    e = vkr_list_enumerator_new(list);
    std::vector<int> seen;
    while (vkr_list_enumerator_enumerate(e, VKR_TRUE, &out)) {
        seen.push_back(*static_cast<int*>(out));
        // Removes the element just given. The cursor must still find the next one, so the loop
        // sees 1, 2, 3 while the list shrinks to nothing.
        vkr_list_enumerator_del_at(e);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);
    EXPECT_EQ(0u, vkr_list_get_nelem(list));
    EXPECT_FALSE(vkr_list_enumerator_enumerate(e, VKR_TRUE, &out));
    vkr_list_enumerator_delete(e);
    vkr_list_delete(list);

    // Remove the head under the cursor; then restart after the end.
    list = ListOf({1, 2, 3});
    e = vkr_list_enumerator_new(list);
    ASSERT_TRUE(vkr_list_enumerator_enumerate(e, VKR_TRUE, &out));
    vkr_list_enumerator_del_at(e);
    ASSERT_TRUE(vkr_list_enumerator_enumerate(e, VKR_TRUE, &out));
    EXPECT_EQ(2, *static_cast<int*>(out)) << "the new head follows the removed one";
    while (vkr_list_enumerator_enumerate(e, VKR_TRUE, &out)) {
    }
    ASSERT_TRUE(vkr_list_enumerator_enumerate(e, VKR_FALSE, &out)) << "a walk that ended starts again";
    EXPECT_EQ(vkr_list_begin(list), out) << "without data the node itself is given";
    // Rewinds in mid-walk: the next call gives 2 again instead of going on to 3.
    vkr_list_enumerator_reset(e);
    ASSERT_TRUE(vkr_list_enumerator_enumerate(e, VKR_TRUE, &out));
    EXPECT_EQ(2, *static_cast<int*>(out));
    vkr_list_enumerator_delete(e);
    EXPECT_EQ((std::vector<int>{2, 3}), Contents(list)) << "a plain enumerator leaves its list alone";
    vkr_list_delete(list);
}

TEST(PalEnumerator, ReverseWalkAndRemoval)
{
    vkr_list_t* list = ListOf({1, 2, 3});
    vkr_list_enumerator_t* e = vkr_list_enumerator_new_reverse(list);
    std::vector<int> seen;
    void* out;
    while (vkr_list_enumerator_enumerate(e, VKR_TRUE, &out)) {
        int v = *static_cast<int*>(out);
        seen.push_back(v);
        // Removing the middle element going backwards must lead on to 1, not end the walk.
        if (v == 2) {
            vkr_list_enumerator_del_at(e);
        }
    }
    EXPECT_EQ((std::vector<int>{3, 2, 1}), seen);
    EXPECT_EQ((std::vector<int>{1, 3}), Contents(list));
    vkr_list_enumerator_delete(e);
    vkr_list_delete(list);
    EXPECT_EQ(nullptr, vkr_list_enumerator_new(nullptr));
    EXPECT_FALSE(vkr_list_enumerator_enumerate(nullptr, VKR_TRUE, &out));
    EXPECT_EQ(-1, vkr_list_enumerator_delete(nullptr));
}

TEST(PalEnumerator, OwningEnumeratorDeletesListAndElementsHeadFirst)
{
    g_deleted_count = 0;
    // This enumerator takes over the list, so the test must not delete the list itself.
    vkr_list_enumerator_t* e = vkr_list_enumerator_new_with_delete(ListOf({3, 1, 2}), &RecordDeleted);
    void* out;
    ASSERT_TRUE(vkr_list_enumerator_enumerate(e, VKR_TRUE, &out));
    EXPECT_EQ(0, vkr_list_enumerator_delete(e));  // ASan reports the list if it leaked
    // Only one element was enumerated, yet all three are released, from the head on.
    ASSERT_EQ(3, g_deleted_count);
    EXPECT_EQ(3, g_deleted_order[0]);
    EXPECT_EQ(1, g_deleted_order[1]);
    EXPECT_EQ(2, g_deleted_order[2]);

    g_deleted_count = 0;
    vkr_list_delete_ex(ListOf({4, 5}), &RecordDeleted);
    EXPECT_EQ(2, g_deleted_count);
    // Without a release function only the list goes; the elements are left alone.
    vkr_list_enumerator_delete(vkr_list_enumerator_new_with_delete(ListOf({4}), nullptr));
}

}  // namespace
