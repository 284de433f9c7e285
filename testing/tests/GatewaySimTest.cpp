// The C++ side of the simulated gateway: start with a scenario, speak to it,
// read its records, stop without leaving a process behind.
#include <qg_testing/GatewaySim.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

int Connect(const std::string& host, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string ReadN(int fd, size_t n)
{
    std::string out;
    char buf[256];
    while (out.size() < n) {
        ssize_t got = read(fd, buf, std::min(sizeof(buf), n - out.size()));
        if (got <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

}  // namespace

TEST(GatewaySim, DomainRefusalIsSentAndTheRequestRecorded)
{
    qg_testing::CGatewaySim gw;
    ASSERT_EQ(gw.Start(R"({"listeners": [{"name": "main"}, {"name": "alt", "host": "127.0.0.2"}],
                          "domains": {"2": {"handshake": {"status": "0xEEDDCCB9", "text": "timeout"}}}})"),
              0) << gw.LastError();
    EXPECT_EQ(gw.Host("alt"), "127.0.0.2");
    EXPECT_GT(gw.TargetPort("echo"), 0);
    EXPECT_FALSE(gw.CertFile("ca").empty());
    int fd = Connect(gw.Host(), gw.Port());
    ASSERT_GE(fd, 0);
    std::string request("\x01\x05", 2);
    request += std::string(32, '\x7f') + '\x02';
    ASSERT_EQ(write(fd, request.data(), request.size()), 35);
    EXPECT_EQ(ReadN(fd, 13), std::string("\xEE\xDD\xCC\xB9\x00\x07timeout", 13));
    close(fd);
    ASSERT_TRUE(gw.WaitClosed(0));
    EXPECT_EQ(gw.ReceivedBytes(0), request);
    EXPECT_NE(gw.RecordJson(0).find("\"domain\": 2"), std::string::npos);
}

TEST(GatewaySim, StopEndsTheProcessAndRemovesItsFiles)
{
    qg_testing::CGatewaySim gw;
    ASSERT_EQ(gw.Start("{}"), 0) << gw.LastError();
    pid_t pid = gw.Pid();
    std::string dir = gw.RecordsDir();
    int port = gw.Port();
    gw.Stop();
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_LT(Connect("127.0.0.1", port), 0);
}

TEST(GatewaySim, BadScenarioFailsToStart)
{
    qg_testing::CGatewaySim gw;
    EXPECT_EQ(gw.Start("{not json"), -1);
    EXPECT_FALSE(gw.Running());
}

// A peer that keeps printing without finishing its ready line must not hold
// Start past its wait: the wait covers the whole line, not each byte.
TEST(GatewaySim, ReadyLineThatNeverEndsFailsTheStartInTime)
{
    struct {
        const char* name;
        const char* output;  // Python statements that write the peer's output
    } cases[] = {
        // One byte every 50 ms, the whole ready line only after 10 s.
        {"trickle",
         "for _ in range(200):\n"
         "    sys.stdout.write('x'); sys.stdout.flush(); time.sleep(0.05)\n"
         "print('{\"ready\": true}', flush=True)\n"},
        // Bytes without a newline as fast as the pipe takes them.
        {"flood",
         "while True:\n"
         "    sys.stdout.write('x' * 4096); sys.stdout.flush()\n"},
    };
    char dir[] = "/tmp/qg-readyline-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = std::string(dir) + "/" + c.name + ".py";
        // The peer ends when its standard input closes, as the gateway does.
        std::ofstream(script) << "import os, sys, threading, time\n"
                                 "threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()\n"
                              << c.output << "threading.Event().wait()\n";
        setenv("QG_GATEWAY_SCRIPT", script.c_str(), 1);
        qg_testing::CGatewaySim gw;
        gw.SetStartWaitMs(500);
        EXPECT_EQ(gw.Start("{}"), -1);
        EXPECT_EQ(gw.LastError(), "gateway did not start");
        unsetenv("QG_GATEWAY_SCRIPT");
        unlink(script.c_str());
    }
    rmdir(dir);
}
