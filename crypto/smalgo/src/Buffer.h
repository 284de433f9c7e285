// A zero-filled heap byte buffer, wiped before release.
#ifndef SMALGO_BUFFER_H
#define SMALGO_BUFFER_H

#include <cstdlib>
#include <cstring>

namespace smalgo {

// Owns one calloc block from construction to destruction; callers check Ok() before using Data().
class CBuffer {
public:
    // Zero length still allocates one byte, so a null pointer means only that memory ran out.
    explicit CBuffer(size_t n) : m_data(static_cast<unsigned char*>(calloc(n ? n : 1, 1))), m_size(n) {}
    ~CBuffer()
    {
        if (m_data) {
            // Volatile keeps the compiler from dropping writes to memory about to be freed.
            volatile unsigned char* p = m_data;
            for (size_t i = 0; i < m_size; ++i) p[i] = 0;
            free(m_data);
        }
    }
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    bool Ok() const { return m_data != nullptr; }
    unsigned char* Data() { return m_data; }
    size_t Size() const { return m_size; }

private:
    unsigned char* m_data;
    size_t m_size;
};

}  // namespace smalgo

#endif
