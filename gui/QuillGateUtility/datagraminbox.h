// Notification datagrams taken off the socket as soon as they arrive and
// held in a bounded queue until the receiver has decoded them: a burst waits
// here instead of overflowing the kernel's buffer while earlier datagrams
// are decoded and handed over.
#ifndef DATAGRAMINBOX_H
#define DATAGRAMINBOX_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <vector>

#include <QByteArray>

class CDatagramInbox {
public:
    struct Item {
        QByteArray data;
        bool trusted = false;  // from the service's privileged port
        int port = 0;          // the sender's port on 127.0.0.1
    };

    // Datagrams longer than datagramSize are cut, as a plain read would. The
    // queue holds at most maxItems, and maxBytes plus one datagram.
    CDatagramInbox(int datagramSize, int maxItems, int maxBytes, int privilegedPortLimit);

    // Reads what the socket holds without waiting, until it is empty or the
    // queue is full. Datagrams from another address than 127.0.0.1 are
    // dropped. 0 on success, -1 on a read error (errno kept).
    int drain(int fd);
    bool take(Item* out);
    bool empty() const { return m_items.empty(); }
    bool full() const;

private:
    static constexpr int BATCH = 64;  // datagrams per system call

    int m_size;
    int m_maxItems;
    int m_maxBytes;
    int m_privilegedPortLimit;
    int m_bytes = 0;
    std::deque<Item> m_items;
    std::vector<char> m_buffers;
    std::vector<mmsghdr> m_msgs;
    std::vector<iovec> m_iov;
    std::vector<sockaddr_in> m_from;
};

#endif
