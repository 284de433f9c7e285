// The work-mode file's bytes recomputed with the openssl command line tool.
#include "FileBytes.h"
#include "ModeHelper.h"

#include <TermInfo.h>
#include <qg_testing/Sandbox.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace filebytes;

// Two hex digits and the closing zero fill b; the openssl option -K takes the key in this form.
std::string Hex(const unsigned char* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Returns what the command prints, byte for byte. A command that cannot be started gives no bytes,
// which the callers' size or content checks then report.
Bytes RunCommand(const std::string& cmd)
{
    FILE* p = popen(cmd.c_str(), "r");
    Bytes out;
    if (p == nullptr) return out;
    int c;
    while ((c = fgetc(p)) != EOF) out.push_back((unsigned char)c);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// The input goes through a file because a pipe opened with "r" can only be read from.
Bytes Sm3(const std::string& dir, const Bytes& data)
{
    WriteFile(dir + "/in", data);
    return RunCommand("openssl dgst -sm3 -binary " + dir + "/in");
}

}  // namespace

TEST(ModeFileOpenssl, BytesMatchAnIndependentComputation)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    mkdir("/opt/velmar/bin", 0755);
    char dirTemplate[] = "/tmp/modefileXXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    char key[256] = {0};
    TerminalID(key);

    // The two modes differ, so the second save is not skipped as unchanged and writes a record of
    // its own.
    for (int mode : {QG_WM_ISOLATION, QG_WM_NORMAL}) {
        // The times before and after the save enclose the one in the record, so no exact second
        // has to be guessed.
        uint32_t before = (uint32_t)time(nullptr);
        ASSERT_EQ(WM_ChgAndSaveMode(mode, key, sizeof(key)), 0);
        uint32_t after = (uint32_t)time(nullptr);
        Bytes file = ReadFile(QG_WORK_MODE_FILE);
        ASSERT_EQ(file.size(), 80u);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "QGWM");
        // Format 1 is stored in the machine's byte order; the expected bytes are those of a
        // little-endian machine.
        EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + 12), Bytes({1, 0, 0, 0}));

        // file key: first 12 bytes of SM3(A || key[0..8) || B), then B
        Bytes material(file.begin() + 4, file.begin() + 8);
        // A, 8 key bytes and B are put together here without the library's helpers, so an error in
        // FileKey cannot cancel itself out.
        material.insert(material.end(), key, key + 8);
        material.insert(material.end(), file.begin() + 12, file.begin() + 16);
        Bytes d = Sm3(dir, material);
        ASSERT_EQ(d.size(), 32u);
        Bytes fileKey(d.begin(), d.begin() + 12);
        fileKey.insert(fileKey.end(), file.begin() + 12, file.begin() + 16);

        WriteFile(dir + "/block", Bytes(file.begin() + 16, file.begin() + 48));
        // The 32 bytes are two whole SM4 blocks without padding; without -nopad openssl would take
        // the last bytes for padding and fail or cut them off.
        Bytes plain = RunCommand("openssl enc -d -sm4-ecb -nopad -K " + Hex(fileKey.data(), 16) + " -in " + dir + "/block");
        ASSERT_EQ(plain.size(), 32u);
        // The plain block is checked without gaps: zeros up to 16, time, zeros, mode at 24, zeros,
        // and the magic at 28.
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16), Bytes(16, 0));
        uint32_t written;
        memcpy(&written, plain.data() + 16, 4);
        EXPECT_GE(written, before);
        EXPECT_LE(written, after);
        EXPECT_EQ(Bytes(plain.begin() + 20, plain.begin() + 24), Bytes(4, 0));
        EXPECT_EQ(plain[24], mode);
        EXPECT_EQ(Bytes(plain.begin() + 25, plain.begin() + 28), Bytes(3, 0));
        EXPECT_EQ(std::string(plain.begin() + 28, plain.end()), "QGWM");

        // The digest covers the 16 header bytes as they stand in the file and the 32 block bytes
        // in plain, 48 together.
        Bytes covered(file.begin(), file.begin() + 16);
        covered.insert(covered.end(), plain.begin(), plain.end());
        EXPECT_EQ(Sm3(dir, covered), Bytes(file.begin() + 48, file.end()));
    }
    RunCommand("rm -rf " + dir);
}
