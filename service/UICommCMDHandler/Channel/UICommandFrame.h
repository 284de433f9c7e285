// One request as it arrives on a command connection: a 12-byte header of
// big-endian words (version, code, signed body length) and the body. The
// frame is read as the bytes come, in as many pieces as the peer sends.
#ifndef UICOMMANDFRAME_H
#define UICOMMANDFRAME_H

#include <cstdint>
#include <vector>

class CUICommandFrame {
public:
    static const int kHeaderSize = 12;
    // The largest body: with its NUL it fills the 16384-byte plaintext buffer.
    static const int kMaxBody = 16383;

    enum Result {
        FRAME_MORE,      // incomplete: wait for more bytes
        FRAME_DONE,      // header and body complete
        FRAME_CLOSED,    // the peer closed before the frame was complete
        FRAME_FAILED,    // the read failed
        FRAME_TOO_LONG,  // the announced length is above kMaxBody
    };

    CUICommandFrame() = default;
    ~CUICommandFrame() { Clear(); }
    CUICommandFrame(const CUICommandFrame&) = delete;
    CUICommandFrame& operator=(const CUICommandFrame&) = delete;

    // Reads what the non-blocking fd holds of the frame, never past its end.
    Result ReadFrom(int fd);
    bool HeaderDone() const { return m_got >= kHeaderSize; }
    uint32_t Version() const { return Word(0); }
    int Code() const { return static_cast<int>(Word(1)); }
    // Signed; 0 or below: no body.
    int Length() const { return static_cast<int>(Word(2)); }
    int BodyLength() const { return Length() > 0 ? Length() : 0; }
    // The body followed by a NUL, or null without a body.
    unsigned char* Body() { return m_body.empty() ? nullptr : m_body.data(); }
    // The result of the last read call (for the logs).
    int LastRead() const { return m_lastRead; }
    // Wipes the body.
    void Clear();

private:
    uint32_t Word(int i) const;

    unsigned char m_header[kHeaderSize] = {0};
    int m_got = 0;  // bytes of header and body read so far
    int m_lastRead = 0;
    std::vector<unsigned char> m_body;
};

#endif
