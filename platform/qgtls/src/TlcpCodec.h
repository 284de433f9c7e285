// Bounds-checked reading and length-prefixed writing of handshake fields.
#ifndef QGTLS_TLCPCODEC_H
#define QGTLS_TLCPCODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qgtls {

// Reads big-endian handshake fields from a byte range it does not own, and appends such fields to
// a vector. A read longer than what is left returns false and moves nothing, so callers can chain
// reads with || and stop at the first failure.
class CReader {
public:
    CReader(const uint8_t* data, size_t length) : m_p(data), m_left(length) {}
    bool U8(uint32_t* v) { return Int(1, v); }
    bool U16(uint32_t* v) { return Int(2, v); }
    bool U24(uint32_t* v) { return Int(3, v); }
    bool Bytes(size_t n, const uint8_t** out) {
        if (n > m_left)
            return false;
        *out = m_p;
        m_p += n;
        m_left -= n;
        return true;
    }
    /* A field with a length prefix of 1, 2 or 3 bytes. */
    bool Vector(int prefix, CReader* out) {
        // The inner reader covers the n body bytes alone, and this one moves past them. If the
        // prefix reads but the body is short, the prefix stays consumed.
        uint32_t n = 0;
        const uint8_t* p = nullptr;
        if (!Int(prefix, &n) || !Bytes(n, &p))
            return false;
        *out = CReader(p, n);
        return true;
    }
    size_t Left() const { return m_left; }
    const uint8_t* Data() const { return m_p; }
    bool Empty() const { return m_left == 0; }

private:
    bool Int(int n, uint32_t* v) {
        if (size_t(n) > m_left)
            return false;
        uint32_t x = 0;
        for (int i = 0; i < n; ++i)
            x = x << 8 | m_p[i];
        m_p += n;
        m_left -= size_t(n);
        *v = x;
        return true;
    }
    const uint8_t* m_p;
    size_t m_left;
};

// Writes the low n bytes, highest first: 0x0123 with n = 2 gives 01 23. Higher bits are dropped.
inline void PutInt(std::vector<uint8_t>* out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i)
        out->push_back(uint8_t(v >> (8 * i)));
}

inline void PutVector(std::vector<uint8_t>* out, int prefix, const uint8_t* p, size_t n) {
    PutInt(out, uint32_t(n), prefix);
    out->insert(out->end(), p, p + n);
}

} // namespace qgtls

#endif
