/*
 * Formats tagged console messages and hex dumps. The variadic functions differ only in tag, stream
 * and source location; they all pass their arguments to vkr_debug_vline, which builds the whole
 * line in stack buffers and hands it to vkr_debug_write for a single write() call. The hex dump
 * prints through stdio instead and flushes at the end.
 */
#include "pal/vkr_debug.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

/* One write per line, so that lines of different threads do not mix. */
static void vkr_debug_write(FILE* stream, const char* line, int len)
{
    /* write() bypasses the stdio buffer, so text already waiting there has to go out first to keep
       the order. */
    fflush(stream);
    if (len > 0 && write(fileno(stream), line, (size_t)len) < 0) {
        /* nothing to report a failed console write to */
    }
}

/* Formats the message cut to the line buffer, then the tagged line around it. */
static void vkr_debug_vline(FILE* stream, const char* tag, const char* file, vkr_i32_t line, const char* fmt,
                            va_list ap)
{
    char msg[VKR_DEBUG_LINE_MAX];
    /* 1024 + 4096 + 64 = 5184 bytes, so a full message still leaves room for the tag, a long file
       name and the line number. */
    char out[VKR_DEBUG_LINE_MAX + 4096 + 64];
    int n;
    if (fmt == NULL) {
        return;
    }
    vsnprintf(msg, sizeof(msg), fmt, ap);
    if (file != NULL) {
        n = snprintf(out, sizeof(out), "%s %s [FILE:%s] [LINE:%d]\n", tag, msg, file, line);
    } else {
        n = snprintf(out, sizeof(out), "%s %s\n", tag, msg);
    }
    /* snprintf returns the length the text would have had uncut. A cut line is set to 5183
       characters, and its last one is replaced to keep the newline. */
    if (n >= (int)sizeof(out)) {
        n = (int)sizeof(out) - 1;
        out[n - 1] = '\n';
    }
    vkr_debug_write(stream, out, n);
}

void vkr_debug_ok(const vkr_i8_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vkr_debug_vline(stdout, "[   OK]", NULL, 0, fmt, ap);
    va_end(ap);
}

void vkr_debug_dbg(const vkr_i8_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vkr_debug_vline(stdout, "[DEBUG]", NULL, 0, fmt, ap);
    va_end(ap);
}

void vkr_debug_err(const vkr_i8_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vkr_debug_vline(stderr, "[ERROR]", NULL, 0, fmt, ap);
    va_end(ap);
}

void vkr_debug_dbg_loc(const vkr_i8_t* file, vkr_i32_t line, const vkr_i8_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    /* NULL would select the short form without a location, so a missing name becomes an empty one. */
    vkr_debug_vline(stdout, "[DEBUG]", file != NULL ? file : "", line, fmt, ap);
    va_end(ap);
}

void vkr_debug_err_loc(const vkr_i8_t* file, vkr_i32_t line, const vkr_i8_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vkr_debug_vline(stderr, "[ERROR]", file != NULL ? file : "", line, fmt, ap);
    va_end(ap);
}

/* size is the end position within data, not a count from offset: offset 16 with size 20 prints one
   row of 4 bytes. A NULL data pointer prints no rows. */
void vkr_debug_hexdump(const vkr_i8_t* title, const void* data, vkr_u32_t offset, vkr_u32_t size)
{
    const unsigned char* bytes = data;
    vkr_u32_t i;
    if (title != NULL) {
        printf("----------------------- begin:%s len:%ld ----------------------\n", title, (long)size);
    }
    if (bytes == NULL) {
        size = 0;
    }
    for (i = offset; i < size; i += 16) {
        char row[128];
        int n = snprintf(row, sizeof(row), "%08x: ", i);
        vkr_u32_t count = size - i < 16 ? size - i : 16;
        vkr_u32_t k;
        for (k = 0; k < 16; k++) {
            if (k < count) {
                n += snprintf(row + n, sizeof(row) - (size_t)n, "%02X", bytes[i + k]);
            } else {
                /* Blanks stand in for missing bytes, so that the text column of a short last row
                   lines up. */
                n += snprintf(row + n, sizeof(row) - (size_t)n, "  ");
            }
            if (k % 2 == 1) {
                row[n++] = ' ';
            }
        }
        row[n++] = ' ';
        for (k = 0; k < count; k++) {
            unsigned char c = bytes[i + k];
            /* Bytes outside printable ASCII become dots, as control codes would upset the console. */
            row[n++] = (char)(c >= 32 && c <= 126 ? c : '.');
        }
        row[n] = '\0';
        printf("%s\n", row);
    }
    if (title != NULL) {
        printf("----------------------- end:%s len:%ld -----------------------\n", title, (long)size);
    }
    fflush(stdout);
}

/* Stops at the first NULL, so two NULL operands give one report. file and line are the caller's,
   supplied by VKR_CHECK_PAIR. */
vkr_bool_t vkr_debug_check_pair(const void* p_this, const void* p_that, const vkr_i8_t* opname,
                                const vkr_i8_t* file, vkr_i32_t line)
{
    if (p_this == NULL) {
        vkr_debug_err_loc(file, line, "%s: Assertion 'NULL != p_this' failed", opname);
        return VKR_FALSE;
    }
    if (p_that == NULL) {
        vkr_debug_err_loc(file, line, "%s: Assertion 'NULL != p_that' failed", opname);
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

/* Reports failure without opening anything, and the matching close has nothing to do. */
vkr_i32_t vkr_debug_to_log_open(void)
{
    return -1;
}

void vkr_debug_to_log_close(void)
{
}
