// Update commands: the update addresses of the gateway's policy (10, 103)
// and the install of a package (26), with recording package and service
// tools on PATH in a private installation root.
#include "EpTestLoop.h"
#include "HandlerRun.h"
#include "TerminalCfgNodes.h"
#include "UIEventCommand.h"
#include "UpdateInstall.h"
#include "UpdateInstallWorker.h"
#include "UpdatePackageCheck.h"
#include "ep_event.h"

#include <CJsonObject.hpp>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>
#include <qg_testing/Shell.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "qg_testing/TestPaths.h"

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

const char kTools[] = "/opt/velmar/tools/";
const char kRecord[] = "/opt/velmar/tools/record";
const char kPackages[] = "/opt/velmar/pkgs/";

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

void SetAddresses(const std::string& android, const std::string& desktop)
{
    std::string xml = "<OnlineUpdate AndroidUpdateURL=\"" + android + "\" WindowsUpdateURL=\"" + desktop + "\"/>";
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, 0);
    ASSERT_NE(doc, nullptr);
    COnlineUpdate::Instance()->Update(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
}

TEST(UpdateCommandTest, AddressesOfTheGatewaysPolicy)
{
    const std::string longUrl = "https://u/" + std::string(600, 'x');
    struct Case {
        std::string android, desktop;
        int code;
        const char* body;  // null: none
        bool replied;
        std::string reply;
    } cases[] = {
        // No address announced: one NUL byte.
        {"", "", 10, nullptr, true, std::string(1, '\0')},
        {"", "", 103, nullptr, true, std::string(1, '\0')},
        {"https://a/apk", "https://d/pkg", 10, nullptr, true, std::string("https://d/pkg") + '\0'},
        {"https://a/apk", "https://d/pkg", 103, nullptr, true, std::string("https://a/apk") + '\0'},
        {"https://a/apk", "https://d/pkg", 10, "x", false, ""},
        // A cut address would lead elsewhere: the one before stays.
        {"", longUrl, 10, nullptr, true, std::string("https://d/pkg") + '\0'},
    };
    for (const Case& c : cases) {
        SetAddresses(c.android, c.desktop);
        Answer a = Ask(c.code, "", c.body, 300);
        EXPECT_EQ(c.replied, a.replied) << c.code << " " << c.desktop;
        if (!c.replied) {
            EXPECT_EQ(-1, a.rc);
            continue;
        }
        EXPECT_EQ(10, a.frame.code);
        EXPECT_EQ(0, a.frame.status);
        EXPECT_EQ(c.reply, a.frame.body) << c.code;
    }
    SetAddresses("", "");
}

class InstallCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        ASSERT_EQ(0, system("rm -rf /opt/velmar/tools /opt/velmar/pkgs /opt/velmar/data/update && "
                            "mkdir -p /opt/velmar/tools /opt/velmar/pkgs /opt/velmar/bin /opt/velmar/etc /opt/velmar/data"));
        // Each tool records its name, arguments and session; dpkg also
        // overwrites the configuration, which the steps must put back.
        const std::string record =
            std::string("#!/bin/sh\necho \"$(basename \"$0\") $* sid=$(cut -d' ' -f6 /proc/$$/stat)\" >> ") + kRecord + "\n";
        for (const char* tool : {"systemctl", "killall", "systemd-run", "rpm"})
            WriteAll(std::string(kTools) + tool, record, 0755);
        WriteAll(std::string(kTools) + "dpkg", record + "echo clobbered > /opt/velmar/etc/qg_config.json\n", 0755);
        WriteAll("/opt/velmar/bin/UpdateTool", record, 0755);
        WriteAll("/opt/velmar/etc/qg_config.json", "{\"kept\":1}", 0600);
        WriteAll("/opt/velmar/data/QuillGateClient.json", "{\"state\":1}", 0600);
        m_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
        setenv("PATH", (std::string(kTools) + ":" + m_path).c_str(), 1);
        WriteAll(std::string(kPackages) + "good.deb", "a package");
    }
    void TearDown() override
    {
        setenv("PATH", m_path.c_str(), 1);
        update::SetPackageCheck(nullptr);
    }
    static bool Exists(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    // Waits for the record to hold needle; false after limit.
    static bool RecordHas(const std::string& needle, std::chrono::seconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (ReadAll(kRecord).find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    std::string m_path;
};

int Accept(const std::string&) { return 0; }

TEST_F(InstallCommandTest, EveryPackageIsRefusedWithoutACheck)
{
    const std::string pkgs = kPackages;
    ASSERT_EQ(0, symlink((pkgs + "good.deb").c_str(), (pkgs + "link.deb").c_str()));
    ASSERT_EQ(0, mkdir((pkgs + "dir.deb").c_str(), 0755));
    ASSERT_EQ(0, mkfifo((pkgs + "fifo.deb").c_str(), 0644));
    ASSERT_EQ(0, mknod((pkgs + "null.deb").c_str(), S_IFCHR | 0666, makedev(1, 3)));
    WriteAll(pkgs + "upper.DEB", "a package");
    WriteAll(pkgs + "good.rpm", "a package");
    WriteAll(pkgs + "ten.deb", "ten bytes!");
    WriteAll(pkgs + "eleven.deb", "eleven byte");
    // Copies an earlier update left in the shared temporary folder stay unused.
    WriteAll("/tmp/qg_config.json", "{\"stale\":1}");
    struct Case {
        std::string path;
        const char* maxBytes;  // the size setting, when set
        int rc;                // 0: handed to the install, refused there
        std::string logged;
    } cases[] = {
        {pkgs + "good.deb", nullptr, 0, "refused: no package check available"},
        {pkgs + "good.rpm", nullptr, 0, "refused: no package check available"},
        {pkgs + "ten.deb", "10", 0, "refused: no package check available"},
        {pkgs + "eleven.deb", "10", -1, "refused, larger than 10 bytes"},
        {pkgs + "link.deb", nullptr, -1, "refused, not a regular file"},
        {pkgs + "dir.deb", nullptr, -1, "refused, not a regular file"},
        {pkgs + "fifo.deb", nullptr, -1, "refused, not a regular file"},
        {pkgs + "null.deb", nullptr, -1, "refused, not a regular file"},
        {pkgs + "missing.deb", nullptr, -1, "refused, not a regular file"},
        {pkgs + "upper.DEB", nullptr, -1, "refused, file type invalid"},
        {"", nullptr, -1, ""},
    };
    for (const Case& c : cases) {
        WriteAll(update::KeySettingsPath(), c.maxBytes != nullptr ? std::string("update_max_bytes=") + c.maxBytes + "\n" : "");
        qg_testing::CLogCapture log;
        Answer a = Ask(26, "", c.path.empty() ? nullptr : c.path.c_str(), 300);
        EXPECT_FALSE(a.replied) << c.path;
        EXPECT_EQ(c.rc, a.rc) << c.path;
        ASSERT_TRUE(update::WaitInstallIdle(30000)) << c.path;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.path;
        }
        EXPECT_EQ("", ReadAll(kRecord)) << c.path;
        EXPECT_FALSE(Exists(update::Folder() + "update.sh")) << c.path;
        EXPECT_FALSE(Exists(update::Folder() + "package.deb")) << c.path;
        EXPECT_FALSE(Exists(update::Folder() + "package.rpm")) << c.path;
    }
    EXPECT_EQ("{\"kept\":1}", ReadAll("/opt/velmar/etc/qg_config.json"));
    unlink("/tmp/qg_config.json");
    unlink(update::KeySettingsPath().c_str());
}

// The default size limit holds without a setting: a sparse file just above
// it is refused before a byte is copied.
TEST_F(InstallCommandTest, PackageAboveTheDefaultLimitIsRefused)
{
    const std::string big = std::string(kPackages) + "big.deb";
    WriteAll(big, "");
    ASSERT_EQ(0, truncate(big.c_str(), (512LL << 20) + 1));
    update::SetPackageCheck(Accept);
    qg_testing::CLogCapture log;
    Answer a = Ask(26, "", big.c_str(), 300);
    EXPECT_EQ(-1, a.rc);
    ASSERT_TRUE(update::WaitInstallIdle(30000));
    EXPECT_TRUE(log.Contains("refused, larger than 536870912 bytes"));
    EXPECT_FALSE(Exists(update::Folder() + "package.deb"));
    EXPECT_EQ("", ReadAll(kRecord));
}

// The limit holds for the bytes copied, not only for the size seen when the
// package was opened: a file that grows after it was taken leaves no copy
// once it is past the limit, and one that stays within it is copied whole.
TEST_F(InstallCommandTest, PackageThatGrowsAfterItWasOpenedIsHeldToTheLimit)
{
    const struct {
        const char* name;
        size_t atOpen;
        size_t added;  // after the open, before the copy
        bool copied;
    } cases[] = {
        {"grows to the limit", 600, 400, true},
        {"grows a byte past the limit", 600, 401, false},
        {"grows far past the limit", 10, 200000, false},
    };
    WriteAll(update::KeySettingsPath(), "update_max_bytes=1000\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(kPackages) + "growing.deb";
        WriteAll(path, std::string(c.atOpen, 'a'));
        update::HandedPackage package;
        ASSERT_EQ(0, update::OpenPackage(path.c_str(), &package));
        std::ofstream(path, std::ios::app) << std::string(c.added, 'b');
        std::string copy;
        EXPECT_EQ(c.copied ? 0 : -1, update::StagePackage(package, &copy));
        update::ClosePackage(&package);
        const std::string staged = update::Folder() + "package.deb";
        EXPECT_EQ(c.copied, Exists(staged));
        if (c.copied) {
            EXPECT_EQ(ReadAll(path), ReadAll(staged));
        }
        unlink(staged.c_str());
    }
    unlink(update::KeySettingsPath().c_str());
}

// A package that cannot be copied into the update folder: the log says why.
TEST_F(InstallCommandTest, PackageNotCopiedIsLoggedWithItsReason)
{
    const std::string pkg = std::string(kPackages) + "ten.deb";
    struct Case {
        const char* name;
        std::string grown;      // appended after the package was opened
        bool folderIsAFile;     // the update folder's name is taken by a file
        std::string logged;
    } cases[] = {
        {"grew past the limit", "!", false, "it grew past 10 bytes"},
        {"the folder's name taken", "", true, "not a folder of the service's"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, system("rm -rf /opt/velmar/data/update"));
        if (c.folderIsAFile) WriteAll("/opt/velmar/data/update", "");
        WriteAll(update::KeySettingsPath(), "update_max_bytes=10\n");
        WriteAll(pkg, "ten bytes!");
        update::HandedPackage package;
        ASSERT_EQ(0, update::OpenPackage(pkg.c_str(), &package)) << c.name;
        if (!c.grown.empty()) WriteAll(pkg, "ten bytes!" + c.grown);
        qg_testing::CLogCapture log;
        std::string copy;
        EXPECT_EQ(-1, update::StagePackage(package, &copy)) << c.name;
        update::ClosePackage(&package);
        EXPECT_TRUE(log.Contains("not copied into")) << c.name;
        EXPECT_TRUE(log.Contains(c.logged)) << c.name;
    }
    ASSERT_EQ(0, system("rm -rf /opt/velmar/data/update"));
    unlink(update::KeySettingsPath().c_str());
}

// A package check that holds until the test lets it go: an install whose
// copy and check take long.
struct CHeldCheck {
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false;
    bool released = false;
};
CHeldCheck g_held;

int HeldCheck(const std::string&)
{
    std::unique_lock<std::mutex> lock(g_held.mutex);
    g_held.entered = true;
    g_held.cond.notify_all();
    // Bounded: a test that fails never leaves the install waiting for ever.
    g_held.cond.wait_for(lock, std::chrono::seconds(120), [] { return g_held.released; });
    return -1;
}

// The command port on one worker loop, as the service serves it.
class CCommandPort : public IEventBaseHub {
public:
    CCommandPort()
    {
        m_listen.Start();
        m_worker.Start();
        EP_SetEventBaseHub(this);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(me);
        int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0 || listen(l, 16) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&me), &len) != 0)
            return;
        m_port = ntohs(me.sin_port);
        ep_event_st* ev = ep_event_new();
        ep_event_init(ev, l, EventPoll::EVENT_LISTEN | EventPoll::EVENT_READ, new CUIEventCommand(1, l));
        if (ep_event_add(ev, &m_listen.base) != 0) m_port = 0;
    }
    ~CCommandPort() override
    {
        for (pid_t child : m_children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        m_listen.Stop();
        m_worker.Stop();
        EP_SetEventBaseHub(nullptr);
    }
    ep_event_base* GetEventPoll() override { return &m_listen.base; }
    ep_event_base* GetWorkEventPoll(int events) override
    {
        return (events & EventPoll::EVENT_LISTEN) ? &m_listen.base : &m_worker.base;
    }
    // Sends one request on a new connection; the connection's descriptor.
    int Send(int code, const std::string& body)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
        uint32_t w[3] = {htonl(1), htonl(static_cast<uint32_t>(code)), htonl(static_cast<uint32_t>(body.size()))};
        std::string req = std::string(reinterpret_cast<char*>(w), sizeof(w)) + body;
        EXPECT_EQ(static_cast<ssize_t>(req.size()), write(fd, req.data(), req.size()));
        return fd;
    }
    // The same from a child process, as the desktop program would send it:
    // the service never serves a restricted command to a connection of its
    // own process. The child relays the reply, and the connection's end,
    // to the descriptor returned (a local stream socket).
    int SendFromChild(int code, const std::string& body)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        uint32_t w[3] = {htonl(1), htonl(static_cast<uint32_t>(code)), htonl(static_cast<uint32_t>(body.size()))};
        const std::string req = std::string(reinterpret_cast<char*>(w), sizeof(w)) + body;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const pid_t child = fork();
        if (child == 0) {
            close(pair[0]);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 ||
                write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
                _exit(1);
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0) {
                if (write(pair[1], buf, static_cast<size_t>(n)) != n) break;
            }
            _exit(0);
        }
        close(pair[1]);
        if (child < 0) {
            close(pair[0]);
            return -1;
        }
        m_children.push_back(child);
        return pair[0];
    }
    int m_port = 0;
    std::vector<pid_t> m_children;

private:
    eptest::LoopThread m_listen{"test listen"};
    eptest::LoopThread m_worker{"test worker"};
};

// The copy and check of a package run beside the command loop: a version
// query is answered while an install is under way, and a second install
// meanwhile is refused.
TEST_F(InstallCommandTest, CommandsAreServedWhileAPackageIsChecked)
{
    update::SetPackageCheck(HeldCheck);
    {
        std::lock_guard<std::mutex> lock(g_held.mutex);
        g_held.entered = g_held.released = false;
    }
    CCommandPort port;
    ASSERT_NE(0, port.m_port);
    qg_testing::CLogCapture log;
    const std::string path = std::string(kPackages) + "good.deb";
    int install = port.SendFromChild(26, path);
    ASSERT_GE(install, 0);
    {
        std::unique_lock<std::mutex> lock(g_held.mutex);
        ASSERT_TRUE(g_held.cond.wait_for(lock, std::chrono::seconds(30), [] { return g_held.entered; }))
            << "the package check did not start";
    }
    int query = port.Send(22, "");
    uicmdtest::Frame f;
    const bool answered = uicmdtest::Parse(uicmdtest::Drain(query, 20000), &f);
    int second = port.SendFromChild(26, path);
    const bool secondClosed = uicmdtest::Drain(second, 20000).empty();
    {
        std::lock_guard<std::mutex> lock(g_held.mutex);
        g_held.released = true;
        g_held.cond.notify_all();
    }
    EXPECT_TRUE(answered) << "no answer to the version query while the install was under way";
    EXPECT_EQ(22, f.code);
    EXPECT_TRUE(secondClosed);
    ASSERT_TRUE(update::WaitInstallIdle(30000));
    EXPECT_TRUE(log.Contains("another install is under way"));
    EXPECT_EQ("", ReadAll(kRecord));
    for (int fd : {install, query, second}) close(fd);
}

// Without systemd the steps run in a session of their own, in order, and
// put the configuration back after the package tool.
TEST_F(InstallCommandTest, CheckedPackageRunsTheStepsInTheirOwnSession)
{
    update::SetPackageCheck(Accept);
    Answer a = Ask(26, "", (std::string(kPackages) + "good.deb").c_str(), 300);
    EXPECT_FALSE(a.replied);
    EXPECT_EQ(0, a.rc);
    ASSERT_TRUE(RecordHas("UpdateTool 10807 -c", std::chrono::seconds(10))) << "the update steps did not end: "
                                                                              << ReadAll(kRecord);
    struct stat st;
    ASSERT_EQ(0, lstat(update::Folder().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, lstat((update::Folder() + "update.sh").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    std::string record = ReadAll(kRecord);
    const char* steps[] = {"systemctl stop TvnAuthService", "killall QuillGateClient",
                           "dpkg -i /opt/velmar/data/update/package.deb", "systemctl restart TvnAuthService",
                           "UpdateTool 10807 -c"};
    size_t at = 0;
    for (const char* step : steps) {
        size_t found = record.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " missing or out of order in\n" << record;
        at = found;
    }
    const std::string ownSid = "sid=" + std::to_string(getsid(0)) + "\n";
    EXPECT_EQ(record.find(ownSid), std::string::npos) << record;
    // The steps end with the package copy removed and the files put back.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Exists(update::Folder() + "package.deb") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(Exists(update::Folder() + "package.deb"));
    EXPECT_EQ("{\"kept\":1}", ReadAll("/opt/velmar/etc/qg_config.json"));
    EXPECT_EQ("{\"state\":1}", ReadAll("/opt/velmar/data/QuillGateClient.json"));
}

// Where systemd runs, the script is handed to systemd-run (outside the
// service's unit) and not run by the service itself.
TEST_F(InstallCommandTest, CheckedPackageGoesToSystemdRunWhereSystemdRuns)
{
    update::SetPackageCheck(Accept);
    const std::string path = std::string(kPackages) + "good.deb";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only this child sees a running systemd.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || system("mkdir -p /run/systemd/system") != 0)
            _exit(2);
        std::unique_ptr<CUICommandBaseHandler> h(CUICMDHandlerFactory::Instance()->MakeCommandHandler(26, -1));
        const int rc =
            h->DealUIRequest(reinterpret_cast<const unsigned char*>(path.c_str()), static_cast<int>(path.size()));
        _exit(rc == 0 && update::WaitInstallIdle(30000) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    std::string record = ReadAll(kRecord);
    EXPECT_NE(record.find("systemd-run --unit=qg-update-" + std::to_string(child) +
                          " --quiet --collect /opt/velmar/data/update/update.sh"),
              std::string::npos)
        << record;
    EXPECT_EQ(record.find("systemctl"), std::string::npos) << record;
    EXPECT_TRUE(Exists(update::Folder() + "package.deb"));
}

// Test packages made as the update server's publisher makes them: a Debian
// package of a version, its SHA-256 (or, with md5, its MD5), and an RSA
// signature over that digest.
struct PublishedPackage {
    std::string path;
    std::string checkSum;
    std::string signature;
};

PublishedPackage PublishPackage(const std::string& version, const std::string& key, bool md5 = false)
{
    const std::string root = "/opt/velmar/pkgs/www-" + version;
    const std::string cmd = std::string(md5 ? "DIGEST=md5 " : "") + "sh " + QG_SOURCE_DIR +
                            "/testing/updatesrv/publish.sh " + root + " x86_64 " + version + " " + key + " > " + root +
                            ".out";
    PublishedPackage p;
    if (system(("mkdir -p " + root + " && " + cmd).c_str()) != 0) return p;
    neb::CJsonObject index;
    index.Parse(ReadAll(root + "/upgrade/x86_64/velmar-update.json"));
    index.Get("CheckSum", p.checkSum);
    index.Get("FileVerify", p.signature);
    p.path = root + "/upgrade/x86_64/velmar_" + version + "_amd64.deb";
    return p;
}

// The key's signature (hex) over the digest given in hex: PKCS#1 v1.5 over
// its DigestInfo for a SHA-256, over the raw bytes for an MD5.
std::string SignDigest(const std::string& key, const std::string& hex)
{
    const std::string opts = hex.size() == 64 ? " -pkeyopt digest:sha256" : "";
    std::string sig = qg_testing::ShellOutput("perl -e 'print pack(\"H*\", shift)' " + hex +
                                              " | openssl pkeyutl -sign -inkey " + key +
                                              " -pkeyopt rsa_padding_mode:pkcs1" + opts +
                                              " | perl -0777 -ne 'print unpack(\"H*\", $_)'");
    return sig;
}

// The digest in hex with one byte near its end changed.
std::string LateByteChanged(std::string hex)
{
    const size_t at = hex.size() - 4;
    hex[at] = hex[at] == '0' ? '1' : '0';
    return hex;
}

std::string Sha256Of(const std::string& path)
{
    return qg_testing::ShellOutput("sha256sum < " + path + " | cut -d' ' -f1 | tr -d '\\n'");
}

// The service's own check before command 26 installs: the staged copy must
// match the tool's note (checksum, the update key's signature over the
// package's own digest) and be newer than the service. The dpkg stand-in
// records the file it got.
TEST_F(InstallCommandTest, ServiceChecksThePackageItself)
{
    const std::string key = std::string(kPackages) + "sign.pem";
    ASSERT_EQ(0, system(("openssl genrsa -out " + key + " 1024 2>/dev/null").c_str()));
    ASSERT_EQ(0, system(("printf 'sign_modulus=%s\\nsign_exponent=010001\\n' $(openssl rsa -in " + key +
                         " -noout -modulus | cut -d= -f2) > " + update::KeySettingsPath())
                            .c_str()));
    const std::string settings = ReadAll(update::KeySettingsPath());
    const std::string md5Allowed = settings + "update_accept_md5=1\n";
    WriteAll(std::string(kTools) + "dpkg",
             "#!/bin/sh\necho \"dpkg $* $(sha256sum < \"$2\" | cut -d' ' -f1)\" >> " + std::string(kRecord) + "\n",
             0755);
    const PublishedPackage newer = PublishPackage("9.0.0.1", key);
    const PublishedPackage other = PublishPackage("9.0.0.2", key);
    const PublishedPackage older = PublishPackage("0.9.0.1", key);
    const PublishedPackage legacy = PublishPackage("9.0.0.3", key, true);
    ASSERT_EQ(64u, newer.checkSum.size());
    ASSERT_FALSE(other.checkSum.empty() || older.checkSum.empty());
    ASSERT_EQ(32u, legacy.checkSum.size());
    const std::string lateSha = SignDigest(key, LateByteChanged(newer.checkSum));
    const std::string lateMd5 = SignDigest(key, LateByteChanged(legacy.checkSum));
    ASSERT_EQ(newer.signature, SignDigest(key, newer.checkSum)) << "the test signs as the publisher does";
    update::SetPackageCheck(update::CheckStagedPackage);

    const std::string handed = std::string(kPackages) + "handed.deb";
    struct Case {
        const char* name;
        const PublishedPackage* package;  // what lies at the path
        const PublishedPackage* noted;    // whose checksum and signature the note holds
        std::string signature;            // replaces the noted signature when set
        bool note;
        std::string settings;
        mode_t settingsMode;
        const char* logged;  // null: installed
    };
    const Case cases[] = {
        {"newer, signed package", &newer, &newer, "", true, settings, 0644, nullptr},
        {"no note", &newer, &newer, "", false, settings, 0644, "no checksum note"},
        {"package swapped after the tool's check", &other, &newer, "", true, settings, 0644, "refused: checksum"},
        {"signature of another package", &newer, &newer, other.signature, true, settings, 0644, "signature invalid"},
        {"signed digest differs in a late byte", &newer, &newer, lateSha, true, settings, 0644, "signature invalid"},
        {"signed older package under a higher index version", &older, &older, "", true, settings, 0644, "not newer"},
        {"key setting open to other writers", &newer, &newer, "", true, settings, 0666, "signature invalid"},
        {"key setting its group may write", &newer, &newer, "", true, settings, 0620, "signature invalid"},
        {"key setting its group may read and write", &newer, &newer, "", true, settings, 0660, "signature invalid"},
        {"signed over MD5, not allowed", &legacy, &legacy, "", true, settings, 0644, "signed over MD5"},
        {"signed over MD5, allowed by a setting others may write", &legacy, &legacy, "", true, md5Allowed, 0666,
         "signed over MD5"},
        {"signed over MD5, allowed by a setting its group may write", &legacy, &legacy, "", true, md5Allowed, 0620,
         "signed over MD5"},
        {"signed over MD5, allowed", &legacy, &legacy, "", true, md5Allowed, 0644, nullptr},
        {"MD5 signature differs in a late byte", &legacy, &legacy, lateMd5, true, md5Allowed, 0644,
         "signature invalid"},
    };
    for (const Case& c : cases) {
        WriteAll(kRecord, "");
        WriteAll(update::KeySettingsPath(), c.settings, c.settingsMode);
        ASSERT_EQ(0, system(("cp " + c.package->path + " " + handed).c_str()));
        unlink(update::NotePath(handed).c_str());
        if (c.note) {
            WriteAll(update::NotePath(handed), "{\"CheckSum\":\"" + c.noted->checkSum + "\",\"FileVerify\":\"" +
                                                   (c.signature.empty() ? c.noted->signature : c.signature) + "\"}");
        }
        qg_testing::CLogCapture log;
        Answer a = Ask(26, "", handed.c_str(), 300);
        EXPECT_FALSE(a.replied) << c.name;
        EXPECT_EQ(0, a.rc) << c.name << ": handed to the install";
        ASSERT_TRUE(update::WaitInstallIdle(30000)) << c.name;
        if (c.logged == nullptr) {
            ASSERT_TRUE(RecordHas("dpkg -i /opt/velmar/data/update/package.deb " + Sha256Of(c.package->path),
                                  std::chrono::seconds(10)))
                << c.name << ": " << ReadAll(kRecord);
            RecordHas("UpdateTool 10807 -c", std::chrono::seconds(10));
            continue;
        }
        EXPECT_TRUE(log.Contains(c.logged)) << c.name;
        EXPECT_EQ("", ReadAll(kRecord)) << c.name << ": nothing installed";
        EXPECT_FALSE(Exists(update::Folder() + "package.deb")) << c.name;
        EXPECT_FALSE(Exists(update::NotePath(update::Folder() + "package.deb"))) << c.name;
    }
}

TEST(UpdatePackageCheckTest, VersionsComparedAsNumbers)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.0.0.1", "1.0.0.1", 0}, {"1.0.0.2", "1.0.0.1", 1}, {"1.0.0.10", "1.0.0.9", 1},
        {"2", "1.9.9.9", 1},       {"1.0", "1.0.0.0", 0},     {"0.9.0.1", "1.0.0.1", -1},
    };
    for (const Case& c : cases) {
        const int got = update::CompareVersions(c.a, c.b);
        EXPECT_EQ(c.sign, (got > 0) - (got < 0)) << c.a << " vs " << c.b;
    }
}

}  // namespace

namespace {

// The update folder already there from another hand: one of another owner,
// or a link to elsewhere, is refused; one of the service's that others may
// enter is closed to them before the package is copied into it.
TEST_F(InstallCommandTest, UpdateFolderMadeBeforehandIsTakenOnlyWhenItIsTheServices)
{
    const std::string pkg = std::string(kPackages) + "good.deb";
    const std::string dir = "/opt/velmar/data/update";
    struct Case {
        const char* name;
        const char* make;  // shell commands that leave the folder behind
        bool copied;
        mode_t modeAfter;  // of the folder, when copied
    } cases[] = {
        {"the service's, open to all", "mkdir -m 0777 /opt/velmar/data/update", true, 0700},
        {"another user's", "mkdir -m 0700 /opt/velmar/data/update && chown 65534 /opt/velmar/data/update", false, 0},
        {"a link to a folder",
         "mkdir -p /opt/velmar/pkgs/elsewhere && ln -s /opt/velmar/pkgs/elsewhere "
         "/opt/velmar/data/update",
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(
            0, system(("rm -rf /opt/velmar/data/update /opt/velmar/pkgs/elsewhere && " + std::string(c.make)).c_str()));
        update::HandedPackage package;
        ASSERT_EQ(0, update::OpenPackage(pkg.c_str(), &package));
        qg_testing::CLogCapture log;
        std::string copy;
        EXPECT_EQ(c.copied ? 0 : -1, update::StagePackage(package, &copy));
        update::ClosePackage(&package);
        struct stat st;
        ASSERT_EQ(0, lstat(dir.c_str(), &st));
        if (c.copied) {
            EXPECT_EQ(c.modeAfter, st.st_mode & 07777);
            EXPECT_EQ(ReadAll(pkg), ReadAll(copy));
        } else {
            EXPECT_TRUE(log.Contains("not a folder of the service's"));
            EXPECT_FALSE(Exists(dir + "/package.deb"));
            EXPECT_FALSE(Exists("/opt/velmar/pkgs/elsewhere/package.deb"));
        }
    }
    ASSERT_EQ(0, system("rm -rf /opt/velmar/data/update /opt/velmar/pkgs/elsewhere"));
}

}  // namespace

namespace {

// The size setting is a whole decimal number above 0; anything else leaves
// the default.
TEST_F(InstallCommandTest, SizeSettingIsTakenOnlyAsAWholeNumber)
{
    const unsigned long long byDefault = 512ULL << 20;
    struct Case {
        const char* text;  // null: no setting
        unsigned long long limit;
    } cases[] = {
        {nullptr, byDefault}, {"10", 10},         {"10x", byDefault}, {"0", byDefault},
        {"-5", byDefault},    {"x10", byDefault}, {"", byDefault},
    };
    for (const Case& c : cases) {
        WriteAll(update::KeySettingsPath(), c.text != nullptr ? std::string("update_max_bytes=") + c.text + "\n" : "");
        EXPECT_EQ(c.limit, update::MaxPackageBytes()) << (c.text ? c.text : "(none)");
    }
    unlink(update::KeySettingsPath().c_str());
}

}  // namespace
