/*
 * Moves datagrams from a socket into a bounded queue in batches. drain fills the shared receive
 * buffers with one system call, copies the accepted datagrams into items and repeats until the
 * socket is empty or the queue full; take hands the items out in order of arrival. m_bytes follows
 * the queued payload and must change with every item added or removed.
 */
#include "datagraminbox.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>

#include "quillgatelog.h"

CDatagramInbox::CDatagramInbox(int datagramSize, int maxItems, int maxBytes, int privilegedPortLimit)
    : m_size(datagramSize),
      m_maxItems(maxItems),
      m_maxBytes(maxBytes),
      m_privilegedPortLimit(privilegedPortLimit),
      m_buffers(static_cast<size_t>(BATCH) * static_cast<size_t>(datagramSize)),
      m_msgs(BATCH),
      m_iov(BATCH),
      m_from(BATCH)
{
}

bool CDatagramInbox::full() const
{
    return static_cast<int>(m_items.size()) >= m_maxItems || m_bytes >= m_maxBytes;
}

int CDatagramInbox::drain(int fd)
{
    while (!full()) {
        // A read never takes more than the byte bound has room for, save one datagram.
        const int byteRoom = std::max(1, (m_maxBytes - m_bytes) / m_size);
        // With m_maxBytes 1000, m_bytes 900 and m_size 200 the division gives 0, raised to 1: one
        // datagram may still pass the bound, leaving at most 1100 bytes.
        const int room = std::min({BATCH, m_maxItems - static_cast<int>(m_items.size()), byteRoom});
        for (int i = 0; i < room; ++i) {
            m_iov[i].iov_base = m_buffers.data() + static_cast<size_t>(i) * static_cast<size_t>(m_size);
            m_iov[i].iov_len = static_cast<size_t>(m_size);
            // The kernel writes lengths and flags into these headers, so they are rebuilt before
            // each read.
            m_msgs[i] = mmsghdr{};
            m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
            m_msgs[i].msg_hdr.msg_iovlen = 1;
            m_msgs[i].msg_hdr.msg_name = &m_from[i];
            m_msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        const int got = recvmmsg(fd, m_msgs.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
        if (got < 0) {
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
        for (int i = 0; i < got; ++i) {
            const sockaddr_in& from = m_from[i];
            if (m_msgs[i].msg_len == 0) {
                continue;
            }
            if (from.sin_family != AF_INET || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
                QGLOG(QG_LOG_ERROR, "udpchannel", QStringLiteral("udp packet from a foreign address dropped"));
                continue;
            }
            Item item;
            // The bytes are copied because the next batch reuses the buffer.
            item.data = QByteArray(static_cast<const char*>(m_iov[i].iov_base), static_cast<int>(m_msgs[i].msg_len));
            item.port = ntohs(from.sin_port);
            item.trusted = item.port < m_privilegedPortLimit;
            m_bytes += item.data.size();
            m_items.push_back(std::move(item));
        }
        if (got < room) {
            return 0;  // nothing more queued (or the socket was shut down)
        }
    }
    return 0;
}

// Returns false and leaves out untouched when the queue is empty.
bool CDatagramInbox::take(Item* out)
{
    if (m_items.empty()) {
        return false;
    }
    *out = std::move(m_items.front());
    m_items.pop_front();
    // The size comes from out, as the queued item was moved from and removed.
    m_bytes -= out->data.size();
    return true;
}
