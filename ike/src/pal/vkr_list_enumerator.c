/*
 * Steps through a list by remembering the node last returned, in a direction fixed at creation. A
 * caller makes an enumerator, calls vkr_list_enumerator_enumerate until it returns false, and ends
 * with vkr_list_enumerator_delete, which also destroys the list if the enumerator was made to own
 * it.
 */
#include "pal/vkr_list_enumerator.h"

#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

static vkr_list_enumerator_t* vkr_list_enumerator_make(vkr_list_t* p_list, vkr_bool_t reverse)
{
    vkr_list_enumerator_t* e;
    if (p_list == NULL) {
        return NULL;
    }
    e = vkr_calloc(1, sizeof(*e));
    if (e == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "calloc vkr_list_enumerator_t error");
        return NULL;
    }
    e->p_list = p_list;
    e->reverse = reverse;
    return e;
}

vkr_list_enumerator_t* vkr_list_enumerator_new(vkr_list_t* p_list)
{
    return vkr_list_enumerator_make(p_list, VKR_FALSE);
}

vkr_list_enumerator_t* vkr_list_enumerator_new_reverse(vkr_list_t* p_list)
{
    return vkr_list_enumerator_make(p_list, VKR_TRUE);
}

/* On NULL the list has not been taken over, so the caller still has to free it. */
vkr_list_enumerator_t* vkr_list_enumerator_new_with_delete(vkr_list_t* p_list, vkr_list_data_delete_cb_t p_delete_cb)
{
    vkr_list_enumerator_t* e = vkr_list_enumerator_make(p_list, VKR_FALSE);
    if (e != NULL) {
        e->delete_list = VKR_TRUE;
        e->p_delete_cb = p_delete_cb;
    }
    return e;
}

void vkr_list_enumerator_reset(vkr_list_enumerator_t* p_enumerator)
{
    if (p_enumerator != NULL) {
        p_enumerator->p_cur = NULL;
    }
}

/* A NULL p_cur means before the first element. Running off the end also leaves it NULL, so the
   call after a false result starts again. */
vkr_bool_t vkr_list_enumerator_enumerate(vkr_list_enumerator_t* p_enumerator, vkr_bool_t enumerate_data, void** pp_out)
{
    vkr_list_iter_t* next;
    if (p_enumerator == NULL) {
        return VKR_FALSE;
    }
    if (p_enumerator->p_cur == NULL) {
        next = p_enumerator->reverse ? p_enumerator->p_list->p_tail : p_enumerator->p_list->p_head;
    } else {
        next = p_enumerator->reverse ? p_enumerator->p_cur->p_prev : p_enumerator->p_cur->p_next;
    }
    p_enumerator->p_cur = next;
    if (next == NULL) {
        return VKR_FALSE;
    }
    /* Yields either the element's data or its node, as enumerate_data chooses. */
    if (pp_out != NULL) {
        *pp_out = enumerate_data ? next->p_data : (void*)next;
    }
    return VKR_TRUE;
}

void vkr_list_enumerator_del_at(vkr_list_enumerator_t* p_enumerator)
{
    vkr_list_iter_t* node;
    if (p_enumerator == NULL || p_enumerator->p_cur == NULL) {
        return;
    }
    node = p_enumerator->p_cur;
    /* Steps back so that the next call lands on the element after the removed one: at B in A, B, C
       the cursor returns to A and C comes next. Removing the first element leaves NULL, which
       restarts at the new head. */
    p_enumerator->p_cur = p_enumerator->reverse ? node->p_next : node->p_prev;
    vkr_list_iter_del(node);
}

vkr_i32_t vkr_list_enumerator_delete(vkr_list_enumerator_t* p_enumerator)
{
    if (p_enumerator == NULL) {
        return -1;
    }
    if (p_enumerator->delete_list) {
        /* Without a callback only the nodes and the list are freed; the data is left to its owner. */
        if (p_enumerator->p_delete_cb != NULL) {
            vkr_list_delete_ex(p_enumerator->p_list, p_enumerator->p_delete_cb);
        } else {
            vkr_list_delete(p_enumerator->p_list);
        }
    }
    vkr_free(p_enumerator);
    return 0;
}
