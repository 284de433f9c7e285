// One log line built and written from a signal handler: no allocation, no
// lock, no stdio; only fixed buffers, arithmetic and write(2).
#ifndef RUNTIME_SIGNALSAFELINE_H
#define RUNTIME_SIGNALSAFELINE_H

#include <cstddef>

class CSignalSafeLine {
public:
    // Takes the local time's offset from UTC; call outside the handler.
    static void PrimeClock();

    // Starts with the log's own head: time, level name and thread id.
    explicit CSignalSafeLine(const char* levelName);
    CSignalSafeLine& Text(const char* text);
    CSignalSafeLine& Dec(long value);
    CSignalSafeLine& Hex(unsigned long value);
    // Writes the line; with newline false the caller finishes it (symbol text).
    void WriteTo(int fd, bool newline = true);

private:
    void Put(char c);
    void Digits(unsigned long value, unsigned base, int minWidth);

    char m_buf[512];
    size_t m_len = 0;
};

#endif
