// The sandbox that tests with fixed paths and network changes rely on.
#include <qg_testing/Sandbox.h>
#include <qg_testing/TestPaths.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <net/if.h>
#include <string>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/magic.h>

#include <cstdlib>

namespace {

// text as one single-quoted word of the shell
std::string ShellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

}  // namespace

TEST(Nsrun, InstallationRootIsAnEmptyPrivateTmpfs)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    struct statfs fs;
    ASSERT_EQ(statfs("/opt/velmar", &fs), 0);
    EXPECT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC));
    DIR* d = opendir("/opt/velmar");
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent* e = readdir(d)) entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(d);
    EXPECT_EQ(entries, 0);
    std::ofstream("/opt/velmar/probe") << "x";
    EXPECT_TRUE(std::ifstream("/opt/velmar/probe").good());
    // empty again for a repeat in the same sandbox
    EXPECT_EQ(0, unlink("/opt/velmar/probe"));
}

TEST(Nsrun, NetworkHasOnlyLoopbackUp)
{
    QG_REQUIRE_NET_SANDBOX();
    struct if_nameindex* names = if_nameindex();
    ASSERT_NE(names, nullptr);
    int count = 0;
    for (auto* n = names; n->if_index != 0; ++n) {
        ++count;
        EXPECT_STREQ(n->if_name, "lo");
    }
    if_freenameindex(names);
    EXPECT_EQ(count, 1);
}

// With the product installed on the host (/opt/velmar and other entries of
// /opt there), the sandbox still gives an empty root of its own that an
// uninstall can remove and an install make again, shows the host's other
// entries, and leaves the host's installation as it was. The host is played
// by a mount namespace of the test's own with a tmpfs at /opt.
TEST(Nsrun, AnInstallationOnTheHostStaysOutsideAndUntouched)
{
    const std::string nsrun = qg_testing::TestPath("src:testing/nsrun");
    const struct {
        const char* what;
        const char* inside;  // run in the sandbox
    } checks[] = {
        {"the root is empty", "test -z \"$(ls -A /opt/velmar)\""},
        {"the host's other entries are there", "test \"$(cat /opt/other/file)\" = other"},
        {"an uninstall removes the root and an install makes it again",
         "rm -rf /opt/velmar && mkdir -p /opt/velmar/bin && echo sandbox > /opt/velmar/bin/marker"},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.what);
        const std::string script =
            "mount -t tmpfs qghost /opt && mkdir -p /opt/velmar/bin /opt/other && "
            "echo host > /opt/velmar/bin/marker && echo other > /opt/other/file && "
            "'" + nsrun + "' --mount -- sh -c '" + c.inside + "' || exit 10; "
            "test \"$(cat /opt/velmar/bin/marker)\" = host && test \"$(ls -A /opt/velmar)\" = bin || exit 20";
        const std::string command = "unshare -m --propagation private sh -c " + ShellQuoted(script);
        const int status = system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_NE(10, WEXITSTATUS(status)) << "failed in the sandbox";
        EXPECT_NE(20, WEXITSTATUS(status)) << "the host's installation changed";
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}
