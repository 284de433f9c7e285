/*
 * Collects one request across as many calls as it takes. A single counter, m_got, runs through
 * header and body, so each call resumes where the last stopped; Clear wipes the body but leaves
 * the counter and header.
 */
#include "UICommandFrame.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

uint32_t CUICommandFrame::Word(int i) const
{
    uint32_t be;
    memcpy(&be, m_header + 4 * i, sizeof(be));
    return ntohl(be);
}

CUICommandFrame::Result CUICommandFrame::ReadFrom(int fd)
{
    for (;;) {
        unsigned char* at;
        int want;
        if (!HeaderDone()) {
            at = m_header + m_got;
            want = kHeaderSize - m_got;
        } else {
            int body = m_got - kHeaderSize;
            // Checked before recv: a request for zero bytes would return 0 and look like a closed
            // peer.
            if (body == BodyLength()) return FRAME_DONE;
            at = m_body.data() + body;
            want = BodyLength() - body;
        }
        ssize_t n = recv(fd, at, static_cast<size_t>(want), 0);
        m_lastRead = static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FRAME_MORE;
        if (n < 0) return FRAME_FAILED;
        if (n == 0) return FRAME_CLOSED;
        bool headerBefore = HeaderDone();
        m_got += static_cast<int>(n);
        // True just once, on the read that completes the header. A body of 5 gets 6 bytes, and
        // m_got ends at 17.
        if (!headerBefore && HeaderDone()) {
            // Refused before anything is allocated for it.
            if (Length() > kMaxBody) return FRAME_TOO_LONG;
            if (Length() > 0) m_body.assign(static_cast<size_t>(Length()) + 1, 0);
        }
    }
}

void CUICommandFrame::Clear()
{
    if (!m_body.empty()) OPENSSL_cleanse(m_body.data(), m_body.size());
    m_body.clear();
}
