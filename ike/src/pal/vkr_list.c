/*
 * Keeps caller pointers in a doubly linked chain whose nodes are drawn from a per-list pool and
 * returned to it. The adding calls that take data meet in vkr_list_insert_before, which gets a
 * node and links it; single removals go through vkr_list_iter_del, which either unlinks at once or
 * marks the node. The walk counts its visits in the node, and that count is what makes a removal
 * wait. Element data is never freed here, except through a callback the caller supplies. There is
 * no locking.
 */
#include "pal/vkr_list.h"

#include "pal/vkr_mem.h"

#include <string.h>

/* Allocates the given number of spare nodes up front; the same number caps the pool later. If one
   allocation fails, the partly built list is released and NULL returned. */
vkr_list_t* vkr_list_new(vkr_size_t prepare)
{
    vkr_size_t i;
    vkr_list_t* list = vkr_calloc(1, sizeof(*list));
    if (list == NULL) {
        return NULL;
    }
    list->prepare_max = prepare;
    for (i = 0; i < prepare; i++) {
        vkr_list_iter_t* node = vkr_calloc(1, sizeof(*node));
        if (node == NULL) {
            vkr_list_delete(list);
            return NULL;
        }
        node->p_next = list->p_prepare;
        list->p_prepare = node;
        list->prepare_num++;
    }
    return list;
}

/* Frees the nodes in use and the spares, but not the data they point to. Do not call it from a
   walk's callback, because the walk still reads the current node. */
void vkr_list_delete(vkr_list_t* list)
{
    vkr_list_iter_t* node;
    if (list == NULL) {
        return;
    }
    while ((node = list->p_head) != NULL) {
        list->p_head = node->p_next;
        vkr_free(node);
    }
    while ((node = list->p_prepare) != NULL) {
        list->p_prepare = node->p_next;
        vkr_free(node);
    }
    vkr_free(list);
}

/* Hands each data pointer to the callback, then frees the list. Call it only when no walk is on an
   element: a deferred removal would leave the head in place and the loop would not end. */
void vkr_list_delete_ex(vkr_list_t* list, vkr_list_data_delete_cb_t p_delete_cb)
{
    if (list == NULL) {
        return;
    }
    while (list->p_head != NULL) {
        /* Taken first, because the removal recycles or frees the node. */
        void* data = list->p_head->p_data;
        vkr_list_iter_del(list->p_head);
        if (p_delete_cb != NULL) {
            p_delete_cb(data);
        }
    }
    vkr_list_delete(list);
}

static vkr_list_iter_t* vkr_list_node_get(vkr_list_t* list, void* data)
{
    vkr_list_iter_t* node = list->p_prepare;
    if (node != NULL) {
        list->p_prepare = node->p_next;
        list->prepare_num--;
        /* A reused node still carries old links, data and state; a leftover delete mark would
           remove the new element on its first walk. */
        memset(node, 0, sizeof(*node));
    } else {
        node = vkr_calloc(1, sizeof(*node));
        if (node == NULL) {
            return NULL;
        }
    }
    node->p_list = list;
    node->p_data = data;
    return node;
}

/* Keeps up to prepare_max spares. With vkr_list_new(2), three appends use both spares and allocate
   one node; removing all three refills the pool with two and frees the third. */
static void vkr_list_node_put(vkr_list_t* list, vkr_list_iter_t* node)
{
    if (list->prepare_num < list->prepare_max) {
        node->p_next = list->p_prepare;
        list->p_prepare = node;
        list->prepare_num++;
    } else {
        vkr_free(node);
    }
}

/* Links node before next (at the tail when next is NULL). */
static void vkr_list_link_before(vkr_list_t* list, vkr_list_iter_t* node, vkr_list_iter_t* next)
{
    node->p_next = next;
    /* Read before next->p_prev is overwritten below. In an empty list both neighbours are NULL, so
       the node becomes head and tail. */
    node->p_prev = next != NULL ? next->p_prev : list->p_tail;
    if (node->p_prev != NULL) {
        node->p_prev->p_next = node;
    } else {
        list->p_head = node;
    }
    if (next != NULL) {
        next->p_prev = node;
    } else {
        list->p_tail = node;
    }
    list->nelem++;
}

static void vkr_list_unlink(vkr_list_iter_t* node)
{
    vkr_list_t* list = node->p_list;
    if (node->p_prev != NULL) {
        node->p_prev->p_next = node->p_next;
    } else {
        list->p_head = node->p_next;
    }
    if (node->p_next != NULL) {
        node->p_next->p_prev = node->p_prev;
    } else {
        list->p_tail = node->p_prev;
    }
    list->nelem--;
    /* Comes last, since the pool reuses p_next and the node may be freed; the caller must not
       touch the node afterwards. */
    vkr_list_node_put(list, node);
}

/* The list is left unchanged when no node can be had. A NULL next appends. */
static vkr_list_iter_t* vkr_list_insert_before(vkr_list_t* list, vkr_list_iter_t* next, void* data)
{
    vkr_list_iter_t* node;
    if (list == NULL) {
        return NULL;
    }
    node = vkr_list_node_get(list, data);
    if (node != NULL) {
        vkr_list_link_before(list, node, next);
    }
    return node;
}

vkr_list_iter_t* vkr_list_append(vkr_list_t* list, void* data)
{
    return vkr_list_insert_before(list, NULL, data);
}

vkr_list_iter_t* vkr_list_add(vkr_list_t* list, void* data)
{
    return vkr_list_append(list, data);
}

vkr_list_iter_t* vkr_list_prepend(vkr_list_t* list, void* data)
{
    return list == NULL ? NULL : vkr_list_insert_before(list, list->p_head, data);
}

vkr_list_iter_t* vkr_list_iter_insert(vkr_list_iter_t* node, void* data)
{
    return node == NULL ? NULL : vkr_list_insert_before(node->p_list, node, data);
}

/* Calls fn with an existing element and the new data, and inserts before the first element for
   which it returns nonzero. If fn means "existing is greater", adding 3 to 1, 3, 5 stops at 5, so
   equal elements keep their order of arrival. */
vkr_list_iter_t* vkr_list_sortadd(vkr_list_t* list, vkr_list_func_t fn, void* data)
{
    vkr_list_iter_t* node;
    if (list == NULL || fn == NULL) {
        return NULL;
    }
    for (node = list->p_head; node != NULL; node = node->p_next) {
        if (fn(node->p_data, data) != 0) {
            break;
        }
    }
    return vkr_list_insert_before(list, node, data);
}

vkr_list_iter_t* vkr_list_lookup(vkr_list_t* list, const void* data)
{
    vkr_list_iter_t* node;
    for (node = list != NULL ? list->p_head : NULL; node != NULL; node = node->p_next) {
        /* Compares the pointers themselves, not what they point to, and the first match wins. */
        if (node->p_data == data) {
            return node;
        }
    }
    return NULL;
}

vkr_list_iter_t* vkr_list_lookadd(vkr_list_t* list, void* data)
{
    vkr_list_iter_t* node = vkr_list_lookup(list, data);
    return node != NULL ? node : vkr_list_add(list, data);
}

/* Links a node supplied by the caller at the head and takes it over: removal later pools it or
   passes it to vkr_free. The node must not be in a list, and its foreach and state should be zero,
   as they are not reset here. */
void vkr_list_iter_add(vkr_list_t* list, vkr_list_iter_t* node)
{
    if (list == NULL || node == NULL) {
        return;
    }
    node->p_list = list;
    vkr_list_link_before(list, node, list->p_head);
}

void vkr_list_iter_del(vkr_list_iter_t* node)
{
    if (node == NULL) {
        return;
    }
    /* A walk is inside this element's callback, so the node is only marked. Until the walk leaves
       it, it stays linked, is still counted and can still be found. */
    if (node->foreach >= 1) {
        node->state |= VKR_LIST_ITER_DELETE_PENDING;
        return;
    }
    vkr_list_unlink(node);
}

/* Removes the first match only and leaves the data alone. 0 is also returned when the removal is
   merely deferred. */
vkr_i32_t vkr_list_del(vkr_list_t* list, const void* data)
{
    vkr_list_iter_t* node = vkr_list_lookup(list, data);
    if (node == NULL) {
        return -1;
    }
    vkr_list_iter_del(node);
    return 0;
}

/* Recycles nodes without looking at their visit count, so unlike vkr_list_iter_del it is not for
   use inside a walk. */
void vkr_list_clear(vkr_list_t* list)
{
    vkr_list_iter_t* node;
    if (list == NULL) {
        return;
    }
    while ((node = list->p_head) != NULL) {
        list->p_head = node->p_next;
        vkr_list_node_put(list, node);
    }
    list->p_tail = NULL;
    list->nelem = 0;
}

static void vkr_list_walk(vkr_list_t* list, vkr_list_func_t fn, void* userdata, int reverse)
{
    vkr_list_iter_t* node;
    if (list == NULL || fn == NULL) {
        return;
    }
    node = reverse ? list->p_tail : list->p_head;
    while (node != NULL) {
        vkr_u32_t stop;
        vkr_list_iter_t* following;
        /* A count rather than a flag, so that nested walks over the same element work: the removal
           waits for the outermost one to leave. */
        node->foreach++;
        stop = fn(node->p_data, userdata);
        /* Read after the callback, so neighbours it added or removed are taken into account, and
           before the unlink, which may recycle the node. */
        following = reverse ? node->p_prev : node->p_next;
        if (--node->foreach == 0 && (node->state & VKR_LIST_ITER_DELETE_PENDING) != 0) {
            vkr_list_unlink(node);
        }
        /* Tested only after the pending removal, so stopping early does not leave a marked node
           behind. */
        if (stop != 0) {
            return;
        }
        node = following;
    }
}

void vkr_list_foreach(vkr_list_t* list, vkr_list_func_t fn, void* userdata)
{
    vkr_list_walk(list, fn, userdata, 0);
}

void vkr_list_rforeach(vkr_list_t* list, vkr_list_func_t fn, void* userdata)
{
    vkr_list_walk(list, fn, userdata, 1);
}

vkr_size_t vkr_list_get_nelem(const vkr_list_t* list)
{
    return list != NULL ? list->nelem : 0;
}

/* Needs a non-NULL list, unlike vkr_list_get_nelem. */
vkr_i32_t vkr_list_len(const vkr_list_t* list)
{
    return (vkr_i32_t)list->nelem;
}

vkr_list_iter_t* vkr_list_begin(const vkr_list_t* list)
{
    return list != NULL ? list->p_head : NULL;
}

vkr_list_iter_t* vkr_list_rbegin(const vkr_list_t* list)
{
    return list != NULL ? list->p_tail : NULL;
}

/* NULL marks the end in both directions, matching what the step functions return past the last
   node. */
vkr_list_iter_t* vkr_list_end(const vkr_list_t* list)
{
    return NULL;
}

vkr_list_iter_t* vkr_list_rend(const vkr_list_t* list)
{
    return NULL;
}

/* Reads the node, so fetch the successor before deleting it. */
vkr_list_iter_t* vkr_list_iter_next(const vkr_list_iter_t* node)
{
    return node != NULL ? node->p_next : NULL;
}

vkr_list_iter_t* vkr_list_iter_prev(const vkr_list_iter_t* node)
{
    return node != NULL ? node->p_prev : NULL;
}
