// The control socket on 127.0.0.1:10500: commands from root change the
// settings; the same datagrams from another user change nothing; destinations
// named through it must lie in the log or runtime folder.
#include "trace/ike_debug.h"

#include "IkeTraceFixture.h"
#include "qg_testing/Sandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// SetUp() creates and empties this folder on the real path, while kRunDir is made inside a fresh
// tmpfs mounted over /run.
const char kLogDir[] = "/opt/velmar/data";
const char kRunDir[] = "/run/velmar";
const uid_t kNobody = 65534;

// Counts the places where the text starts, resuming one character after each hit, so overlapping
// hits count too: "aa" occurs twice in "aaa". It matches plain substrings, so "recv command: 8"
// would also be found inside "recv command: 80".
int ControlPortCount(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        n++;
    }
    return n;
}

// Builds the wire form: each int becomes one byte, then comes the path with a closing zero byte,
// which is added only when there is a path. Two bytes and "/a" give 2 + 2 + 1 = 5 bytes; without a
// path the datagram stays at exactly 2.
std::string Datagram(std::initializer_list<int> bytes, const std::string& path = std::string())
{
    std::string d;
    for (int b : bytes) {
        d.push_back(static_cast<char>(b));
    }
    return d + path + (path.empty() ? "" : std::string(1, '\0'));
}

// Drives the control port without an event loop: SendAs() queues one datagram and calls the
// receive handler itself, and the tests then judge the result from the trace file m_trace or from
// the getters.
class IkeControlPort : public IkeTraceFixture {
protected:
    void SetUp() override
    {
        // Both checks come first because the steps below mount over /run, delete files and use a
        // fixed port.
        QG_REQUIRE_MOUNT_SANDBOX();
        QG_REQUIRE_NET_SANDBOX();
        IkeTraceFixture::SetUp();
        // the private mount namespace gets its own /run
        ASSERT_EQ(0, mount("qgtest", "/run", "tmpfs", 0, "mode=0755"));
        // Has to follow the mount, since the new tmpfs starts empty and would hide a folder made
        // earlier.
        ASSERT_EQ(0, mkdir(kRunDir, 0755));
        // Files left by an earlier test would mislead the checks; the link "out" made by one of
        // them would also let symlink() fail on a repeat.
        ASSERT_EQ(0, system("mkdir -p /opt/velmar/data && rm -rf /opt/velmar/data/*"));
        ASSERT_EQ(0, ike_debug_init());
        m_fd = ike_debug_get_mgr_socket();
        ASSERT_GE(m_fd, 0) << "control socket not open";
        m_trace = UseFile();  // what the tracing itself says
        ike_debug_enable_module(MODULE_DBG, VKR_TRUE);
    }

    void TearDown() override
    {
        // Tracing is shut down before its folder goes away. MNT_DETACH lets the unmount succeed
        // even if something under /run is still open.
        ike_debug_final();
        umount2("/run", MNT_DETACH);
        IkeTraceFixture::TearDown();
    }

    // Sends one datagram to the control port as the user and lets the handler
    // run while the sending socket still exists.
    void SendAs(uid_t uid, const std::string& datagram)
    {
        // The ready pipe tells the parent that the datagram is out; the done pipe holds the child
        // until the parent closes its write end.
        int ready[2];
        int done[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(done));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            // Without this the child would hold a write end of done itself, its read below would
            // never see end of file, and waitpid() in the parent would hang.
            close(done[1]);
            // The group goes first, because after setuid() the process may no longer change it.
            // The socket is created after the switch, so that it belongs to the given user.
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) {
                _exit(2);
            }
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(IKE_DEBUG_MGR_PORT);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ssize_t n = sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            char c = n == static_cast<ssize_t>(datagram.size()) ? 'k' : 'f';
            if (write(ready[1], &c, 1) != 1) {
                _exit(3);
            }
            // keep the socket until the parent has looked its owner up
            if (read(done[0], &c, 1) < 0) {
                _exit(4);
            }
            // _exit() skips the exit handlers and stdio buffers that the child inherited from the
            // test process.
            _exit(0);
        }
        // With the parent's copy closed, a child that dies early makes the read below return 0 and
        // fail the assertion instead of blocking.
        close(ready[1]);
        close(done[0]);
        char c = 0;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        EXPECT_EQ('k', c) << "send failed";
        ike_debug_recv_event_handler(m_fd, 0, nullptr);
        // Closing the write end is what ends the child's read, so it must come before waitpid().
        close(done[1]);
        close(ready[0]);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sender failed";
    }

    // True only while tracing is on, MODULE_CFG is enabled and the level lets LEVEL_DEBUG through.
    // It searches the whole file, so each call needs a marker not used before in the same test.
    bool Traced(const std::string& marker)
    {
        ike_debug(MODULE_CFG, LEVEL_DEBUG, "f.c", 1, "fn", "%s", marker.c_str());
        return Read(m_trace).find(marker) != std::string::npos;
    }

    int m_fd = -1;
    std::string m_trace;
};

TEST_F(IkeControlPort, RootCommandsChangeTheSettings)
{
    SendAs(0, Datagram({IKE_DEBUG_CMD_DEBUG_LEVEL, LEVEL_WARN}));
    EXPECT_EQ(LEVEL_WARN, ike_debug_get_debug_level());
    // The level has to return to LEVEL_DEBUG here, as every later Traced() call logs at that
    // level.
    SendAs(0, Datagram({IKE_DEBUG_CMD_DEBUG_LEVEL, LEVEL_DEBUG}));
    EXPECT_TRUE(Traced("level-back"));

    SendAs(0, Datagram({IKE_DEBUG_CMD_ENABLE_MODULE, 200, 1}));  // unknown module: nothing
    EXPECT_TRUE(Traced("still-cfg"));
    SendAs(0, Datagram({IKE_DEBUG_CMD_ENABLE_MODULE, MODULE_ALL, 0}));
    EXPECT_FALSE(Traced("cfg-off"));
    // Switching off MODULE_ALL is expected to spare MODULE_DBG, whose lines must still reach the
    // file.
    ike_debug(MODULE_DBG, LEVEL_DEBUG, "f.c", 1, "fn", "dbg-still-on");
    EXPECT_NE(std::string::npos, Read(m_trace).find("dbg-still-on"));
    SendAs(0, Datagram({IKE_DEBUG_CMD_ENABLE_MODULE, MODULE_CFG, 1}));
    EXPECT_TRUE(Traced("cfg-on"));

    SendAs(0, Datagram({IKE_DEBUG_CMD_ENABLE_DEBUG, 0}));
    EXPECT_FALSE(Traced("all-off"));
    SendAs(0, Datagram({IKE_DEBUG_CMD_ENABLE_DEBUG, 1}));
    EXPECT_TRUE(Traced("all-on"));

    SendAs(0, Datagram({IKE_DEBUG_CMD_NONE}));  // one byte: not processed
    // Taken after the one-byte datagram, so that the growth measured below comes from the two-byte
    // one alone. The count of 1 then shows that the short one left no "recv command" line.
    std::string before = Read(m_trace);
    SendAs(0, Datagram({IKE_DEBUG_CMD_NONE, 0}));
    std::string after = Read(m_trace);
    EXPECT_GT(after.size(), before.size()) << "a two-byte datagram is traced";
    EXPECT_EQ(1, ControlPortCount(after, "recv command: 0"));
}

// A flood of datagrams is handled in bounded rounds; the persistent read
// event brings the handler back for the rest.
TEST_F(IkeControlPort, HandlesABoundedNumberOfDatagramsPerCall)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(IKE_DEBUG_MGR_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string cmd = Datagram({IKE_DEBUG_CMD_DEBUG_ALIGN, 10});
    // Nothing reads the port during the loop, so the whole flood is queued before the handler
    // first runs.
    for (int i = 0; i < 70; i++) {
        ASSERT_EQ(2, sendto(s, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    }
    ike_debug_recv_event_handler(m_fd, 0, nullptr);
    int first = ControlPortCount(Read(m_trace), "recv command: 8");
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 70) << "one call drained the whole flood";
    ike_debug_recv_event_handler(m_fd, 0, nullptr);
    // The file accumulates, so this is the total of both calls. Together the checks allow a bound
    // from 35 to 69 per call: with 64, for example, the calls would handle 64 and 6.
    EXPECT_EQ(70, ControlPortCount(Read(m_trace), "recv command: 8"));
    close(s);
}

TEST_F(IkeControlPort, RegistersDestinationsInsideTheAllowedFolders)
{
    std::string log = std::string(kLogDir) + "/ctl.log";
    SendAs(0, Datagram({IKE_DEBUG_CMD_REG, DEST_FILE}, log));
    ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "into-ctl-log");
    EXPECT_NE(std::string::npos, Read(log).find("into-ctl-log"));
    struct stat st;
    ASSERT_EQ(0, stat(log.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    SendAs(0, Datagram({IKE_DEBUG_CMD_UNREG, DEST_FILE}));
    ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "after-unreg");
    EXPECT_EQ(std::string::npos, Read(log).find("after-unreg"));

    std::string sock = std::string(kRunDir) + "/trace.sock";
    // The receiver must be bound before the registration, which fails for a socket nobody listens
    // on, as the test of the default destinations shows.
    int rx = BindDatagramSocket(sock);
    ASSERT_GE(rx, 0) << sock;
    SendAs(0, Datagram({IKE_DEBUG_CMD_REG, DEST_NET}, sock));
    ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "over-net");
    char buf[9000];
    bool seen = false;
    ssize_t n;
    // Other trace lines may arrive on the same socket, so every waiting datagram is searched until
    // the queue is empty and recv() returns -1.
    while ((n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        seen = seen || std::string(buf, static_cast<size_t>(n)).find("over-net") != std::string::npos;
    }
    EXPECT_TRUE(seen);
    close(rx);
}

TEST_F(IkeControlPort, RefusesDestinationsOutsideTheAllowedFolders)
{
    ASSERT_EQ(0, mkdir((m_dir + "/elsewhere").c_str(), 0755));
    ASSERT_EQ(0, symlink(m_dir.c_str(), (std::string(kLogDir) + "/out").c_str()));
    // The first and third entries name the same file, one directly and one through the link, so a
    // single access() check below covers both.
    const std::string refused[] = {
        m_dir + "/outside.log",
        std::string(kLogDir) + "/../outside.log",
        std::string(kLogDir) + "/out/outside.log",  // a folder link leading out
        std::string(kLogDir) + "/",
        "relative.log",
    };
    size_t refusals = 0;
    for (const auto& path : refused) {
        SendAs(0, Datagram({IKE_DEBUG_CMD_REG, DEST_FILE}, path));
        std::string trace = Read(m_trace);
        // The trace is cumulative, so the expected count rises by one per path: 3 after the third.
        // The "still-here" count keeps step only while the fixture's own file remains the
        // destination.
        EXPECT_EQ(++refusals, static_cast<size_t>(ControlPortCount(trace, "refused FILE destination"))) << path;
        ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "still-here");
        EXPECT_EQ(refusals, static_cast<size_t>(ControlPortCount(Read(m_trace), "still-here")))
            << "fixture destination replaced by " << path;
    }
    struct stat st;
    EXPECT_TRUE(stat(kLogDir, &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_NE(0, access((m_dir + "/outside.log").c_str(), F_OK));

    std::string sock = m_dir + "/out.sock";
    // A real listener is bound here, so the silence checked below comes from the refusal and not
    // from a missing receiver.
    int rx = BindDatagramSocket(sock);
    ASSERT_GE(rx, 0) << sock;
    SendAs(0, Datagram({IKE_DEBUG_CMD_REG, DEST_NET}, sock));
    ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "not-over-net");
    char buf[9000];
    EXPECT_LT(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 0);
    close(rx);
}

TEST_F(IkeControlPort, DefaultDestinationsLieInTheAllowedFolders)
{
    std::string log = std::string(kLogDir) + "/ike.log";
    ASSERT_EQ(0, ike_debug_register_default_destination(DEST_FILE));
    ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "default-file");
    EXPECT_NE(std::string::npos, Read(log).find("default-file"));

    std::string sock = std::string(kRunDir) + "/ike_debug.sock";
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, ike_debug_register_default_destination(DEST_NET));  // nobody listens yet
    testing::internal::GetCapturedStderr();
    int rx = BindDatagramSocket(sock);
    ASSERT_GE(rx, 0) << sock;
    ASSERT_EQ(0, ike_debug_register_default_destination(DEST_NET));
    ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "default-net");
    char buf[9000];
    ssize_t n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
    // Only one datagram is read, so the marker must be in the first one that arrives after
    // registration.
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string::npos, std::string(buf, static_cast<size_t>(n)).find("default-net"));
    close(rx);
    EXPECT_EQ(-1, ike_debug_register_default_destination(DEST_MAX));
}

TEST_F(IkeControlPort, OtherUsersChangeNothing)
{
    std::string log = std::string(kLogDir) + "/nobody.log";
    const std::string datagrams[] = {
        Datagram({IKE_DEBUG_CMD_DEBUG_LEVEL, LEVEL_ERROR}),
        Datagram({IKE_DEBUG_CMD_ENABLE_DEBUG, 0}),
        Datagram({IKE_DEBUG_CMD_ENABLE_MODULE, MODULE_CFG, 0}),
        Datagram({IKE_DEBUG_CMD_UNREG, DEST_FILE}),
        Datagram({IKE_DEBUG_CMD_REG, DEST_FILE}, log),
    };
    for (const auto& d : datagrams) {
        SendAs(kNobody, d);
        EXPECT_EQ(LEVEL_DEBUG, ike_debug_get_debug_level());
        // The command byte makes the marker differ from round to round, as Traced() requires.
        EXPECT_TRUE(Traced("after-" + std::to_string(d[0])));
    }
    EXPECT_NE(0, access(log.c_str(), F_OK));
    EXPECT_NE(std::string::npos, Read(m_trace).find("dropped command")) << Read(m_trace);
    // the same level change from root takes effect
    SendAs(0, datagrams[0]);
    // Proves that the datagram itself was valid and that only the sender made the difference.
    EXPECT_EQ(LEVEL_ERROR, ike_debug_get_debug_level());
}

}  // namespace
