// The sandbox that tests with fixed paths and network changes rely on.
#include <qg_testing/Sandbox.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <net/if.h>
#include <string>
#include <sys/statfs.h>
#include <linux/magic.h>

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
