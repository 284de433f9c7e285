/*
 * Small C-style helpers for memory, system error texts, substring replacement, the command name of
 * the running process, and letter case changed in place. TU_GetErrStr and TU_ReplaceStr build
 * their results with TU_Malloc, so the caller owns them and releases them with TU_FreeMem; both
 * give null when memory runs out.
 */
#include "TextUtils.h"

#include <TvnLog.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

void* TU_Malloc(unsigned size)
{
    return malloc(size);
}

void* TU_Calloc(unsigned n, unsigned size)
{
    return calloc(n, size);
}

void TU_FreeMem(void* p)
{
    free(p);
}

char* TU_GetErrStr(int err)
{
    char text[256];
    // The returned pointer may lead to a constant string instead of text, so only s is read
    // afterwards.
    const char* s = strerror_r(err, text, sizeof(text));
    size_t n = strlen(s) + 1;
    char* copy = static_cast<char*>(TU_Malloc(static_cast<unsigned>(n)));
    if (copy != nullptr) memcpy(copy, s, n);
    return copy;
}

char* TU_ReplaceStr(const char* src, const char* pattern, const char* rep)
{
    if (src == nullptr) return nullptr;
    size_t srcLen = strlen(src);
    // An empty pattern would match at the same place for ever, so it gives a plain copy, as does a
    // null pattern or rep. An empty rep deletes the matches.
    bool replace = pattern != nullptr && rep != nullptr && pattern[0] != '\0';
    size_t patLen = replace ? strlen(pattern) : 0;
    size_t repLen = replace ? strlen(rep) : 0;
    size_t hits = 0;
    if (replace) {
        for (const char* p = strstr(src, pattern); p != nullptr; p = strstr(p + patLen, pattern)) ++hits;
    }
    // Matches don't overlap, so the subtraction can't go below zero: "aaa" with "aa" replaced by
    // "b" has one hit, needs 3 - 2 + 1 + 1 = 3 bytes and becomes "ba".
    size_t size = srcLen - hits * patLen + hits * repLen + 1;
    // TU_Malloc takes an unsigned, so a larger size is refused here rather than cut to a smaller
    // block.
    char* out = size <= 0xFFFFFFFFu ? static_cast<char*>(TU_Malloc(static_cast<unsigned>(size))) : nullptr;
    if (out == nullptr) {
        TvnWriteLog(V4LOG_WARN, "malloc(%d) fail!", static_cast<int>(size));
        return nullptr;
    }
    char* o = out;
    const char* s = src;
    for (const char* p = replace ? strstr(s, pattern) : nullptr; p != nullptr; p = strstr(s, pattern)) {
        memcpy(o, s, static_cast<size_t>(p - s));
        o += p - s;
        memcpy(o, rep, repLen);
        o += repLen;
        s = p + patLen;
    }
    strcpy(o, s);
    return out;
}

int TU_GetSelfProcessFileName(char* dst, unsigned dstLen)
{
    if (dst == nullptr) return 0;
    FILE* ps = popen("ps", "r");
    if (ps == nullptr) {
        int err = errno;
        char text[256];
        TvnWriteLog(V4LOG_WARN, "popen(ps, r) fail! errno is %d, error is: %s.", err,
                    strerror_r(err, text, sizeof(text)));
        return 0;
    }
    unsigned self = static_cast<unsigned>(getpid());
    int copied = 0;
    char line[300];
    while (fgets(line, sizeof(line), ps) != nullptr) {
        unsigned pid = 0;
        char tty[300], tm[300], cmd[300];
        // The heading line fails at %u, and %s stops at a blank, so cmd is the first word of the
        // command. The result stays 0 when no line carries this process's number.
        if (sscanf(line, "%u%299s%299s%299s", &pid, tty, tm, cmd) == 4 && pid == self && copied == 0) {
            size_t n = strlen(cmd);
            if (n > dstLen) n = dstLen;
            memcpy(dst, cmd, n);
            dst[n] = '\0';
            copied = static_cast<int>(n);
        }
    }
    pclose(ps);
    return copied;
}

namespace {

// Moves the letters first..first+25 to the other case; the length.
long ShiftCase(char* s, char first, char other)
{
    if (s == nullptr) return 0;
    long n = 0;
    for (; s[n] != '\0'; ++n) {
        if (s[n] >= first && s[n] <= first + 25) s[n] = static_cast<char>(s[n] - first + other);
    }
    return n;
}

}  // namespace

long StrLower(char* s)
{
    return ShiftCase(s, 'A', 'a');
}

long StrUper(char* s)
{
    return ShiftCase(s, 'a', 'A');
}

long SetTime(long value)
{
    return static_cast<long>(time(nullptr));
}
