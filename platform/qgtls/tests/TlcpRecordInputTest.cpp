// The record layer's input side on a socket pair: records cut anywhere by
// the stream come out whole while the input buffer stays within one read
// ahead of a record, and a blocking read waits no longer in all than the
// socket's receive time-out, however slowly bytes trickle in. Both with every
// wait polled and with a call's first wait made by the recv itself.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TlcpRecord.h"

using namespace qgtls;

namespace {

Bytes PlainRecord(size_t length, uint8_t fill) {
    Bytes r = {RT_APPLICATION_DATA, uint8_t(kTlcpVersion >> 8), uint8_t(kTlcpVersion), uint8_t(length >> 8),
               uint8_t(length)};
    r.resize(5 + length, fill);
    return r;
}

void WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n <= 0)
            return;
        data += n;
        length -= size_t(n);
    }
}

class TlcpRecordInputTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0); }
    void TearDown() override { Close(); }
    void Close() {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    /* A fresh pair for the next case. */
    void Renew() {
        Close();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
    }
    int m_fds[2] = {-1, -1};
};

const bool kRecvMayWait[] = {false, true};

TEST_F(TlcpRecordInputTest, LongStreamCutAnywhereKeepsTheBufferBounded) {
    // Sizes whose sum never lines up with the writes: no read ends exactly
    // at a record's end for long.
    const size_t sizes[] = {kMaxPlaintext, 1, 5000, kMaxPlaintext - 3, 77, 12000};
    const int kRecords = 1200; // about 10 MB
    for (bool recvMayWait : kRecvMayWait) {
        SCOPED_TRACE(recvMayWait ? "first wait in recv" : "every wait polled");
        Renew();
        std::thread writer([&] {
            Bytes stream;
            for (int i = 0; i < kRecords; ++i) {
                Bytes r = PlainRecord(sizes[i % 6], uint8_t(i));
                stream.insert(stream.end(), r.begin(), r.end());
                if (stream.size() > 200000) {
                    for (size_t at = 0; at < stream.size(); at += 7001)
                        WriteAll(m_fds[1], stream.data() + at, std::min<size_t>(7001, stream.size() - at));
                    stream.clear();
                }
            }
            WriteAll(m_fds[1], stream.data(), stream.size());
            shutdown(m_fds[1], SHUT_WR);
        });
        CTlcpRecordLayer layer;
        layer.SetFd(m_fds[0]);
        size_t largest = 0;
        int read = 0;
        for (; read < kRecords; ++read) {
            uint8_t type = 0;
            Bytes payload;
            layer.BeginCall(recvMayWait);
            ASSERT_EQ(layer.ReadRecord(&type, &payload), IO_OK) << "record " << read;
            ASSERT_EQ(payload.size(), sizes[read % 6]) << "record " << read;
            ASSERT_TRUE(payload.empty() || (payload.front() == uint8_t(read) && payload.back() == uint8_t(read)));
            largest = std::max(largest, layer.InputFootprint());
        }
        writer.join();
        EXPECT_LE(largest, CTlcpRecordLayer::kInputCapacity);
    }
}

TEST_F(TlcpRecordInputTest, TricklingBytesDoNotStretchOneReadPastTheTimeOut) {
    const int kTimeoutMs = 300;
    for (bool recvMayWait : kRecvMayWait) {
        SCOPED_TRACE(recvMayWait ? "first wait in recv" : "every wait polled");
        Renew();
        timeval tv{0, kTimeoutMs * 1000};
        ASSERT_EQ(setsockopt(m_fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
        Bytes record = PlainRecord(15, 0x42);
        std::thread writer([&] {
            // One byte every 100 ms: each arrives well within the time-out.
            for (uint8_t byte : record) {
                if (write(m_fds[1], &byte, 1) != 1)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        CTlcpRecordLayer layer;
        layer.SetFd(m_fds[0]);
        uint8_t type = 0;
        Bytes payload;
        int calls = 0;
        EIo io;
        do {
            ++calls;
            layer.BeginCall(recvMayWait);
            auto start = std::chrono::steady_clock::now();
            io = layer.ReadRecord(&type, &payload);
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            EXPECT_LE(ms, 2 * kTimeoutMs) << "call " << calls;
            if (io == IO_WANT_READ) {
                EXPECT_EQ(errno, EAGAIN);
            }
        } while (io == IO_WANT_READ && calls < 100);
        writer.join();
        EXPECT_EQ(io, IO_OK);
        EXPECT_EQ(payload, Bytes(15, 0x42));
        EXPECT_GT(calls, 1);
    }
}

// Headers the layer refuses before it reads a body, and the alert of a
// standard-TLS server, which it reads whatever that server's version.
TEST_F(TlcpRecordInputTest, HeadersOutsideTheProtocolEndTheStream)
{
    struct Row {
        const char* name;
        uint8_t type;
        uint16_t version;
        size_t length;
        int reason;  // 0: the record is read
    };
    const Row rows[] = {
        {"application data", RT_APPLICATION_DATA, kTlcpVersion, 10, 0},
        {"the alert of a TLS 1.2 server", RT_ALERT, 0x0303, 2, 0},
        {"the largest plaintext", RT_HANDSHAKE, kTlcpVersion, kMaxPlaintext, 0},
        {"application data of TLS 1.2", RT_APPLICATION_DATA, 0x0303, 10, SSL_R_WRONG_VERSION_NUMBER},
        {"an alert of version 2", RT_ALERT, 0x0201, 2, SSL_R_WRONG_VERSION_NUMBER},
        {"a type below change cipher spec", RT_CHANGE_CIPHER_SPEC - 1, kTlcpVersion, 1, SSL_R_UNEXPECTED_RECORD},
        {"a type above application data", RT_APPLICATION_DATA + 1, kTlcpVersion, 1, SSL_R_UNEXPECTED_RECORD},
        {"plaintext longer than a record carries", RT_HANDSHAKE, kTlcpVersion, kMaxPlaintext + 1,
         SSL_R_ENCRYPTED_LENGTH_TOO_LONG},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Renew();
        Bytes record = {r.type, uint8_t(r.version >> 8), uint8_t(r.version), uint8_t(r.length >> 8), uint8_t(r.length)};
        record.resize(5 + r.length, 0x16);
        std::thread writer([&] {
            WriteAll(m_fds[1], record.data(), record.size());
            shutdown(m_fds[1], SHUT_WR);
        });
        CTlcpRecordLayer layer;
        layer.SetFd(m_fds[0]);
        layer.BeginCall();
        uint8_t type = 0;
        Bytes payload;
        EIo io = layer.ReadRecord(&type, &payload);
        writer.join();
        if (r.reason == 0) {
            EXPECT_EQ(io, IO_OK);
            EXPECT_EQ(type, r.type);
            EXPECT_EQ(payload.size(), r.length);
        } else {
            EXPECT_EQ(io, IO_FATAL);
            EXPECT_EQ(layer.Reason(), r.reason);
        }
    }
}

} // namespace
