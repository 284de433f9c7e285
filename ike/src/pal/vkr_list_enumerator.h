/* A cursor over a list that can remove the element under it and can own the list. */
#ifndef VKR_LIST_ENUMERATOR_H
#define VKR_LIST_ENUMERATOR_H

#include "pal/vkr_list.h"

/* The enumerator borrows its list unless made with vkr_list_enumerator_new_with_delete, so a
   borrowed list must outlive its use. */
VKR_BEGIN_DECLS

typedef struct vkr_list_enumerator_st {
    /* Node last returned, or NULL before the start. Removing that node other than through
       vkr_list_enumerator_del_at leaves this pointing at a recycled node. */
    vkr_list_iter_t* p_cur;
    vkr_list_t* p_list;
    vkr_bool_t delete_list;
    /* Used only when delete_list is set; may be NULL. */
    vkr_list_data_delete_cb_t p_delete_cb;
    vkr_bool_t reverse;
} vkr_list_enumerator_t;

vkr_list_enumerator_t* vkr_list_enumerator_new(vkr_list_t* p_list);
vkr_list_enumerator_t* vkr_list_enumerator_new_reverse(vkr_list_t* p_list);
vkr_list_enumerator_t* vkr_list_enumerator_new_with_delete(vkr_list_t* p_list, vkr_list_data_delete_cb_t p_delete_cb);
void vkr_list_enumerator_reset(vkr_list_enumerator_t* p_enumerator);
vkr_bool_t vkr_list_enumerator_enumerate(vkr_list_enumerator_t* p_enumerator, vkr_bool_t enumerate_data, void** pp_out);
void vkr_list_enumerator_del_at(vkr_list_enumerator_t* p_enumerator);
vkr_i32_t vkr_list_enumerator_delete(vkr_list_enumerator_t* p_enumerator);

VKR_END_DECLS

#endif
