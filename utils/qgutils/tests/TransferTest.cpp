/*
 * Runs the socket transfer functions over a local socket pair and checks byte counts, time-outs
 * and the framed format: the four bytes "LQWP", a big-endian 32-bit length, then the payload.
 * Tests mostly write to m_fd[1] and read from m_fd[0]; large amounts need a second thread, as a
 * blocking sender stops once the socket buffers are full. Table tests that break a stream call
 * TearDown and SetUp for each case, so that bytes left unread by a refused frame can't reach the
 * next one.
 */
#include <Lqwp.h>
#include <TcpUtils.h>
#include <TextUtils.h>
#include <Waiter.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fd), 0); }
    // Also called by tests in mid-run. It leaves the old numbers in m_fd, so SetUp has to follow
    // before the fixture is used or torn down again.
    void TearDown() override
    {
        for (int fd : m_fd) {
            if (fd >= 0) close(fd);
        }
    }
    // Gives the reader an end of stream after the bytes already sent. The -1 keeps TearDown from
    // closing the number a second time, when it may belong to another descriptor.
    void CloseWriter()
    {
        close(m_fd[1]);
        m_fd[1] = -1;
    }
    // Writes with no reader running, so bytes has to fit into the socket buffer, or the call
    // blocks.
    void Put(const std::string& bytes) { ASSERT_EQ(write(m_fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    int m_fd[2];
};

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    // Steps of 7 run through all 256 byte values before repeating, so a shift by fewer than 256
    // bytes shows in a comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

TEST_F(TransferTest, RecvNArgumentsAndZeroCount)
{
    char buf[4];
    const struct { int fd; void* buf; int n; bool expected; } cases[] = {
        {m_fd[0], buf, 0, true}, {-1, buf, 0, false}, {m_fd[0], nullptr, 0, false}, {m_fd[0], buf, -1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(RecvN(c.fd, c.buf, c.n, 0), c.expected) << c.fd << "/" << c.n;
    EXPECT_EQ(SendN(m_fd[1], buf, 0, 0), true);
    EXPECT_EQ(SendN(m_fd[1], buf, -1, 0), false);
    EXPECT_EQ(SendN(-1, buf, 1, 0), false);
    EXPECT_EQ(SendN(m_fd[1], nullptr, 1, 0), false);
    // Bad arguments give 0 here, the value RecvTm also returns on a time-out, not the -1 of a
    // failed transfer.
    EXPECT_EQ(RecvTm(-1, buf, 4, 1), 0);
    EXPECT_EQ(SendTm(m_fd[1], nullptr, 4, 1), 0);
}

TEST_F(TransferTest, ExactCountsArriveAcrossPieces)
{
    const int timeouts[] = {0, -1, 5};
    for (int t : timeouts) {
        const std::string data = Pattern(200000);
        std::thread writer([&] {
            // in pieces, so the reader sees partial reads
            for (size_t off = 0; off < data.size(); off += 7777) {
                // 200000 bytes make 25 pieces of 7777 and a last one of 5575.
                size_t n = std::min<size_t>(7777, data.size() - off);
                EXPECT_TRUE(SendN(m_fd[1], data.data() + off, static_cast<int>(n), t));
            }
        });
        std::string got(data.size(), '\0');
        EXPECT_TRUE(RecvN(m_fd[0], &got[0], static_cast<int>(got.size()), t)) << t;
        writer.join();
        EXPECT_EQ(got, data) << t;
    }
}

TEST_F(TransferTest, PeerClosingHalfWayFails)
{
    const int timeouts[] = {0, 5};
    for (int t : timeouts) {
        TearDown();
        SetUp();
        Put("half");
        CloseWriter();
        char buf[8];
        EXPECT_FALSE(RecvN(m_fd[0], buf, 8, t)) << t;
    }
}

TEST_F(TransferTest, TimeOutsEndTheWait)
{
    char buf[8];
    EXPECT_EQ(RecvTm(m_fd[0], buf, 8, 1), 0);
    EXPECT_FALSE(RecvN(m_fd[0], buf, 8, 1));
    Put("abc");
    // RecvTm hands over what has arrived, 3 bytes of 8, while RecvN fails unless it gets the full
    // count.
    EXPECT_EQ(RecvTm(m_fd[0], buf, 8, 1), 3);
    CloseWriter();
    EXPECT_EQ(RecvTm(m_fd[0], buf, 8, 1), -1) << "end of stream";

    // A full socket buffer that nobody drains: the timed send gives up.
    int small = 4096;
    setsockopt(m_fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const std::string big = Pattern(1 << 20);
    EXPECT_EQ(SendTm(m_fd[0], big.data(), static_cast<int>(big.size()), 1), -1);
}

// Writing to a closed peer raises SIGPIPE by default, which would end the whole test process
// before a result could be compared.
TEST_F(TransferTest, SendToAClosedPeerFailsWithoutSignal)
{
    close(m_fd[0]);
    m_fd[0] = -1;
    const std::string data = Pattern(100);
    EXPECT_FALSE(SendN(m_fd[1], data.data(), 100, 0));
    EXPECT_FALSE(SendN(m_fd[1], data.data(), 100, 2));
    EXPECT_EQ(SendTm(m_fd[1], data.data(), 100, 2), -1);
}

TEST_F(TransferTest, NonBlockingSocketsWaitInsteadOfFailing)
{
    fcntl(m_fd[0], F_SETFL, O_NONBLOCK);
    fcntl(m_fd[1], F_SETFL, O_NONBLOCK);
    const std::string data = Pattern(1 << 20);  // more than the socket buffers hold
    std::thread writer([&] { EXPECT_TRUE(SendN(m_fd[1], data.data(), static_cast<int>(data.size()), 0)); });
    Sleep(20);  // let the writer fill the buffers and meet EAGAIN
    std::string got(data.size(), '\0');
    EXPECT_TRUE(RecvN(m_fd[0], &got[0], static_cast<int>(got.size()), 0));
    writer.join();
    EXPECT_EQ(got, data);
}

// len is separate from the payload so that a header can lie: Frame("LQWP", 9, "hello") announces 9
// bytes and carries 5. magic needs at least four characters.
std::string Frame(const char* magic, unsigned len, const std::string& payload)
{
    uint32_t be = htonl(len);
    std::string f(magic, 4);
    f.append(reinterpret_cast<const char*>(&be), 4);
    return f + payload;
}

TEST_F(TransferTest, FramesRoundTrip)
{
    const size_t sizes[] = {0, 1, 4096, 70000};
    for (size_t n : sizes) {
        const std::string payload = Pattern(n);
        std::thread writer([&] { EXPECT_TRUE(TU_WriteData(m_fd[1], payload.data(), static_cast<unsigned>(n))); });
        char head[8];
        ASSERT_TRUE(RecvN(m_fd[0], head, 8, 5));
        EXPECT_EQ(std::string(head, 4), "LQWP");
        uint32_t be;
        memcpy(&be, head + 4, 4);
        EXPECT_EQ(ntohl(be), n);
        std::string got(n, '\0');
        if (n != 0) {
            ASSERT_TRUE(RecvN(m_fd[0], &got[0], static_cast<int>(n), 5));
        }
        writer.join();
        EXPECT_EQ(got, payload);
    }
    EXPECT_FALSE(TU_WriteDataTm(m_fd[1], "x", 0x80000000u, 1));
    EXPECT_FALSE(TU_WriteDataTm(m_fd[1], nullptr, 4, 1));
}

TEST_F(TransferTest, FrameReadersCheckMagicAndLength)
{
    enum Reader { kExact, kLimit, kLarge };
    const std::string five = "hello";
    // arg is the required length for kExact, the largest accepted one for kLimit, and unused for
    // kLarge. 0x80000005 as a signed int is -2147483643 and would pass a plain comparison with the
    // limit; with the top bit dropped it would be 5, the true payload size, and pass as well.
    const struct { std::string wire; Reader reader; int arg; bool ok; std::string payload; } cases[] = {
        {Frame("LQWP", 5, five), kExact, 5, true, five},
        {Frame("LQWP", 5, five), kExact, 4, false, ""},
        {Frame("LQWX", 5, five), kExact, 5, false, ""},
        {Frame("LQWP", 0, ""), kExact, 0, true, ""},
        {Frame("LQWP", 5, five), kLimit, 5, true, five},
        {Frame("LQWP", 5, five), kLimit, 4, false, ""},
        {Frame("LQWP", 0x80000005u, five), kLimit, 0x7fffffff, false, ""},
        {Frame("lqwp", 5, five), kLimit, 5, false, ""},
        {Frame("LQWP", 0, ""), kLimit, 5, true, ""},
        {Frame("LQWP", 5, five), kLarge, 0, true, five},
        {Frame("LQWP", 0x80000001u, "x"), kLarge, 0, false, ""},
        {Frame("QWPL", 5, five), kLarge, 0, false, ""},
        {Frame("LQWP", 9, five), kLarge, 0, false, ""},  // the payload ends early
        {Frame("LQWP", 9, five), kLimit, 9, false, ""},
        {"LQW", kExact, 0, false, ""},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        Put(c.wire);
        // End of stream lets a short frame fail at once; with the writer open the reader would
        // have to wait for its time-out.
        CloseWriter();
        char buf[16];
        memset(buf, 0, sizeof(buf));
        int len = -1;
        void* large = reinterpret_cast<void*>(0x1);  // stays for an empty frame
        bool ok = false;
        std::string got;
        if (c.reader == kExact) {
            ok = TU_ReadNDataTm(m_fd[0], buf, c.arg, 2);
            got.assign(buf, ok ? static_cast<size_t>(c.arg) : 0);
        } else if (c.reader == kLimit) {
            ok = TU_ReadLimitDataTm(m_fd[0], buf, c.arg, &len, 2);
            if (ok) got.assign(buf, static_cast<size_t>(len));
        } else {
            ok = TU_ReadLargeDataTm(m_fd[0], &large, &len, 2);
            // An empty frame leaves large as it was, so it may be freed only when len is above 0.
            if (ok && len > 0) {
                got.assign(static_cast<char*>(large), static_cast<size_t>(len));
                TU_FreeMem(large);
            }
        }
        EXPECT_EQ(ok, c.ok) << c.wire.size() << " bytes, reader " << c.reader << " arg " << c.arg;
        EXPECT_EQ(got, c.payload);
    }
}

// The sanitizers' allocation hook, when the test runs under one.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));
std::atomic<size_t> g_largestAllocation{0};  // the hook stays for later tests' threads
// Keeps the maximum across threads. A failed exchange reloads seen, so the loop ends when this
// size is stored or one at least as large is there: 100 can't replace 300. It runs inside the
// allocator, so it mustn't allocate itself.
void NoteAllocation(const volatile void*, size_t size)
{
    size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

void NoteFree(const volatile void*) {}

// A length with the top bit set is refused from the header alone: the
// writer sends nothing, and the reader neither allocates for it nor reads on.
TEST_F(TransferTest, TopBitLengthsAreRefusedFromTheHeader)
{
    for (unsigned len : {0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(TU_WriteDataTm(m_fd[1], "x", len, 1)) << len;
        char c;
        EXPECT_EQ(-1, recv(m_fd[0], &c, 1, MSG_DONTWAIT)) << "bytes sent for " << len;
    }
    // Kept for the whole process, as the hooks stay installed if the test is repeated.
    static bool hooked = false;
    // A weak function that isn't linked has a null address; the writer's checks above have run by
    // then.
    if (__sanitizer_install_malloc_and_free_hooks == nullptr) GTEST_SKIP() << "no allocation hook in this build";
    if (!hooked) hooked = __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree) != 0;
    ASSERT_TRUE(hooked);
    for (unsigned len : {0x80000001u, 0xFFFFFFFFu}) {
        TearDown();
        SetUp();
        Put(Frame("LQWP", len, "tail"));
        g_largestAllocation = 0;
        void* large = nullptr;
        int got = -1;
        EXPECT_FALSE(TU_ReadLargeDataTm(m_fd[0], &large, &got, 1)) << len;
        EXPECT_LT(g_largestAllocation, 0x80000000u) << len;
        char rest[4];
        ASSERT_EQ(4, recv(m_fd[0], rest, 4, MSG_DONTWAIT)) << len;
        EXPECT_EQ("tail", std::string(rest, 4));
    }
}

TEST_F(TransferTest, EmptyLargeFrameLeavesThePointer)
{
    Put(Frame("LQWP", 0, ""));
    int marker = 0;
    // p points at a local, so it must come back unchanged and not be freed.
    void* p = &marker;
    int len = -1;
    EXPECT_TRUE(TU_ReadLargeData(m_fd[0], &p, &len));
    EXPECT_EQ(len, 0);
    EXPECT_EQ(p, &marker);

    // Two frames in a row: the first reader has to stop exactly after its 11 bytes, or the second
    // finds no magic.
    Put(Frame("LQWP", 3, "abc") + Frame("LQWP", 3, "def"));
    char buf[4] = {};
    EXPECT_TRUE(TU_ReadNData(m_fd[0], buf, 3));
    EXPECT_STREQ(buf, "abc");
    EXPECT_TRUE(TU_ReadLimitData(m_fd[0], buf, 3, &len));
    EXPECT_EQ(std::string(buf, len), "def");
    EXPECT_TRUE(TU_WriteDataTm(m_fd[1], "xyz", 3, 1));
    EXPECT_TRUE(TU_ReadLargeDataTm(m_fd[0], &p, &len, 1));
    EXPECT_EQ(std::string(static_cast<char*>(p), len), "xyz");
    TU_FreeMem(p);
}

}  // namespace
