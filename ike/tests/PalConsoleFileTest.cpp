// Console lines, the hex dump, and the file and path routines.
#include "pal/vkr_debug.h"
#include "pal/vkr_file.h"
#include "pal/vkr_mem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the console, hex dump, file and path routines against exact expected results. The console
// tests capture a standard stream, make their calls and compare the text; each capture must be
// read back before the next one of that stream starts. The file tests derive from a fixture that
// gives each test a fresh temporary directory and removes it afterwards. The path tests loop over
// tables of inputs and need no files, though one reads the current directory.
TEST(PalConsole, TaggedLinesGoToTheirStreams)
{
    testing::internal::CaptureStdout();
    vkr_debug_dbg("value %d", 7);
    vkr_debug_ok("%s", "fine");
    vkr_debug_dbg_loc("a.c", 12, "here");
    // A null format prints nothing, so the expected text below has three lines for four calls.
    vkr_debug_dbg(nullptr);
    EXPECT_EQ("[DEBUG] value 7\n[   OK] fine\n[DEBUG] here [FILE:a.c] [LINE:12]\n",
              testing::internal::GetCapturedStdout());

    testing::internal::CaptureStderr();
    vkr_debug_err("bad %s", "thing");
    // The macro turns its first argument into text, as 'NULL != p_cond' in the expected line
    // shows; this test declares no variable of that name.
    VKR_ASSERT_NOT_NULL(p_cond, "vkr_cond_wait");
    std::string err = testing::internal::GetCapturedStderr();
    // Only the start is compared, because the file name and line number after it change with the
    // build and with edits here.
    EXPECT_EQ(0u, err.find("[ERROR] bad thing\n[ERROR] vkr_cond_wait: Assertion 'NULL != p_cond' failed [FILE:"))
        << err;
}

// The limit applies to the formatted message alone: the tag and the newline come on top of the
// 1023 characters kept from 2000.
TEST(PalConsole, LongMessageIsCutTo1023Characters)
{
    std::string longText(2000, 'x');
    testing::internal::CaptureStdout();
    vkr_debug_dbg("%s", longText.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("[DEBUG] " + std::string(1023, 'x') + "\n", out);
}

TEST(PalConsole, HexDumpRowsAlign)
{
    // Twenty bytes give one full row of 16 and a short row of 4, so the padding of the last row is
    // tested too. The values run from 0x41 'A' to 0x54 'T'.
    unsigned char data[20];
    for (int i = 0; i < 20; ++i) {
        data[i] = (unsigned char)(0x41 + i);
    }
    // An unprintable byte, shown as 07 in the hex column and as a dot in the text column.
    data[1] = 0x07;
    testing::internal::CaptureStdout();
    vkr_debug_hexdump("t", data, 0, sizeof(data));
    std::string out = testing::internal::GetCapturedStdout();
    std::string want =
        "----------------------- begin:t len:20 ----------------------\n"
        "00000000: 4107 4344 4546 4748 494A 4B4C 4D4E 4F50  A.CDEFGHIJKLMNOP\n"
        "00000010: 5152 5354                                QRST\n"
        "----------------------- end:t len:20 -----------------------\n";
    EXPECT_EQ(want, out);

    testing::internal::CaptureStdout();
    // With null data the opening line still shows the requested length 5, while the closing line
    // shows 0 and no rows appear.
    vkr_debug_hexdump("n", nullptr, 0, 5);
    EXPECT_EQ("----------------------- begin:n len:5 ----------------------\n"
              "----------------------- end:n len:0 -----------------------\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, vkr_debug_to_log_open());
}

class PalFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/gmike_files_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    // Has no trailing slash, so tests append "/name" to it.
    std::string m_dir;
};

TEST_F(PalFiles, SizesReadAndWrite)
{
    std::string missing = m_dir + "/missing";
    std::string empty = m_dir + "/empty";
    std::string data = m_dir + "/data";
    EXPECT_EQ(-1, vkr_file_getsize(missing.c_str()));
    EXPECT_FALSE(vkr_file_exist(missing.c_str()));
    const vkr_u8_t bytes[] = {1, 2, 3, 0, 5};
    // Writing zero bytes is refused, which is why the empty file is made with fopen instead.
    EXPECT_EQ(-1, write_binary_to_file(empty.c_str(), bytes, 0));
    FILE* f = fopen(empty.c_str(), "w");
    fclose(f);
    EXPECT_EQ(0, vkr_file_getsize(empty.c_str()));
    vkr_u32_t len = 99;
    // Size 0 is a valid answer for an empty file, yet reading it gives null, just as for a missing
    // one.
    EXPECT_EQ(nullptr, read_binary_from_file(empty.c_str(), &len));

    ASSERT_EQ(0, write_binary_to_file(data.c_str(), bytes, sizeof(bytes)));
    EXPECT_EQ(5, vkr_file_getsize(data.c_str()));
    // The buffer belongs to the caller, who releases it with vkr_free.
    vkr_u8_t* read = read_binary_from_file(data.c_str(), &len);
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(5u, len);
    EXPECT_EQ(0, memcmp(bytes, read, 5));
    vkr_free(read);
    read = read_binary_from_md5file(data.c_str(), &len);
    ASSERT_NE(nullptr, read);
    // The length counts 16 bytes placed before the content: 16 + 5 = 21. The content therefore
    // starts at read + 16.
    EXPECT_EQ(21u, len);
    EXPECT_EQ(0, memcmp(bytes, read + 16, 5));
    vkr_free(read);
    EXPECT_EQ(nullptr, read_binary_from_file(missing.c_str(), &len));
    EXPECT_EQ(0, vkr_file_remove(data.c_str()));
    EXPECT_EQ(-1, vkr_file_remove(data.c_str()));
}

TEST_F(PalFiles, MakeDirectoriesRecursively)
{
    std::string deep = m_dir + "/a/b/c";
    // Must run before the recursive call: it fails because the parents a and a/b do not exist yet.
    EXPECT_EQ(-1, vkr_file_makedir(deep.c_str(), VKR_FALSE));
    EXPECT_EQ(0, vkr_file_makedir(deep.c_str(), VKR_TRUE));
    struct stat st;
    ASSERT_EQ(0, stat(deep.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0, vkr_mkdirp(deep.c_str(), 0755)) << "existing directories are fine";
    std::string file = m_dir + "/a/file";
    FILE* f = fopen(file.c_str(), "w");
    fclose(f);
    // Cleared first, so that ENOTDIR can only come from the call below, which tries to go through
    // a regular file.
    errno = 0;
    EXPECT_EQ(-1, vkr_mkdirp((file + "/x").c_str(), 0755));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_EQ(-1, vkr_file_makedir(nullptr, VKR_TRUE));
}

TEST(PalPaths, CorrectPathNormalises)
{
    // In the first row the double slash collapses, "." vanishes, ".." takes c with it and the last
    // slash goes, leaving a/b/d. A ".." at the root has nothing to remove and is dropped.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a//b/./c/../d/", "a/b/d"}, {"  /x///y/  ", "/x/y"}, {"/../etc", "/etc"},
        {"/a/b/..", "/a"},           {"/a/.", "/a"},           {"/", "/"},
        {"a/b/c/../../d", "a/d"},
    };
    for (const Case& c : cases) {
        // The routine takes a writable buffer, so each literal is copied; the result is read
        // through the returned pointer.
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_STREQ(c.out, vkr_file_correctpath(buf)) << "'" << c.in << "'";
    }
    EXPECT_EQ(nullptr, vkr_file_correctpath(nullptr));

    char abs[256];
    ASSERT_NE(nullptr, vkr_file_get_abspath("/tmp//x/./y", abs, sizeof(abs)));
    EXPECT_STREQ("/tmp/x/y", abs);
    // At most 199 characters plus "/sub/../f" make 208, so the joined path fits the 256 bytes of
    // abs.
    char cwd[200];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_NE(nullptr, vkr_file_get_abspath("sub/../f", abs, sizeof(abs)));
    EXPECT_EQ(std::string(cwd) + "/f", abs);
    EXPECT_EQ(nullptr, vkr_file_get_abspath("x", abs, 0));
}

TEST(PalPaths, NamePartsAndChecks)
{
    // Extensions come back in lower case. Eight characters are accepted and nine refused; the
    // underscore row is refused as well.
    struct Case {
        const char* path;
        int name_rc;
        const char* name;
        const char* dir;
        int ext_rc;
        const char* ext;
    } cases[] = {
        {"a/b.TXT", 0, "b.TXT", "a", 0, "txt"},
        {"a/b.verylongext", 0, "b.verylongext", "a", -1, ""},
        {"a/b.ABCDEFGH", 0, "b.ABCDEFGH", "a", 0, "abcdefgh"},  // the longest extension
        {"a/b.abcdefghi", 0, "b.abcdefghi", "a", -1, ""},
        {"/file", 0, "file", "", -1, ""},
        {"plain.c", 0, "plain.c", "", 0, "c"},
        {"dir/", -1, "", "dir", -1, ""},
        {"x/y._z", 0, "y._z", "x", -1, ""},
        {"/r/s/t.tar.gz", 0, "t.tar.gz", "/r/s", 0, "gz"},
    };
    for (const Case& c : cases) {
        char name[64] = "", dir[64] = "", ext[16] = "";
        EXPECT_EQ(c.name_rc, vkr_file_getfilename(c.path, name, sizeof(name))) << c.path;
        // A refused name or extension is checked by its return code alone, not by what the buffer
        // holds.
        if (c.name_rc == 0) {
            EXPECT_STREQ(c.name, name) << c.path;
        }
        EXPECT_EQ(0, vkr_file_getpath(c.path, dir, sizeof(dir)));
        EXPECT_STREQ(c.dir, dir) << c.path;
        EXPECT_EQ(c.ext_rc, vkr_file_getext(c.path, ext, sizeof(ext))) << c.path;
        if (c.ext_rc == 0) {
            EXPECT_STREQ(c.ext, ext) << c.path;
        }
    }
    EXPECT_TRUE(vkr_file_checkpath("/a/b c"));
    EXPECT_FALSE(vkr_file_checkpath("/a/b*"));
    EXPECT_FALSE(vkr_file_checkpath(std::string(4096, 'a').c_str()));
    EXPECT_TRUE(vkr_file_checkfilename("ok.txt"));
    EXPECT_FALSE(vkr_file_checkfilename("c:d"));
    EXPECT_FALSE(vkr_file_checkfilename(""));
    EXPECT_FALSE(vkr_file_checkfilename(std::string(64, 'n').c_str()));
    EXPECT_TRUE(vkr_file_checkfilepath("/d/name.txt"));
    EXPECT_FALSE(vkr_file_checkfilepath("/d/.txt")) << "a name no longer than its extension";
    // The directory part is checked too: the name here is valid and the '?' before it causes the
    // refusal.
    EXPECT_FALSE(vkr_file_checkfilepath("/d?/name.txt"));
}

}  // namespace
