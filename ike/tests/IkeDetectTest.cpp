// The gateway probe against a Python stand-in: an answer carrying the cookie
// counts, silence and datagrams without the cookie do not, bad arguments
// fail at once. The stand-in also checks the probe's wire form.
#include "ike_module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include "qg_testing/TestPaths.h"

namespace ike_detect_test {

// The stand-in's output lines, read through a pipe.
class DetectPeer {
public:
    explicit DetectPeer(const std::string& mode)
    {
        std::string cmd = std::string(QG_PYTHON) + " " + IKE_TESTS_DIR + "/ike_detect_peer.py " + mode;
        m_pipe = popen(cmd.c_str(), "r");
        std::string line = ReadLine();
        if (sscanf(line.c_str(), "PORT %d", &m_port) != 1) {
            m_port = -1;
        }
    }
    ~DetectPeer()
    {
        if (m_pipe != nullptr) {
            pclose(m_pipe);
        }
    }
    std::string ReadLine()
    {
        char buf[256] = "";
        if (m_pipe == nullptr || fgets(buf, sizeof(buf), m_pipe) == nullptr) {
            return "";
        }
        std::string s = buf;
        while (!s.empty() && s.back() == '\n') {
            s.pop_back();
        }
        return s;
    }
    int Port() const { return m_port; }

private:
    FILE* m_pipe = nullptr;
    int m_port = -1;
};

TEST(IkeDetect, AnswerCarryingTheCookieCounts)
{
    struct {
        const char* mode;
        int result;
    } cases[] = {{"notify", 0}, {"noise", -1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode);
        DetectPeer peer(c.mode);
        ASSERT_GT(peer.Port(), 0);
        EXPECT_EQ(c.result, ike_module_detect_server("127.0.0.1", "127.0.0.1", peer.Port()));
        EXPECT_EQ("PROBE ok", peer.ReadLine());
    }
}

TEST(IkeDetect, BadArgumentsFailWithoutSending)
{
    struct {
        const char* local;
        const char* remote;
        int port;
    } cases[] = {
        {nullptr, "127.0.0.1", 500}, {"127.0.0.1", nullptr, 500},  {"127.0.0.1", "127.0.0.1", 0},
        {"127.0.0.1", "::1", 500},   {"not-an-address", "127.0.0.1", 500}, {"127.0.0.1", "127.0.0.1", 70000},
    };
    for (auto& c : cases) {
        EXPECT_EQ(-1, ike_module_detect_server(c.local, c.remote, c.port))
            << (c.local ? c.local : "null") << " " << (c.remote ? c.remote : "null") << " " << c.port;
    }
}

} // namespace ike_detect_test
