/* Doubly linked list of element pointers with a pool of spare nodes and
 * deletion deferred while a walk is inside the element's callback. */
#ifndef VKR_LIST_H
#define VKR_LIST_H

#include "pal/vkr_types.h"

/* A node is both the stored element and the iterator handed to callers, and it knows its list, so
   it can be removed or inserted before without naming the list. It belongs to the list and may be
   reused after removal, so a kept node pointer is good only while its element is in the list. */
VKR_BEGIN_DECLS

typedef struct vkr_list_iter {
    void* p_data;
    struct vkr_list* p_list;
    struct vkr_list_iter* p_next;
    struct vkr_list_iter* p_prev;
    /* Number of walks now inside this node's callback; removal is deferred while it is 1 or more. */
    vkr_i32_t foreach;
    vkr_i32_t state;
} vkr_list_iter_t;

#define VKR_LIST_ITER_DELETE_PENDING 1

typedef struct vkr_list {
    vkr_list_iter_t* p_head;
    vkr_list_iter_t* p_tail;
    /* Spare nodes, chained through p_next alone. */
    vkr_list_iter_t* p_prepare;
    /* Upper limit for prepare_num; with 0, removed nodes are freed at once. */
    vkr_size_t prepare_max;
    vkr_size_t prepare_num;
    vkr_size_t nelem;
} vkr_list_t;

/* For walks, nonzero stops. vkr_list_sortadd passes the new data as the second argument, and
   nonzero means insert here. */
typedef vkr_u32_t (*vkr_list_func_t)(void* data, void* userdata);
typedef void (*vkr_list_data_delete_cb_t)(void* data);

vkr_list_t* vkr_list_new(vkr_size_t prepare);
void vkr_list_delete(vkr_list_t* list);
void vkr_list_delete_ex(vkr_list_t* list, vkr_list_data_delete_cb_t p_delete_cb);
vkr_list_iter_t* vkr_list_append(vkr_list_t* list, void* data);
vkr_list_iter_t* vkr_list_add(vkr_list_t* list, void* data);
vkr_list_iter_t* vkr_list_prepend(vkr_list_t* list, void* data);
vkr_list_iter_t* vkr_list_iter_insert(vkr_list_iter_t* node, void* data);
vkr_list_iter_t* vkr_list_sortadd(vkr_list_t* list, vkr_list_func_t fn, void* data);
vkr_list_iter_t* vkr_list_lookup(vkr_list_t* list, const void* data);
vkr_list_iter_t* vkr_list_lookadd(vkr_list_t* list, void* data);
void vkr_list_iter_add(vkr_list_t* list, vkr_list_iter_t* node);
void vkr_list_iter_del(vkr_list_iter_t* node);
vkr_i32_t vkr_list_del(vkr_list_t* list, const void* data);
void vkr_list_clear(vkr_list_t* list);
void vkr_list_foreach(vkr_list_t* list, vkr_list_func_t fn, void* userdata);
void vkr_list_rforeach(vkr_list_t* list, vkr_list_func_t fn, void* userdata);
vkr_size_t vkr_list_get_nelem(const vkr_list_t* list);
vkr_i32_t vkr_list_len(const vkr_list_t* list);
vkr_list_iter_t* vkr_list_begin(const vkr_list_t* list);
vkr_list_iter_t* vkr_list_rbegin(const vkr_list_t* list);
vkr_list_iter_t* vkr_list_end(const vkr_list_t* list);
vkr_list_iter_t* vkr_list_rend(const vkr_list_t* list);
vkr_list_iter_t* vkr_list_iter_next(const vkr_list_iter_t* node);
vkr_list_iter_t* vkr_list_iter_prev(const vkr_list_iter_t* node);

VKR_END_DECLS

#endif
