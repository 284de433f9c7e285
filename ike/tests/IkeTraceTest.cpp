// Trace filtering, line and dump layout, destinations and rotation; the
// status-code texts and the host log callback.
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include "IkeHostLogRecord.h"
#include "IkeTraceFixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using IkeTrace = IkeTraceFixture;

// Drives the trace writer and the host log through their public calls and compares the text that
// comes out. The trace cases register a destination, change settings, emit lines and read them
// back from a file, captured standard output or a local datagram socket. The settings and
// destinations are shared by the process, so the fixture resets them around each case, and it
// leaves the debug module off so that changing a setting adds no line of its own. The later cases
// check name lookups, the log callback with its language switch, and the status-code texts.
int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        n++;
    }
    return n;
}

TEST_F(IkeTrace, FiltersByOnModuleAndLevel)
{
    // All cases write to this one file and it is read whole each time, so each case needs a marker
    // of its own.
    std::string path = UseFile();
    struct {
        bool on;
        int debug_level;
        int module_off;  // module switched off, -1 none
        int module;
        int level;
        bool written;
    } cases[] = {
        {true, LEVEL_INFO, -1, MODULE_CFG, LEVEL_INFO, true},
        {true, LEVEL_INFO, -1, MODULE_CFG, LEVEL_DEBUG, false},
        {true, LEVEL_DEBUG, -1, MODULE_CFG, LEVEL_DEBUG, true},
        {true, LEVEL_ERROR, -1, MODULE_ENC, LEVEL_ERROR, true},
        {true, LEVEL_DEBUG, -1, MODULE_ALL, LEVEL_ERROR, false},  // 0 is not a trace module
        {true, 9, -1, MODULE_CFG, 5, false},                      // nor 5 a trace level
        {true, LEVEL_DEBUG, -1, MODULE_MAX, LEVEL_ERROR, false},
        {true, LEVEL_DEBUG, MODULE_SPD, MODULE_SPD, LEVEL_ERROR, false},
        {true, LEVEL_DEBUG, MODULE_SPD, MODULE_KNL, LEVEL_ERROR, true},
        {false, LEVEL_DEBUG, -1, MODULE_CFG, LEVEL_ERROR, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        // The settings of the previous case are still in force, including a module or all tracing
        // switched off, so each case starts from the known state.
        ResetSettings();
        ike_debug_set_debug_level(c.debug_level);
        if (c.module_off >= 0) {
            ike_debug_enable_module(c.module_off, VKR_FALSE);
        }
        ike_debug_enable_debug(c.on ? VKR_TRUE : VKR_FALSE);
        std::string marker = "case-" + std::to_string(i++);
        ike_debug(c.module, c.level, "f.c", 1, "fn", "%s", marker.c_str());
        // The blank after the marker would keep "case-1" from matching "case-10" if the table grew
        // past ten rows.
        EXPECT_EQ(c.written, Read(path).find(marker + " ") != std::string::npos) << marker;
    }
}

TEST_F(IkeTrace, ModuleZeroSwitchesAllButTheDebugModule)
{
    std::string path = UseFile();
    // The fixture leaves this module off. It has to be on before the switch of all modules, to
    // show that the switch passes it by.
    ike_debug_enable_module(MODULE_DBG, VKR_TRUE);
    ike_debug_enable_module(MODULE_ALL, VKR_FALSE);
    ike_debug(MODULE_DMN, LEVEL_ERROR, "f.c", 1, "fn", "dmn-off");
    ike_debug(MODULE_LOG, LEVEL_ERROR, "f.c", 1, "fn", "log-off");
    ike_debug(MODULE_DBG, LEVEL_ERROR, "f.c", 1, "fn", "dbg-on");
    ike_debug_enable_module(200, VKR_TRUE);  // ignored
    ike_debug(MODULE_DMN, LEVEL_ERROR, "f.c", 1, "fn", "still-off");
    std::string text = Read(path);
    EXPECT_EQ(std::string::npos, text.find("dmn-off"));
    EXPECT_EQ(std::string::npos, text.find("log-off"));
    EXPECT_EQ(std::string::npos, text.find("still-off"));
    EXPECT_NE(std::string::npos, text.find("dbg-on"));
    // the switch itself is traced per module on the debug module
    EXPECT_EQ(11, Count(text, "ike_debug_enable_module: ")) << text;
}

// An id just past the last module would land on the setting stored after
// the switches (the alignment): such ids change nothing.
TEST_F(IkeTrace, IdsOutsideTheModulesChangeNothing)
{
    std::string path = UseFile();
    ike_debug_set_debug_align(20);
    const int ids[] = {MODULE_MAX, MODULE_MAX + 1, 200, -1};
    for (int id : ids) {
        ike_debug_enable_module(id, VKR_FALSE);
        // The line must still appear after each call, so none of the ids switched this module off
        // or acted as the id for all modules.
        ike_debug(MODULE_CFG, LEVEL_ERROR, "f.c", 1, "fn", "id-%d", id);
        std::string text = Read(path);
        std::string marker = "id-" + std::to_string(id);
        size_t at = text.find(marker);
        ASSERT_NE(std::string::npos, at) << marker;
        // The message is padded to 20 characters, and " [fn]" with the line feed adds 6, which
        // gives the 26 compared. For "id-200" that is 6 characters and 14 blanks. A changed
        // alignment would move the function name.
        EXPECT_EQ(marker + std::string(20 - marker.size(), ' ') + " [fn]\n", text.substr(at, 26)) << marker;
    }
}

TEST_F(IkeTrace, RegistrationOutsideTheKindsIsRefused)
{
    // DEST_MIN and DEST_MAX are themselves outside the valid kinds, so both ends are tested along
    // with values far off.
    const int kinds[] = {DEST_MIN, DEST_MAX, -1, 200};
    for (int kind : kinds) {
        EXPECT_EQ(-1, ike_debug_register(kind, nullptr)) << kind;
        ike_debug_unregister(kind);
    }
    // A valid registration afterwards shows that the refused calls left the destinations usable.
    std::string path = UseFile();
    ike_debug(MODULE_CFG, LEVEL_ERROR, "f.c", 1, "fn", "still-traced");
    EXPECT_NE(std::string::npos, Read(path).find("still-traced"));
}

TEST_F(IkeTrace, StartUpSwitchesEveryModuleOn)
{
    std::string path = UseFile();
    // The file is registered before this call, so the test also needs the destination to survive
    // start-up. The debug module was off until here, so its line below can only come from start-up
    // switching it on.
    ASSERT_EQ(0, ike_debug_init());
    ike_debug_close_mgr_socket();
    ike_debug(MODULE_DBG, LEVEL_ERROR, "f.c", 1, "fn", "dbg-after-init");
    ike_debug(MODULE_LOG, LEVEL_ERROR, "f.c", 1, "fn", "log-after-init");
    std::string text = Read(path);
    EXPECT_NE(std::string::npos, text.find("dbg-after-init"));
    EXPECT_NE(std::string::npos, text.find("log-after-init"));
}

// "[LVL] YYYY-MM-DD HH:MM:SS.mmm " with digits where the pattern has 'd'.
bool HasStampedPrefix(const std::string& line, const std::string& level)
{
    // A lower-case 'd' stands for a digit, so the level text must not contain one. The levels are
    // upper case, as in "WRN".
    const std::string pattern = "[" + level + "] dddd-dd-dd dd:dd:dd.ddd ";
    if (line.size() < pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < pattern.size(); i++) {
        // isdigit is undefined for negative values, and a plain char may be negative, hence the
        // cast.
        bool ok = pattern[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == pattern[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

TEST_F(IkeTrace, LineLayoutAndAlignment)
{
    std::string path = UseFile();
    ike_debug(MODULE_CFG, LEVEL_WARN, "f.c", 1, "my_func", "value %d", 42);
    ike_debug_set_debug_align(0);
    ike_debug(MODULE_ENC, LEVEL_ERROR, "f.c", 1, "other", "short");
    std::string text = Read(path);
    size_t nl = text.find('\n');
    ASSERT_NE(std::string::npos, nl);
    // The line feed stays with the first line, so both comparisons below also check how a line
    // ends.
    std::string first = text.substr(0, nl + 1);
    std::string second = text.substr(nl + 1);
    const size_t stamp = 30;  // "[WRN] " and the time with its blank
    EXPECT_TRUE(HasStampedPrefix(first, "WRN")) << first;
    // "value 42" has 8 characters and is padded with 72 blanks to the alignment of 80. One more
    // blank then comes before the function name.
    EXPECT_EQ("[CFG] value 42" + std::string(72, ' ') + " [my_func]\n", first.substr(stamp)) << first;
    EXPECT_TRUE(HasStampedPrefix(second, "ERR")) << second;
    EXPECT_EQ("[ENC] short [other]\n", second.substr(stamp)) << second;
}

TEST_F(IkeTrace, DumpLayout)
{
    std::string path = UseFile();
    // A row holds 32 bytes, so 33 is the smallest size that needs a second row. The values run
    // from A0 to C0.
    std::vector<unsigned char> data(33);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<unsigned char>(0xA0 + i);
    }
    ike_debug_dump(MODULE_ENC, LEVEL_INFO, "f.c", 1, "fn", data.data(), 33, "dump33");
    std::string text = Read(path);
    // The offset column is 32 characters wide in each line: 32 blanks in the header, 29 blanks and
    // "0: " in the first row, 28 blanks and "32: " in the second.
    std::string header(32, ' ');
    for (int i = 1; i <= 32; i++) {
        char col[16];
        snprintf(col, sizeof(col), "%2d ", i);
        header += col;
    }
    std::string first = std::string(29, ' ') + "0: ";
    for (int i = 0; i < 32; i++) {
        char b[16];
        snprintf(b, sizeof(b), "%02X ", 0xA0 + i);
        first += b;
    }
    std::string expected = header + "\n" + first + "\n" + std::string(28, ' ') + "32: C0 \n";
    size_t nl = text.find('\n');
    ASSERT_NE(std::string::npos, nl);
    // The first line carries the time and is skipped. The rest is compared up to the end of the
    // file, so extra output fails as well.
    EXPECT_EQ(expected, text.substr(nl + 1));
    // 32 characters of offset column and 32 columns of 3 characters make 128.
    EXPECT_EQ(128u, header.size());

    ike_debug_unregister(DEST_FILE);
    path = UseFile("one.log");
    ike_debug_dump(MODULE_ENC, LEVEL_INFO, "f.c", 1, "fn", data.data(), 1, "dump1");
    text = Read(path);
    // The trace line, the column header and a single row.
    EXPECT_EQ(3, Count(text, "\n")) << text;
    EXPECT_NE(std::string::npos, text.find(std::string(29, ' ') + "0: A0 \n"));

    ike_debug_unregister(DEST_FILE);
    path = UseFile("nodump.log");
    ike_debug_enable_dump(VKR_FALSE);
    ike_debug_dump(MODULE_ENC, LEVEL_INFO, "f.c", 1, "fn", data.data(), 33, "nodump");
    ike_debug_enable_dump(VKR_TRUE);
    ike_debug_dump(MODULE_ENC, LEVEL_INFO, "f.c", 1, "fn", nullptr, 33, "nodata");
    text = Read(path);
    // One line from each call: with dumping off, or with no data, the trace line is written
    // without header or rows.
    EXPECT_EQ(2, Count(text, "\n")) << text;
}

TEST_F(IkeTrace, AnEmptyDumpIsTheTraceLineAlone)
{
    std::string path = UseFile();
    const unsigned char data[1] = {0x5A};
    ike_debug_dump(MODULE_ENC, LEVEL_INFO, "f.c", 1, "fn", data, 0, "empty");
    // A null pointer with a length of 8 must be treated like a length of zero, not read.
    ike_debug_dump(MODULE_ENC, LEVEL_INFO, "f.c", 1, "fn", nullptr, 8, "none");
    std::string text = Read(path);
    EXPECT_EQ(2, Count(text, "\n")) << text;
    EXPECT_EQ(std::string::npos, text.find(" 1  2  3")) << "no dump header";
}

TEST_F(IkeTrace, LongMessagesAndDumpsThatDoNotFit)
{
    std::string path = UseFile();
    ike_debug_set_debug_align(0);
    // The stamp takes 30 characters, the module tag 6, and the function name with its line feed 6,
    // so this line comes to 8142 bytes, which is below 8192.
    std::string fits(8100, 'a');
    std::string too_long(8192, 'b');
    ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "%s", fits.c_str());
    ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "%s", too_long.c_str());
    std::string text = Read(path);
    EXPECT_NE(std::string::npos, text.find(fits));
    // A message that is too long is dropped whole. A shortened one would leave some of its letters
    // here.
    EXPECT_EQ(std::string::npos, text.find("bbbb"));

    // a dump that runs out of room keeps whole lines only
    ike_debug_unregister(DEST_FILE);
    path = UseFile("dump.log");
    // 4096 bytes would need 128 rows of 129 characters, or 16512, about twice the room there is.
    std::vector<unsigned char> data(4096, 0x5A);
    ike_debug_dump(MODULE_ENC, LEVEL_INFO, "f.c", 1, "fn", data.data(), 4096, "big");
    text = Read(path);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), 8192u);
    // The search starts before the final line feed, so it finds the one that ends the row before
    // the last.
    size_t last_line = text.rfind('\n', text.size() - 2);
    // A whole row is 32 characters of offset, 96 of bytes and a line feed, 129 in all.
    EXPECT_EQ(129u, text.size() - last_line - 1) << "partial last dump line";
}

TEST_F(IkeTrace, CallStackListing)
{
    std::string path = UseFile();
    // Only lines at this level or more severe get a call stack, so the INFO line below has none
    // and the WARN line has one.
    ike_debug_set_trace_level(LEVEL_WARN);
    ike_debug(MODULE_CFG, LEVEL_INFO, "src.c", 7, "fn", "no-stack");
    ike_debug(MODULE_CFG, LEVEL_WARN, "src.c", 9, "fn", "with-stack");
    std::string text = Read(path);
    EXPECT_EQ(std::string::npos, text.find(std::string(32, ' ') + "src.c:7\n"));
    size_t at = text.find(std::string(32, ' ') + "src.c:9\n");
    ASSERT_NE(std::string::npos, at) << text;
    // The text is cut just at the first listed line, so that line is not counted. At least two
    // more indented lines must follow it.
    EXPECT_GT(Count(text.substr(at), "\n" + std::string(32, ' ')), 1);
}

TEST_F(IkeTrace, ConsoleAndNetworkDestinations)
{
    std::string sock = m_dir + "/trace.sock";
    // The receiving socket is bound first, because registering a network destination fails when
    // nothing is at the path, as the end of this case shows.
    int rx = BindDatagramSocket(sock);
    ASSERT_GE(rx, 0) << sock;
    ASSERT_EQ(0, ike_debug_register(DEST_NET, ike_debug_dest_param_new(DEST_NET, sock.c_str())));
    ASSERT_EQ(0, ike_debug_register(DEST_CON, nullptr));

    testing::internal::CaptureStdout();
    ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "to-both");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("to-both")) << out;
    EXPECT_EQ('\n', out.back());

    char buf[9000];
    // MSG_DONTWAIT makes a missing datagram fail the test instead of blocking it. The buffer is
    // larger than the longest trace line, so nothing is cut off.
    ssize_t n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    std::string got(buf, static_cast<size_t>(n));
    // Both destinations get the same line, and only the console adds the line feed. The comparison
    // starts at "[INF]" because the console may print something before it.
    EXPECT_EQ(out.substr(out.find("[INF]"), out.size() - out.find("[INF]") - 1), got);  // no final line feed
    close(rx);

    ike_debug_dest_param_t* missing = ike_debug_dest_param_new(DEST_NET, (m_dir + "/none.sock").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, ike_debug_register(DEST_NET, missing));
    testing::internal::GetCapturedStderr();
    // A refused registration does not take the parameter over, so it is deleted here. After a
    // successful one the test leaves it alone.
    ike_debug_dest_param_delete(missing);
    EXPECT_EQ(-1, ike_debug_register(DEST_MAX, nullptr));
}

TEST_F(IkeTrace, FileRotatesAtTheLimitWithoutFollowingLinks)
{
    std::string victim = m_dir + "/victim";
    {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before anything is traced.
        std::ofstream(victim) << "keep";
    }
    std::string path = m_dir + "/rot.log";
    // The link sits at the name that rotation will use. If rotation wrote through it, the text
    // "keep" would be lost.
    ASSERT_EQ(0, symlink(victim.c_str(), (path + ".old").c_str()));
    // a trace file at a link is refused
    ASSERT_EQ(0, symlink(victim.c_str(), (m_dir + "/link.log").c_str()));
    ike_debug_dest_param_t* linked = ike_debug_dest_param_new(DEST_FILE, (m_dir + "/link.log").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, ike_debug_register(DEST_FILE, linked));
    testing::internal::GetCapturedStderr();
    ike_debug_dest_param_delete(linked);

    UseFile("rot.log");
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The trace file can be read and written by its owner only.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    ike_debug_set_file_size_limit(1);
    ike_debug_set_debug_align(0);
    std::string chunk(8000, 'r');
    size_t written = 0;
    int i = 0;
    // The loop counts only the 8000 characters of each chunk and runs 132 times. Each line is over
    // 40 bytes longer than that, so the file passes 1048576 bytes after 131 lines and rotates
    // before the loop ends.
    while (written < 1048576) {
        ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "%d %s", i++, chunk.c_str());
        written += 8000;
    }
    ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "after-rotation");
    // lstat looks at the entry itself. With stat, a link left in place would pass for the regular
    // file it points to.
    ASSERT_EQ(0, lstat((path + ".old").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the .old link was followed";
    EXPECT_GE(st.st_size, 1048576);
    // Rotation comes with the line that reaches the limit, so the old file exceeds it by less than
    // one line.
    EXPECT_LT(st.st_size, 1048576 + 8192);
    EXPECT_EQ("keep", Read(victim));
    std::string current = Read(path);
    EXPECT_LT(current.size(), 3 * 8192u);
    EXPECT_NE(std::string::npos, current.find("after-rotation"));
    EXPECT_EQ(std::string::npos, Read(path + ".old").find("after-rotation"));
}

// The limit is given in MiB; 2048 is the largest that fits the byte count,
// a larger one is ignored (it would wrap and rotate at every line).
TEST_F(IkeTrace, SizeLimitTakesUpTo2048MiB)
{
    struct {
        vkr_u32_t limit_mib;
        bool rotates_after_one_mib;
    } cases[] = {{2048, false}, {2049, true}, {4096, true}};
    ike_debug_set_debug_align(0);
    std::string chunk(8000, 's');
    for (const auto& c : cases) {
        std::string path = UseFile("limit-" + std::to_string(c.limit_mib) + ".log");
        ike_debug_set_file_size_limit(1);
        // The limit is set to 1 MiB just before, so a refused value shows up as rotation after 1
        // MiB. With 2048 accepted, the same amount of text stays in one file.
        ike_debug_set_file_size_limit(c.limit_mib);
        // This writes 133 lines of more than 8000 characters, enough to pass 1 MiB in each case.
        for (size_t written = 0; written < 1048576 + 8000; written += 8000) {
            ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "%s", chunk.c_str());
        }
        struct stat st;
        EXPECT_EQ(c.rotates_after_one_mib, lstat((path + ".old").c_str(), &st) == 0) << c.limit_mib;
    }
    ike_debug_set_file_size_limit(512);
}

TEST_F(IkeTrace, FinalKeepsOnlyTheConsole)
{
    std::string path = UseFile();
    ASSERT_EQ(0, ike_debug_register(DEST_CON, nullptr));
    // Tracing is switched off on purpose, so that the line seen below proves that the final call
    // switches it on again.
    ike_debug_enable_debug(VKR_FALSE);
    ike_debug_final();
    testing::internal::CaptureStdout();
    ike_debug(MODULE_CFG, LEVEL_INFO, "f.c", 1, "fn", "after-final");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("after-final")) << "tracing back on, console kept";
    // The file destination must be gone by now, while the console still gets the line.
    EXPECT_EQ(std::string::npos, Read(path).find("after-final"));
}

TEST(IkeTraceNames, ModuleLevelAndDestinationNames)
{
    // The three lookups share one signature, so a single table can test them. Unknown modules and
    // levels give the text "NULL", but an unknown destination gives an empty string. Neither is a
    // null pointer.
    struct {
        const char* (*fn)(vkr_i32_t);
        int value;
        const char* name;
    } cases[] = {
        {debug_module_string, MODULE_ALL, "ALL"}, {debug_module_string, MODULE_DBG, "DBG"},
        {debug_module_string, MODULE_CFG, "CFG"}, {debug_module_string, 12, "NULL"},
        {debug_module_string, -1, "NULL"},        {debug_level_string, LEVEL_NONE, "NON"},
        {debug_level_string, LEVEL_DEBUG, "DBG"}, {debug_level_string, 5, "NULL"},
        {debug_dest_string, DEST_NET, "NETWORK"}, {debug_dest_string, DEST_MIN, "NONE"},
        {debug_dest_string, 4, ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.name, c.fn(c.value)) << c.value;
    }
}

// ---- status codes and the host log ----

using ike_host_log::Collect;
using ike_host_log::g_records;

// The callback and the language are process-wide, so each case starts with an empty record list,
// the collecting callback and Chinese, and leaves no callback behind.
class IkeLog : public testing::Test {
protected:
    void SetUp() override
    {
        g_records.clear();
        ike_log_set_callback(Collect);
        ike_log_set_language(LOG_LANG_CHN);
    }
    void TearDown() override
    {
        ike_log_set_callback(nullptr);
        ike_log_set_language(LOG_LANG_CHN);
    }
    static void Pair(const char* peer)
    {
        // An event is logged twice, once per language, and the first argument marks the English
        // text. The language setting lets one of the two through, so a pair yields one record.
        ike_log(VKR_FALSE, 3, IKE_E_IKE_ESTABLISHED, "阶段一完成-(%s)", peer);
        ike_log(VKR_TRUE, 3, IKE_E_IKE_ESTABLISHED, "PH1-DONE-(%s)", peer);
    }
};

TEST_F(IkeLog, LanguageSwitchPicksOneOfEachPair)
{
    Pair("gw");
    ASSERT_EQ(1u, g_records.size());
    EXPECT_EQ("阶段一完成-(gw)", g_records[0].text);
    EXPECT_EQ(3, g_records[0].priority);
    EXPECT_EQ(IKE_E_IKE_ESTABLISHED, g_records[0].code);

    ike_log_set_language(LOG_LANG_ENG);
    ike_log_set_language(2);  // unknown: keeps English
    // The records of the first pair are removed, so that the count of one below refers to the
    // English pair alone.
    g_records.clear();
    Pair("gw");
    ASSERT_EQ(1u, g_records.size());
    EXPECT_EQ("PH1-DONE-(gw)", g_records[0].text);

    ike_log_set_callback(nullptr);
    g_records.clear();
    Pair("gw");
    // Without a callback the message goes nowhere, and the call must still return normally.
    EXPECT_TRUE(g_records.empty());
}

TEST_F(IkeLog, MessagesOf8192BytesOrMoreAreDropped)
{
    // 8191 characters and the terminating null make exactly 8192 bytes. One more character is too
    // many.
    std::string fits(8191, 'x');
    std::string too_long(8192, 'y');
    ike_log(VKR_FALSE, 1, IKE_E_COMMON_ERROR, "%s", fits.c_str());
    ike_log(VKR_FALSE, 1, IKE_E_COMMON_ERROR, "%s", too_long.c_str());
    // The longer message is dropped whole. A shortened copy would appear as a second record.
    ASSERT_EQ(1u, g_records.size());
    EXPECT_EQ(fits, g_records[0].text);
}

TEST(IkeErrorText, CodesAndTexts)
{
    // The rows cover both ends of the table: 60 is the last code with a text of its own, and 61
    // and the largest unsigned value must give the unknown text. The codes tested below 55 have an
    // empty English text, not a null pointer.
    struct {
        unsigned code;
        const char* chinese;
        const char* english;
    } cases[] = {
        {0, "通用信息", ""},
        {5, "IKE_SA协商成功", ""},
        {47, "主模式消息重传超过最大次数", ""},
        {54, "解析mode-config消息失败", ""},
        {55, "无法找到证书签发者", "unable to get issuer cert"},
        {57, "证书已经过期", "cert has expired"},
        {60, "添加SA失败", "add sa failure"},
        {61, "未知", "unknown"},
        {0xffffffffu, "未知", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.chinese, ike_strerror(c.code)) << c.code;
        EXPECT_STREQ(c.english, ike_strerror_en(c.code)) << c.code;
    }
    EXPECT_EQ(0, ike_log_init());
}

}  // namespace
