/* Shared state of the tracing files. */
#ifndef IKE_DEBUG_INTERNAL_H
#define IKE_DEBUG_INTERNAL_H

#include "trace/ike_debug.h"

/* Settings are plain values; relaxed atomics keep concurrent reads defined. */
#define IKE_DEBUG_GET(field) __atomic_load_n(&s_debug_mgr.field, __ATOMIC_RELAXED)
#define IKE_DEBUG_SET(field, value) __atomic_store_n(&s_debug_mgr.field, (value), __ATOMIC_RELAXED)

typedef struct ike_debug_dest_st {
    vkr_bool_t enable;
    vkr_i32_t (*p_init)(ike_debug_dest_param_t* p_param);
    void (*p_final)(ike_debug_dest_param_t* p_param);
    void (*p_write)(const vkr_i8_t* text, vkr_u32_t len, ike_debug_dest_param_t* p_param);
    ike_debug_dest_param_t* p_param;
    vkr_mutex_t* p_mutex;
} ike_debug_dest_t;

struct ike_debug_mgr_st {
    vkr_socket_t mgr_fd;
    void* p_mgr_event;
    vkr_bool_t on;
    vkr_bool_t debug_module[MODULE_MAX];
    vkr_i32_t debug_align;
    vkr_i32_t debug_level;
    vkr_i32_t trace_level;
    vkr_bool_t dump_enable;
    vkr_u32_t file_size_limit;
    ike_debug_dest_t* p_debug_dest[DEST_MAX];
};

extern struct ike_debug_mgr_st s_debug_mgr;

/* The folder check applied to destinations named through the control port. */
vkr_bool_t ike_debug_path_inside(const vkr_i8_t* path, const vkr_i8_t* dir);

#endif
