/*
 * Turns trace calls into text and hands it to ike_debug_write. ike_debug and ike_debug_dump pass
 * their variable arguments to ike_debug_vdump, which filters by master switch, module and level,
 * then builds a header line, an optional hex dump and an optional stack trace in one buffer. The
 * builders share an append helper and a running length, so each piece starts where the last one
 * ended, and a piece that reports failure discards the whole trace. The setters change the shared
 * settings that this path reads.
 */
#include "trace/ike_debug_internal.h"

#include "pal/vkr_time.h"

#include <execinfo.h>
#include <stdlib.h>
#include <string.h>

#define IKE_DEBUG_FRAMES_MAX 256
/* Covers ike_debug_backtrace, ike_debug_vdump and the ike_debug or ike_debug_dump wrapper, so the
   listing starts at the calling site as long as none of them is inlined. */
#define IKE_DEBUG_FRAMES_SKIP 3
#define IKE_DEBUG_INDENT "                                "

/* Indexed by module number, so the order must follow debug_module_e. */
static const vkr_i8_t* const s_module_string[MODULE_MAX] = {"ALL", "DMN", "MGR", "CTX", "SPD", "KNL",
                                                             "CFG", "ENC", "SYN", "OTR", "LOG", "DBG"};
static const vkr_i8_t* const s_level_string[LEVEL_MAX] = {"NON", "ERR", "WRN", "INF", "DBG"};
static const vkr_i8_t* const s_dest_string[DEST_MAX] = {"NONE", "CONSOLE", "FILE", "NETWORK"};

static const vkr_i8_t s_ike_dump_header[] =
    IKE_DEBUG_INDENT " 1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 ";

typedef struct ike_debug_st {
    vkr_timeval_t time;
    vkr_i32_t module;
    vkr_i32_t level;
    const vkr_i8_t* p_file;
    vkr_i32_t line;
    const vkr_i8_t* p_func;
} ike_debug_t;

const vkr_i8_t* debug_module_string(vkr_i32_t module)
{
    /* Out-of-range numbers give the text "NULL", not a null pointer, so the result can go straight
       to %s. */
    return module >= MODULE_MIN && module < MODULE_MAX ? s_module_string[module] : "NULL";
}

const vkr_i8_t* debug_level_string(vkr_i32_t level)
{
    return level >= LEVEL_MIN && level < LEVEL_MAX ? s_level_string[level] : "NULL";
}

const vkr_i8_t* debug_dest_string(vkr_i32_t dest)
{
    return dest >= DEST_MIN && dest < DEST_MAX ? s_dest_string[dest] : "";
}

void ike_debug_enable_debug(vkr_bool_t flag)
{
    /* Traced before the switch changes: an "off" can still be written, while an "on" is dropped if
       tracing was off until now. */
    IKE_TRACE(MODULE_DBG, LEVEL_DEBUG, "ike_debug_enable_debug: %s", flag ? "on" : "off");
    IKE_DEBUG_SET(on, flag ? VKR_TRUE : VKR_FALSE);
}

void ike_debug_enable_dump(vkr_bool_t flag)
{
    IKE_TRACE(MODULE_DBG, LEVEL_DEBUG, "ike_debug_enable_dump: %s", flag ? "on" : "off");
    IKE_DEBUG_SET(dump_enable, flag ? VKR_TRUE : VKR_FALSE);
}

void ike_debug_enable_module(vkr_i32_t module, vkr_bool_t on)
{
    vkr_i32_t i;
    vkr_bool_t value = on ? VKR_TRUE : VKR_FALSE;
    if (module == MODULE_ALL) {
        /* Covers numbers 0 to 10. MODULE_DBG, which reports these very changes, keeps its setting
           and must be named to be switched. */
        for (i = MODULE_ALL; i < MODULE_DBG; i++) {
            IKE_TRACE(MODULE_DBG, LEVEL_DEBUG, "ike_debug_enable_module: %s %s", debug_module_string(i),
                      on ? "on" : "off");
            IKE_DEBUG_SET(debug_module[i], value);
        }
    } else if (module > MODULE_ALL && module < MODULE_MAX) {
        IKE_TRACE(MODULE_DBG, LEVEL_DEBUG, "ike_debug_enable_module: %s %s", debug_module_string(module),
                  on ? "on" : "off");
        IKE_DEBUG_SET(debug_module[module], value);
    }
}

void ike_debug_set_debug_align(vkr_i32_t align)
{
    /* Becomes the minimum width of the message column; longer messages are not cut. */
    IKE_DEBUG_SET(debug_align, align);
}

void ike_debug_set_debug_level(vkr_i32_t level)
{
    /* Judged by the old level, so going from DEBUG to ERROR is reported but going from ERROR to
       DEBUG is not. */
    IKE_TRACE(MODULE_DBG, LEVEL_DEBUG, "ike_debug_set_debug_level: %s", debug_level_string(level));
    IKE_DEBUG_SET(debug_level, level);
}

vkr_i32_t ike_debug_get_debug_level(void)
{
    return IKE_DEBUG_GET(debug_level);
}

void ike_debug_set_trace_level(vkr_i32_t level)
{
    IKE_TRACE(MODULE_DBG, LEVEL_DEBUG, "ike_debug_set_trace_level: %s", debug_level_string(level));
    IKE_DEBUG_SET(trace_level, level);
}

void ike_debug_set_file_size_limit(vkr_u32_t limit_mib)
{
    /* The largest accepted value, 2048 MiB, is 2147483648 bytes and fits 32 bits; 4096 would wrap
       to 0. A larger request leaves the old limit in force. */
    if (limit_mib <= 2048) {
        IKE_DEBUG_SET(file_size_limit, limit_mib * 1048576u);
    }
}

/* Appends with snprintf; -1 once the text does not fit. */
static vkr_i32_t ike_debug_append(vkr_i8_t* buf, vkr_u32_t size, vkr_u32_t* p_used, const vkr_i8_t* fmt, ...)
    __attribute__((format(printf, 4, 5)));
static vkr_i32_t ike_debug_append(vkr_i8_t* buf, vkr_u32_t size, vkr_u32_t* p_used, const vkr_i8_t* fmt, ...)
{
    va_list ap;
    int n;
    /* Also keeps the unsigned subtraction below from wrapping round. */
    if (*p_used >= size) {
        return -1;
    }
    va_start(ap, fmt);
    n = vsnprintf(buf + *p_used, size - *p_used, fmt, ap);
    va_end(ap);
    /* A length equal to the room left fails too, because the terminator needs a byte. Ending the
       text at the old length removes the partial piece. */
    if (n < 0 || (vkr_u32_t)n >= size - *p_used) {
        buf[*p_used] = '\0';
        return -1;
    }
    *p_used += (vkr_u32_t)n;
    return 0;
}

static vkr_i32_t ike_debug_dump_string(vkr_i8_t* buf, vkr_u32_t size, vkr_u32_t* p_used, const vkr_u8_t* data,
                                       vkr_u32_t len)
{
    /* A full row takes 129 bytes: 32 for the offset, 96 for 32 values of three characters, and a
       newline. */
    vkr_u32_t i;
    vkr_u32_t line_start = 0;
    if (ike_debug_append(buf, size, p_used, "%s\n", s_ike_dump_header) != 0) {
        return -1;
    }
    for (i = 0; i < len; i++) {
        if (size - *p_used <= 32) {
            /* out of room: keep the whole lines written so far */
            if (i % 32 != 0) {
                *p_used = line_start;
                buf[line_start] = '\0';
            }
            /* Returning success lets the caller carry on with the shortened dump. */
            return 0;
        }
        if (i % 32 == 0) {
            line_start = *p_used;
            /* Thirty digits' width plus colon and space fill 32 columns, which puts the values
               under the header's numbers. */
            if (ike_debug_append(buf, size, p_used, "%30u: ", i) != 0) {
                return -1;
            }
        }
        if (ike_debug_append(buf, size, p_used, "%02X ", data[i]) != 0) {
            return -1;
        }
        /* Ends a row after its 32nd byte or after the last byte of the data, so 40 bytes give rows
           of 32 and 8. */
        if ((i % 32 == 31 || i + 1 == len) && ike_debug_append(buf, size, p_used, "\n") != 0) {
            return -1;
        }
    }
    return 0;
}

static vkr_i32_t ike_debug_backtrace(vkr_i8_t* buf, vkr_u32_t size, vkr_u32_t* p_used, const ike_debug_t* p_dbg)
{
    void* frames[IKE_DEBUG_FRAMES_MAX];
    char** symbols;
    int count = backtrace(frames, IKE_DEBUG_FRAMES_MAX);
    int i;
    vkr_i32_t rc = 0;
    if (ike_debug_append(buf, size, p_used, IKE_DEBUG_INDENT "%s:%d\n", p_dbg->p_file != NULL ? p_dbg->p_file : "",
                         p_dbg->line) != 0) {
        return -1;
    }
    symbols = backtrace_symbols(frames, count);
    /* Without symbols the trace still goes out with its file and line. */
    if (symbols == NULL) {
        return 0;
    }
    for (i = IKE_DEBUG_FRAMES_SKIP; i < count && rc == 0; i++) {
        rc = ike_debug_append(buf, size, p_used, IKE_DEBUG_INDENT "%s\n", symbols[i]);
    }
    /* backtrace_symbols returns one block holding the pointers and the strings, so a single free
       releases it all. */
    free(symbols);
    return rc;
}

static vkr_bool_t ike_debug_wanted(vkr_i32_t module, vkr_i32_t level)
{
    /* MODULE_ALL and LEVEL_NONE are settings, not sources, so a trace that names either is
       dropped. */
    if (!IKE_DEBUG_GET(on) || module <= MODULE_ALL || module >= MODULE_MAX || level <= LEVEL_NONE ||
        level >= LEVEL_MAX) {
        return VKR_FALSE;
    }
    /* A debug level of 2 lets ERROR (1) and WARN (2) through and drops INFO (3). */
    return IKE_DEBUG_GET(debug_level) >= level && IKE_DEBUG_GET(debug_module[module]);
}

void ike_debug_vdump(vkr_i32_t module, vkr_i32_t level, const vkr_i8_t* p_file, vkr_i32_t line,
                     const vkr_i8_t* p_func, const void* p_data, vkr_u32_t data_len, const vkr_i8_t* p_fmt,
                     va_list ap)
{
    ike_debug_t dbg;
    vkr_tm_t tm;
    vkr_i8_t stamp[64];
    vkr_i8_t* msg;
    vkr_i8_t* text;
    vkr_u32_t used = 0;
    int n;

    /* Filtering comes before the allocation and formatting, which keeps disabled traces cheap. */
    if (p_fmt == NULL || !ike_debug_wanted(module, level)) {
        return;
    }
    vkr_time_gettimeofday(&dbg.time);
    dbg.module = module;
    dbg.level = level;
    dbg.p_file = p_file;
    dbg.line = line;
    dbg.p_func = p_func != NULL ? p_func : "";

    /* heap rather than stack: traces run on worker threads with small stacks */
    msg = malloc(2 * IKE_DEBUG_BUF_SIZE);
    if (msg == NULL) {
        return;
    }
    text = msg + IKE_DEBUG_BUF_SIZE;
    n = vsnprintf(msg, IKE_DEBUG_BUF_SIZE, p_fmt, ap);
    /* A message that doesn't fit is dropped whole, not cut. */
    if (n < 0 || n >= IKE_DEBUG_BUF_SIZE) {
        goto out;
    }
    /* vkr_time_loctime fills nine fields at most and none on failure, so the rest must not be left
       undefined for strftime. */
    memset(&tm, 0, sizeof(tm));
    vkr_time_loctime(&dbg.time, &tm);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
    /* Microseconds are shown as milliseconds: 123456 prints as 123. */
    if (ike_debug_append(text, IKE_DEBUG_BUF_SIZE, &used, "[%s] %s.%03d [%s] %-*s [%s]\n", debug_level_string(level),
                         stamp, (int)(dbg.time.tv_usec / 1000), debug_module_string(module),
                         (int)IKE_DEBUG_GET(debug_align), msg, dbg.p_func) != 0) {
        goto out;
    }
    /* With dumping off, the title line is still written without the bytes. */
    if (IKE_DEBUG_GET(dump_enable) && p_data != NULL && data_len > 0 &&
        ike_debug_dump_string(text, IKE_DEBUG_BUF_SIZE, &used, p_data, data_len) != 0) {
        goto out;
    }
    /* Reached only by traces that passed the debug level, so a trace level above it adds nothing. */
    if (IKE_DEBUG_GET(trace_level) >= level && ike_debug_backtrace(text, IKE_DEBUG_BUF_SIZE, &used, &dbg) != 0) {
        goto out;
    }
    /* The text is freed right after this call, so its pointer must not be kept. */
    ike_debug_write(text, used);
out:
    free(msg);
}

void ike_debug(vkr_i32_t module, vkr_i32_t level, const vkr_i8_t* p_file, vkr_i32_t line, const vkr_i8_t* p_func,
               const vkr_i8_t* p_fmt, ...)
{
    va_list ap;
    va_start(ap, p_fmt);
    ike_debug_vdump(module, level, p_file, line, p_func, NULL, 0, p_fmt, ap);
    va_end(ap);
}

void ike_debug_dump(vkr_i32_t module, vkr_i32_t level, const vkr_i8_t* p_file, vkr_i32_t line,
                    const vkr_i8_t* p_func, const void* p_data, vkr_u32_t data_len, const vkr_i8_t* p_fmt, ...)
{
    va_list ap;
    va_start(ap, p_fmt);
    ike_debug_vdump(module, level, p_file, line, p_func, p_data, data_len, p_fmt, ap);
    va_end(ap);
}
