/*
 * Lays out byte buffers as hexadecimal text for diagnosis. v4_buffer_dump builds one row for each
 * 16 bytes and passes it to v4_debug_msg, which formats into a local buffer and lets it go, while
 * v4_dumphex prints to standard output. Both take a null title as empty text and null data as
 * nothing to list.
 */
#include "v4_util.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void v4_debug_msg(const char* format, ...)
{
    // The debug channel is switched off in this build: the message goes nowhere.
    char buf[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
}

void v4_buffer_dump(const char* title, const unsigned char* data, int len)
{
    char line[256];
    snprintf(line, sizeof(line), "\n#####BEGIN:%s,len:%d#####", title ? title : "", len);
    v4_debug_msg("%s\n\r", line);
    for (int offset = 0; data && offset < len; offset += 16) {
        std::string text;
        snprintf(line, sizeof(line), "0x%.4x: ", offset);
        text += line;
        std::string chars;
        for (int i = 0; i < 16; ++i) {
            if (i == 4 || i == 8 || i == 12) text += ' ';
            if (offset + i < len) {
                unsigned char c = data[offset + i];
                snprintf(line, sizeof(line), "%02x ", c);
                text += line;
                chars += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
            } else {
                // Absent bytes take the same three columns as a printed value, so the text column
                // stays aligned: with 20 bytes the second row has 4 values and 12 blanks.
                text += "   ";
            }
        }
        text += '\t';
        text += chars;
        v4_debug_msg("%s\n\r", text.c_str());
    }
    snprintf(line, sizeof(line), "##########END:%s#########\n", title ? title : "");
    v4_debug_msg("%s", line);
}

void v4_dumphex(const char* title, const unsigned char* data, int len)
{
    printf("[%s:%d]\n", title ? title : "", len);
    for (int i = 0; data && i < len; ++i) {
        printf("%02x ", data[i]);
        if ((i + 1) % 16 == 0) printf("\n");
    }
    printf("\n");
}
