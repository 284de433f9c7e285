/* Console lines, the non-fatal assertion report and the hex dump. */
#ifndef VKR_DEBUG_H
#define VKR_DEBUG_H

#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

#define VKR_DEBUG_LINE_MAX 1024

void vkr_debug_ok(const vkr_i8_t* fmt, ...) __attribute__((format(printf, 1, 2)));
void vkr_debug_dbg(const vkr_i8_t* fmt, ...) __attribute__((format(printf, 1, 2)));
void vkr_debug_err(const vkr_i8_t* fmt, ...) __attribute__((format(printf, 1, 2)));
void vkr_debug_dbg_loc(const vkr_i8_t* file, vkr_i32_t line, const vkr_i8_t* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vkr_debug_err_loc(const vkr_i8_t* file, vkr_i32_t line, const vkr_i8_t* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vkr_debug_hexdump(const vkr_i8_t* title, const void* data, vkr_u32_t offset, vkr_u32_t size);
vkr_i32_t vkr_debug_to_log_open(void);
void vkr_debug_to_log_close(void);

/* Reports a NULL required pointer and lets the caller fail in order. */
#define VKR_ASSERT_NOT_NULL(p, opname) \
    vkr_debug_err_loc(__FILE__, __LINE__, "%s: Assertion 'NULL != " #p "' failed", (opname))

/* The two operands of a comparison: reports the first NULL one as an assertion
 * named p_this or p_that; VKR_TRUE when both are set. */
vkr_bool_t vkr_debug_check_pair(const void* p_this, const void* p_that, const vkr_i8_t* opname,
                                const vkr_i8_t* file, vkr_i32_t line);
#define VKR_CHECK_PAIR(p_this, p_that, opname) vkr_debug_check_pair((p_this), (p_that), (opname), __FILE__, __LINE__)

VKR_END_DECLS

#endif
