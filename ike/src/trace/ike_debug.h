/* Developer tracing: modules, levels, destinations and the control port. */
#ifndef IKE_DEBUG_H
#define IKE_DEBUG_H

#include "pal/vkr_lock.h"
#include "pal/vkr_socket.h"
#include "pal/vkr_types.h"

#include <stdarg.h>
#include <stdio.h>

VKR_BEGIN_DECLS

typedef enum debug_module_en {
    /* The numbers index the switch and name tables and arrive in control commands, so existing
       ones must stay fixed. A new module needs a name in s_module_string and a higher MODULE_MAX. */
    MODULE_MIN = 0,
    MODULE_ALL = 0,
    MODULE_DMN = 1,
    MODULE_MGR = 2,
    MODULE_CTX = 3,
    MODULE_SPD = 4,
    MODULE_KNL = 5,
    MODULE_CFG = 6,
    MODULE_ENC = 7,
    MODULE_SYN = 8,
    MODULE_OTR = 9,
    MODULE_LOG = 10,
    MODULE_DBG = 11,
    MODULE_MAX = 12
} debug_module_e;

/* Higher numbers are more verbose, and the filter compares them as integers, so the order matters. */
typedef enum debug_level_en {
    LEVEL_MIN = 0,
    LEVEL_NONE = 0,
    LEVEL_ERROR = 1,
    LEVEL_WARN = 2,
    LEVEL_INFO = 3,
    LEVEL_DEBUG = 4,
    LEVEL_MAX = 5
} debug_level_e;

typedef enum debug_dest_type_en { DEST_MIN = 0, DEST_CON = 1, DEST_FILE = 2, DEST_NET = 3, DEST_MAX = 4 } debug_dest_type_e;

/* These values travel as the first byte of a control datagram; renumbering them would break
   existing senders. */
typedef enum ike_debug_cmd_en {
    IKE_DEBUG_CMD_NONE = 0,
    IKE_DEBUG_CMD_REG = 1,
    IKE_DEBUG_CMD_UNREG = 2,
    IKE_DEBUG_CMD_ENABLE_DEBUG = 3,
    IKE_DEBUG_CMD_DEBUG_LEVEL = 4,
    IKE_DEBUG_CMD_TRACE_LEVEL = 5,
    IKE_DEBUG_CMD_ENABLE_DUMP = 6,
    IKE_DEBUG_CMD_ENABLE_MODULE = 7,
    IKE_DEBUG_CMD_DEBUG_ALIGN = 8
} ike_debug_cmd_e;

/* Applies separately to the formatted message and to the finished text with its dump and stack
   trace. */
#define IKE_DEBUG_BUF_SIZE 8192
/* Includes the terminator, so a path has at most 255 characters. */
#define IKE_DEBUG_PATH_SIZE 256
/* The most that is read from one datagram; any excess is discarded by the socket. */
#define IKE_DEBUG_CMD_MAX 1024
#define IKE_DEBUG_MGR_ADDR "127.0.0.1"
#define IKE_DEBUG_MGR_PORT 10500
/* Where destinations named through the control port may lie: the service's
 * log folder and the root-owned runtime folder. */
#define IKE_DEBUG_LOG_DIR "/opt/velmar/data"
#define IKE_DEBUG_NET_DIR "/run/velmar"

typedef struct ike_debug_file_param_st {
    vkr_i8_t path[IKE_DEBUG_PATH_SIZE];
    FILE* p_file;
    vkr_i32_t file_size;
} ike_debug_file_param_t;

typedef struct ike_debug_net_param_st {
    vkr_i8_t path[IKE_DEBUG_PATH_SIZE];
    vkr_socket_t fd;
} ike_debug_net_param_t;

/* Carries no tag: the destination type passed alongside decides which member is valid. */
typedef union ike_debut_dest_param_st {
    ike_debug_file_param_t file;
    ike_debug_net_param_t net;
} ike_debug_dest_param_t;

/* Control datagram parameter, following the command byte. */
typedef union ike_debug_cmd_param_un {
    /* Every member is made of bytes, so there is no padding and the alignment is 1. The union
       takes 257 bytes and can be laid over a receive buffer at an odd offset. */
    struct {
        vkr_u8_t type;
        vkr_i8_t path[IKE_DEBUG_PATH_SIZE];
    } reg;
    /* type, flag, level and align all name the first parameter byte; the command decides which
       applies. */
    vkr_u8_t type;
    vkr_u8_t flag;
    vkr_u8_t level;
    struct {
        vkr_u8_t id;
        vkr_u8_t enable;
    } module;
    vkr_u8_t align;
} ike_debug_cmd_param_u;

vkr_i32_t ike_debug_init(void);
void ike_debug_final(void);
vkr_socket_t ike_debug_open_mgr_socket(void);
void ike_debug_close_mgr_socket(void);
/* Negative while no control socket is open. */
vkr_socket_t ike_debug_get_mgr_socket(void);
/* Ignores what and arg; the descriptor alone decides where commands are read from. */
void ike_debug_recv_event_handler(vkr_i32_t fd, vkr_i16_t what, void* arg);

void ike_debug_enable_debug(vkr_bool_t flag);
void ike_debug_enable_dump(vkr_bool_t flag);
void ike_debug_enable_module(vkr_i32_t module, vkr_bool_t on);
void ike_debug_set_debug_align(vkr_i32_t align);
void ike_debug_set_debug_level(vkr_i32_t level);
vkr_i32_t ike_debug_get_debug_level(void);
void ike_debug_set_trace_level(vkr_i32_t level);
void ike_debug_set_file_size_limit(vkr_u32_t limit_mib);

/* The control command treats NULL as failure and registers nothing. */
ike_debug_dest_param_t* ike_debug_dest_param_new(vkr_i32_t type, const vkr_i8_t* path);
void ike_debug_dest_param_delete(ike_debug_dest_param_t* param);
/* After a nonzero return the caller still owns p_param and must delete it, as
   ike_debug_cmd_register does. */
vkr_i32_t ike_debug_register(vkr_i32_t type, ike_debug_dest_param_t* p_param);
void ike_debug_unregister(vkr_i32_t type);
vkr_i32_t ike_debug_register_default_destination(vkr_i32_t type);
void ike_debug_write(const vkr_i8_t* text, vkr_u32_t len);

/* The format attribute lets the compiler check arguments against p_fmt, the sixth parameter. */
void ike_debug(vkr_i32_t module, vkr_i32_t level, const vkr_i8_t* p_file, vkr_i32_t line, const vkr_i8_t* p_func,
               const vkr_i8_t* p_fmt, ...) __attribute__((format(printf, 6, 7)));
void ike_debug_dump(vkr_i32_t module, vkr_i32_t level, const vkr_i8_t* p_file, vkr_i32_t line,
                    const vkr_i8_t* p_func, const void* p_data, vkr_u32_t data_len, const vkr_i8_t* p_fmt, ...)
    __attribute__((format(printf, 8, 9)));
/* Consumes ap, so a caller that needs the arguments again must va_copy them first. */
void ike_debug_vdump(vkr_i32_t module, vkr_i32_t level, const vkr_i8_t* p_file, vkr_i32_t line,
                     const vkr_i8_t* p_func, const void* p_data, vkr_u32_t data_len, const vkr_i8_t* p_fmt,
                     va_list ap);

const vkr_i8_t* debug_module_string(vkr_i32_t module);
const vkr_i8_t* debug_level_string(vkr_i32_t level);
const vkr_i8_t* debug_dest_string(vkr_i32_t dest);

/* A trace from the calling site. */
#define IKE_TRACE(module, level, ...) ike_debug((module), (level), __FILE__, __LINE__, __func__, __VA_ARGS__)
/* A hex dump of n bytes from the calling site, under a title. */
#define IKE_DUMP(module, level, p, n, ...) \
    ike_debug_dump((module), (level), __FILE__, __LINE__, __func__, (p), (n), __VA_ARGS__)

VKR_END_DECLS

#endif
