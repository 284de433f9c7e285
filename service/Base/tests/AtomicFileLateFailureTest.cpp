// The atomic file writer when a late step of the save fails: the data went
// into the temporary file, then the disk is full at the flush, the sync or
// the close fails, or the rename is refused. Each save fails, the previous
// file stays whole and no temporary file is left beside it. The disk is a
// real full tmpfs and the refused rename a real busy mount point; a failing
// sync or close is the kernel's answer under a seccomp filter in a child.
#include "AtomicFileWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <qg_testing/Sandbox.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
const unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "the syscall filter needs this architecture's audit id"
#endif

const char kPrevious[] = "previous content\n";
const char kNew[] = "new content\n";

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Fills the file system until a write is refused.
void FillUp(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::vector<char> block(4096, 'f');
    for (int i = 0; i < 1 << 20 && fwrite(block.data(), 1, block.size(), f) == block.size(); ++i) {
    }
    fclose(f);
    // Whatever half page is left goes too.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    while (write(fd, "f", 1) == 1) {
    }
    EXPECT_EQ(ENOSPC, errno);
    close(fd);
}

// Saves in a child whose system call nr answers err; the child's result.
int SaveWithFailingCall(const std::string& target, long nr, int err)
{
    pid_t pid = fork();
    if (pid == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            _exit(2);
        }
        int rc = CAtomicFileWriter::WriteWhole(target.c_str(), kNew, sizeof(kNew) - 1);
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status) == 0 ? 0 : WEXITSTATUS(status) == 1 ? -1 : -2;
}

class AtomicFileLateFailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        char dir[] = "/tmp/atomic-late-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        m_dir = dir;
        // A small file system of its own, one the full-disk case can fill.
        ASSERT_EQ(0, mount("tmpfs", m_dir.c_str(), "tmpfs", 0, "size=64k")) << errno;
        m_target = m_dir + "/settings.conf";
        std::ofstream(m_target) << kPrevious;
        ASSERT_EQ(kPrevious, ReadAll(m_target));
    }
    void TearDown() override
    {
        if (m_dir.empty()) return;
        umount2(m_target.c_str(), MNT_DETACH);
        umount2(m_dir.c_str(), MNT_DETACH);
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
    std::string m_target;
};

TEST_F(AtomicFileLateFailureTest, ALateFailureKeepsThePreviousFileAndLeavesNoTemporary)
{
    enum How { kNothing, kFullDisk, kBusyTarget, kFailingCall };
    struct Case {
        const char* name;
        How how;
        long nr;  // the failing call
        int err;
        int result;
    } cases[] = {
        {"nothing fails", kNothing, 0, 0, 0},
        {"a small write on a full disk fails at the flush", kFullDisk, 0, 0, -1},
        {"the rename is refused (the target is a mount point)", kBusyTarget, 0, 0, -1},
        {"the sync fails", kFailingCall, SYS_fsync, EIO, -1},
        {"the close fails", kFailingCall, SYS_close, EIO, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<std::string> before = Names(m_dir);
        int result = -2;
        switch (c.how) {
        case kNothing: result = CAtomicFileWriter::WriteWhole(m_target.c_str(), kNew, sizeof(kNew) - 1); break;
        case kFullDisk:
            FillUp(m_dir + "/filler");
            before = Names(m_dir);
            result = CAtomicFileWriter::WriteWhole(m_target.c_str(), kNew, sizeof(kNew) - 1);
            break;
        case kBusyTarget:
            ASSERT_EQ(0, mount(m_target.c_str(), m_target.c_str(), nullptr, MS_BIND, nullptr)) << errno;
            result = CAtomicFileWriter::WriteWhole(m_target.c_str(), kNew, sizeof(kNew) - 1);
            break;
        case kFailingCall: result = SaveWithFailingCall(m_target, c.nr, c.err); break;
        }
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.result == 0 ? kNew : kPrevious, ReadAll(m_target));
        EXPECT_EQ(before, Names(m_dir)) << "a temporary file is left beside the target";
    }
}

}  // namespace
