/*
 * Runs the logger against real files in fresh temporary directories and checks what ends up on
 * disk. A test points the logger at a path, sets a level, size limit or flood guard, logs through
 * TvnWriteLog, then reads the file back with ReadLines, FileText or FileSize. Logger settings
 * belong to the whole process, so the fixture's TearDown puts them back and later tests rely on
 * that. Some tests also look at the lines through a capture object, at standard output, or at the
 * raw descriptor. Threads and a forked child are used where order and thread ids matter.
 */
#include <TvnLog.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/TimeFactor.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// mkdtemp fills in the X's of dir in place, so each call yields a new directory and two calls with
// the same name never share a file. The check is an EXPECT because ASSERT macros return void and
// cannot stand in a function that returns a string.
std::string TempPath(const char* name)
{
    char dir[] = "/tmp/tvnlogXXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return std::string(dir) + "/" + name;
}

// A file that cannot be opened gives an empty vector, the same as an empty file. getline strips
// only the newline, so a stray carriage return stays visible to the checks.
std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Opening at the end makes tellg the size in bytes. The answer is -1 when the file cannot be
// opened, which the rotation tests use to show that a numbered file does not exist.
long FileSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<long>(in.tellg()) : -1;
}

class TvnLogTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so one test's path, level, limit or guard does not reach the
    // next. The test of the open descriptor starts by expecting that no log file is set.
    void TearDown() override
    {
        V4LOG_SetLogPath(nullptr);
        V4LOG_SetLogLevel(V4LOG_INFO);
        V4LOG_SetMaxFileSize(10L * 1024 * 1024, 3);
        V4LOG_SetFloodGuard(0, 0, 0, 0);
    }
};

// Unlike ReadLines this keeps the line ends and all bytes, which suits searches over the whole
// log.
std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts matches that do not overlap, as the search goes on behind each match: "aa" is found twice
// in "aaaa". what must not be empty, since the position would then never advance.
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_F(TvnLogTest, LevelFilterDropsLowerLevels)
{
    const std::string path = TempPath("run.log");
    ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
    V4LOG_SetLogLevel(V4LOG_WARN);
    // With the level at WARN the first three rows must be missing from the file and the last three
    // present.
    const struct { int level; const char* text; bool written; } cases[] = {
        {V4LOG_TRACE, "trace-line", false}, {V4LOG_DEBUG, "debug-line", false},
        {V4LOG_INFO, "info-line", false},   {V4LOG_WARN, "warn-line", true},
        {V4LOG_ERROR, "error-line", true},  {V4LOG_FATAL, "fatal-line", true},
    };
    for (const auto& c : cases) TvnWriteLog(c.level, "%s %d", c.text, 7);

    const auto lines = ReadLines(path);
    for (const auto& c : cases) {
        bool found = false;
        // The " 7" comes from the %d argument, so a match also shows that the message was
        // formatted and not copied as its format text.
        for (const auto& l : lines) found |= l.find(std::string(c.text) + " 7") != std::string::npos;
        EXPECT_EQ(found, c.written) << c.text;
    }
    // The lines stand in the order of the calls: WARN, ERROR, FATAL. That makes lines[2] the FATAL
    // one. Shorter level names are padded to five characters inside the brackets.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[WARN ]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("[FATAL]"), std::string::npos) << lines[2];
}

// The kernel's id, not the pthread handle. It is asked for on every call, so a forked child gets
// its own and not a value remembered from the parent.
long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// Every line starts with the local time to the millisecond, the level and
// the id of the thread that logged it: the management tool and people read
// the file by these heads. A thread of its own and a forked child (whose
// thread ids differ from the parent's) each get their own id.
TEST_F(TvnLogTest, EachLineStartsWithLocalTimeLevelAndThreadId)
{
    const std::string path = TempPath("run.log");
    ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
    V4LOG_SetLogLevel(V4LOG_TRACE);
    const struct {
        int level;
        const char* name;
    } levels[] = {
        {V4LOG_TRACE, "TRACE"}, {V4LOG_DEBUG, "DEBUG"}, {V4LOG_INFO, "INFO "},
        {V4LOG_WARN, "WARN "},  {V4LOG_ERROR, "ERROR"}, {V4LOG_FATAL, "FATAL"},
    };
    struct Written {
        std::string name;
        long tid;
        std::string message;
    };
    // Filled in the order of the writes; line i of the file is later compared with entry i.
    std::vector<Written> want;
    // before and after enclose all the writes in whole seconds, the same precision that is parsed
    // back out of each line.
    const time_t before = time(nullptr);
    for (const auto& l : levels) {
        TvnWriteLog(l.level, "level %s here", l.name);
        want.push_back({l.name, ThreadId(), std::string("level ") + l.name + " here"});
    }
    long other = 0;
    // Joined at once, so that other is set before it is read below and the thread's line has a
    // fixed place in the file.
    std::thread([&other] {
        other = ThreadId();
        TvnWriteLog(V4LOG_WARN, "from a thread");
    }).join();
    want.push_back({"WARN ", other, "from a thread"});
    // The child's memory is a copy, so its thread id can reach the parent only through a channel
    // such as this pipe.
    int ids[2];
    ASSERT_EQ(0, pipe(ids));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const long id = ThreadId();
        TvnWriteLog(V4LOG_ERROR, "from a child");
        // _exit skips the exit handlers and stdio flushing the child inherited, which would
        // otherwise repeat the parent's buffered test output.
        _exit(write(ids[1], &id, sizeof(id)) == sizeof(id) ? 0 : 1);
    }
    // Without closing its own write end the parent would wait in read forever if the child died
    // before sending its id; now read returns 0 and the assertion fails.
    close(ids[1]);
    long childId = 0;
    // The child logs before it sends the id. Once this read returns, its line is in the file ahead
    // of the parent's next one.
    ASSERT_EQ(static_cast<ssize_t>(sizeof(childId)), read(ids[0], &childId, sizeof(childId)));
    close(ids[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    want.push_back({"ERROR", childId, "from a child"});
    TvnWriteLog(V4LOG_INFO, "back in the parent");
    want.push_back({"INFO ", ThreadId(), "back in the parent"});
    const time_t after = time(nullptr);

    const auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), want.size());
    // The groups are the time to the second, the level with its padding, the thread id and the
    // message. The milliseconds are required but not captured.
    const std::regex head(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} \[([A-Z ]{5})\] \[(\d+)\] (.*)$)");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, head)) << lines[i];
        struct tm tm {};
        ASSERT_NE(nullptr, strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm)) << lines[i];
        // -1 lets mktime work out whether daylight saving time applies. The zero from the
        // initializer would claim standard time and put summer times an hour off.
        tm.tm_isdst = -1;
        const time_t at = mktime(&tm);
        EXPECT_TRUE(at >= before && at <= after) << lines[i];
        EXPECT_EQ(want[i].name, m[2].str()) << lines[i];
        EXPECT_EQ(want[i].tid, std::stol(m[3].str())) << lines[i];
        EXPECT_EQ(want[i].message, m[4].str()) << lines[i];
    }
}

TEST_F(TvnLogTest, TrailingLineEndsAreFoldedIntoOneLine)
{
    const std::string path = TempPath("run.log");
    ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
    TvnWriteLog(V4LOG_INFO, "with newline\r\n");
    TvnWriteLog(V4LOG_INFO, "second");
    const auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 2u);
    // "with newline" is 12 characters long. ReadLines would have kept a carriage return, so this
    // also shows that the \r is gone and not just the \n.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 12), "with newline");
}

// A message built from outside input cannot start a line of its own or
// steer a terminal: control characters inside it are written escaped.
TEST_F(TvnLogTest, ControlCharactersInAMessageAreEscaped)
{
    const std::string path = TempPath("run.log");
    ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
    qg_testing::CLogCapture cap(V4LOG_DEBUG);
    V4LOG_SetLogLevel(V4LOG_DEBUG);
    // Only line ends at the end of a message are folded away; in "inner\r\nend\n" the inner pair
    // is escaped and the last \n vanishes. A backslash is not escaped itself. U+00A0 is the first
    // character after the C1 range and must pass unchanged. The literal before "2J" is split
    // because a hex escape would otherwise take in the 2 as another digit.
    const struct {
        const char* given;
        const char* written;
    } cases[] = {
        {"body {\"a\":\"x\n2026-01-01 00:00:00.000 [ERROR] [1] forged\"}",
         "body {\"a\":\"x\\n2026-01-01 00:00:00.000 [ERROR] [1] forged\"}"},
        {"cr\rover", "cr\\rover"},
        {"tab\there", "tab\\there"},
        {"esc \x1b[31mred", "esc \\x1b[31mred"},
        {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
        {"inner\r\nend\n", "inner\\r\\nend"},
        {"UTF-8 stays: 请确认", "UTF-8 stays: 请确认"},
        {"back\\slash", "back\\slash"},
        // C1 controls and the Unicode line and paragraph separators end or
        // steer lines in some readers; bytes that are not UTF-8 stay visible.
        {"nel \xc2\x85 csi \xc2\x9b" "2J", "nel \\u0085 csi \\u009b2J"},
        {"ls \xe2\x80\xa8 ps \xe2\x80\xa9 end", "ls \\u2028 ps \\u2029 end"},
        {"raw \x85 byte \x9b", "raw \\x85 byte \\x9b"},
        {"cut \xe8\xaf", "cut \\xe8\\xaf"},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
        {"nbsp \xc2\xa0 and \xf0\x9f\x98\x80", "nbsp \xc2\xa0 and \xf0\x9f\x98\x80"},
    };
    // The text goes in as an argument, so a percent sign in it could not act as a conversion.
    for (const auto& c : cases) TvnWriteLog(V4LOG_DEBUG, "%s", c.given);
    const auto lines = ReadLines(path);
    // One line for each case: a message that managed to start a line of its own would raise the
    // count.
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        const std::string want = cases[i].written;
        ASSERT_GE(l.size(), want.size()) << l;
        // Only the end is compared, because the head holds a time and a thread id that vary.
        EXPECT_EQ(want, l.substr(l.size() - want.size())) << cases[i].written;
        // The capture must see the escaped text as well, not the message as it was given.
        EXPECT_TRUE(cap.Contains(want)) << cases[i].written;
    }
}

// Escaping a message of control characters cannot overrun the line: it is
// cut before an escape that would not fit whole, and the line still ends
// once; plain text between the escapes changes neither.
TEST_F(TvnLogTest, EscapedLongMessageIsCutIntoOneLine)
{
    // Grows by three bytes a round and stops at 8001. Escaped, each unit takes six bytes, so about
    // 16000 bytes compete for one line; the message of control characters alone would need 32000.
    std::string mixed;
    while (mixed.size() < 8000) mixed += "ab\x01";
    const struct {
        std::string message;
        const char* unit;  // what the kept message is made of
        size_t plain;      // bytes of plain text the unit starts with
    } cases[] = {{std::string(8000, '\x01'), "\\x01", 0}, {mixed, "ab\\x01", 2}};
    for (const auto& c : cases) {
        const std::string path = TempPath("run.log");
        ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
        TvnWriteLog(V4LOG_INFO, "%s", c.message.c_str());
        TvnWriteLog(V4LOG_INFO, "next");
        const auto lines = ReadLines(path);
        ASSERT_EQ(lines.size(), 2u);
        // The message fills its 8192 bytes nearly to the end, and the head of the line comes on
        // top, for which 96 bytes are allowed. A shorter line would mean that more was cut than
        // necessary.
        EXPECT_LE(lines[0].size(), 8192u + 96u);
        EXPECT_GT(lines[0].size(), 8192u);
        const std::string unit = c.unit;
        // "] [" stands between the level and the thread id, and the next "] " ends the id. From
        // "... [INFO ] [123] ab" this keeps "123] ab", and the step below leaves "ab".
        const std::string kept = lines[0].substr(lines[0].find("] [") + 3);
        const std::string text = kept.substr(kept.find("] ") + 2);
        // As many whole units as fit into the kept text; what remains after them is the place of
        // the cut.
        std::string whole;
        while (whole.size() + unit.size() <= text.size()) whole += unit;
        // The cut falls between units or inside the plain text of one.
        EXPECT_EQ(0u, text.find(whole)) << c.unit;
        // For pure escapes nothing may remain, so the length must be a multiple of four. For the
        // mixed text "a" or "ab" may remain, but not "ab\" or more, which would be a broken
        // escape.
        EXPECT_LE(text.size() - whole.size(), c.plain) << text.substr(whole.size());
        EXPECT_EQ(unit.substr(0, text.size() - whole.size()), text.substr(whole.size())) << c.unit;
        EXPECT_EQ("next", lines[1].substr(lines[1].size() - 4));
    }
}

// A local peer that makes one place in the code log over and over gets that
// place its share of lines, the rest counted; other places are untouched.
TEST_F(TvnLogTest, FloodGuardCapsEachPlaceAndCountsTheRest)
{
    const std::string path = TempPath("run.log");
    ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
    // Five lines for each place in a window of one second, messages of up to 2048 bytes, and no
    // time for which files must be kept.
    ASSERT_EQ(V4LOG_SetFloodGuard(5, 1, 2048, 0), 0);
    for (int i = 0; i < 50; ++i) {
        TvnWriteLog(V4LOG_ERROR, "flood line %d", i);
        // A different call with a different format, so a different place. Its three lines stay
        // below the cap and must all be written although the flood runs between them.
        if (i < 3) TvnWriteLog(V4LOG_INFO, "quiet line %d", i);
    }
    std::string text = FileText(path);
    // The bracket belongs to the head of a line, so the summary, which quotes the format as "flood
    // line %d", is not counted here.
    EXPECT_EQ(5u, CountOf(text, "] flood line ")) << text;
    EXPECT_EQ(3u, CountOf(text, "] quiet line ")) << text;
    // Once the window is over, the next line brings the count with it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(qg_testing::Scaled(10000));
    while (text.find("45 more in the last 1 s") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        TvnWriteLog(V4LOG_INFO, "tick");
        text = FileText(path);
    }
    // The summary names the place by its format string, not by one of the formatted messages.
    EXPECT_NE(std::string::npos, text.find("\"flood line %d\": 45 more in the last 1 s")) << text;
}

TEST_F(TvnLogTest, FloodGuardCutsLongMessages)
{
    const std::string path = TempPath("run.log");
    ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
    ASSERT_EQ(V4LOG_SetFloodGuard(60, 10, 2048, 0), 0);
    const std::string big(5000, 'a');
    TvnWriteLog(V4LOG_INFO, "%s", big.c_str());
    const auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1u);
    // Neither the head of the line nor the "bytes" mark holds a letter a, so this counts exactly
    // the kept part of the message.
    EXPECT_EQ(2048u, CountOf(lines[0], "a"));
    // The mark gives the length before the cut, 5000, so a reader can tell how much is missing.
    EXPECT_NE(std::string::npos, lines[0].find(std::string(2048, 'a') + "... (5000 bytes)")) << lines[0];
}

// Long text is cut on a character's start wherever it is cut: at the flood
// guard's limit, at the end of the message buffer and where escapes fill
// the line. No character is cut in two, none shows as the escapes of its
// first bytes.
TEST_F(TvnLogTest, LongTextIsCutOnACharactersStart)
{
    // Three bytes in UTF-8. One or two plain bytes in front therefore shift where a fixed limit
    // falls within a character, and three variants cover each possible position.
    const std::string wide = "错";
    std::string wideText;
    for (int i = 0; i < 3000; ++i) wideText += wide;
    // Each control byte becomes four characters, so 2000 of them take 8000 of the line and leave
    // room for only a few wide characters before it is full.
    const std::string controls(2000, '\x01');
    std::string escaped;
    for (size_t i = 0; i < controls.size(); ++i) escaped += "\\x01";
    struct Case {
        const char* name;
        int guard;            // the flood guard's message limit; 0: none
        std::string before;   // what comes before the wide characters
        std::string written;  // what the log shows of it
    } cases[] = {
        {"the guard's limit two bytes into a character", 2048, "", ""},
        {"the guard's limit one byte into a character", 2048, "a", "a"},
        {"the guard's limit between characters", 2048, "aa", "aa"},
        {"the buffer's end one byte into a character", 0, "", ""},
        {"the buffer's end between characters", 0, "a", "a"},
        {"the buffer's end two bytes into a character", 0, "aa", "aa"},
        {"escapes fill the line", 0, controls, escaped},
        {"escapes fill the line, one byte on", 0, controls + "a", escaped + "a"},
        {"escapes fill the line, two bytes on", 0, controls + "aa", escaped + "aa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempPath("run.log");
        ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
        // Either a guard with this message limit or zeros throughout, which switch it off so that
        // the cut comes from the buffer or the line.
        ASSERT_EQ(V4LOG_SetFloodGuard(c.guard > 0 ? 60 : 0, c.guard > 0 ? 10 : 0, c.guard, 0), 0);
        const std::string message = c.before + wideText;
        TvnWriteLog(V4LOG_INFO, "%s", message.c_str());
        TvnWriteLog(V4LOG_INFO, "next");
        const auto lines = ReadLines(path);
        ASSERT_EQ(lines.size(), 2u);
        const std::string kept = lines[0].substr(lines[0].find("] [") + 3);
        std::string text = kept.substr(kept.find("] ") + 2);
        // Counts the bytes of the whole message as given: 9000 for the wide text alone, 9001 with
        // "a" in front.
        const std::string mark = "... (" + std::to_string(message.size()) + " bytes)";
        // Only the guard adds the mark. It is taken off here so that the checks below see nothing
        // but message text.
        if (c.guard > 0) {
            ASSERT_GE(text.size(), mark.size());
            EXPECT_EQ(mark, text.substr(text.size() - mark.size()));
            text.resize(text.size() - mark.size());
        }
        ASSERT_TRUE(text.compare(0, c.written.size(), c.written) == 0) << text.substr(0, 64);
        const std::string rest = text.substr(c.written.size());
        std::string whole;
        while (whole.size() + wide.size() <= rest.size()) whole += wide;
        // A split character would leave one or two bytes, or their escapes, after the last whole
        // one, and the two strings would differ.
        EXPECT_TRUE(rest == whole) << "the cut, after " << whole.size()
                                   << " bytes of whole characters: " << rest.substr(whole.size());
        // Without this, a cut that threw away all the wide characters would pass the comparison
        // above.
        EXPECT_FALSE(rest.empty());
        if (c.guard > 0) {
            // The limit less the bytes of the character it would split. With nothing in front,
            // 2048 % 3 is 2 and 2046 bytes remain; with "a", 2047 % 3 is 1 and 2047 remain; with
            // "aa" the full 2048 fit.
            EXPECT_EQ(static_cast<size_t>(c.guard) - (c.guard - c.before.size()) % wide.size(), text.size());
        }
        EXPECT_EQ("next", lines[1].substr(lines[1].size() - 4));
    }
    ASSERT_EQ(V4LOG_SetFloodGuard(0, 0, 0, 0), 0);
}

// A burst cannot push the last hour out of the kept files: a file written
// within the hour is not deleted; up to nine are kept, then lines are dropped.
TEST_F(TvnLogTest, FloodGuardKeepsTheLastHour)
{
    const std::string path = TempPath("run.log");
    ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
    ASSERT_EQ(V4LOG_SetMaxFileSize(2000, 2), 0);
    // The allowance of a million lines keeps the cap for each place out of play, so only the 3600
    // seconds of keeping decide what is dropped. They also override the two kept files set above.
    ASSERT_EQ(V4LOG_SetFloodGuard(1000000, 10, 2048, 3600), 0);
    TvnWriteLog(V4LOG_INFO, "first line of the hour");
    // Each line takes at least 52 bytes, so the burst needs over 150000, while the log and nine
    // kept files hold at most 20000. The limit is certainly reached.
    for (int i = 0; i < 3000; ++i) TvnWriteLog(V4LOG_INFO, "burst line %04d", i);
    std::string kept;
    for (int i = 1; i <= 9; ++i) {
        const std::string name = path + "." + std::to_string(i);
        EXPECT_GT(FileSize(name), 0) << name;
        EXPECT_LE(FileSize(name), 2000) << name;
        kept += FileText(name);
    }
    EXPECT_EQ(-1, FileSize(path + ".10"));
    EXPECT_LE(FileSize(path), 2000);
    // The oldest line must have survived in one of the kept files; ordinary rotation would have
    // pushed it out long before.
    EXPECT_NE(std::string::npos, kept.find("first line of the hour"));
}

TEST_F(TvnLogTest, UnwritablePathIsAnError)
{
    // A missing directory makes the open fail for root too, where a path that only lacks
    // permission would not.
    EXPECT_EQ(V4LOG_SetLogPath("/nonexistent-dir/x/run.log"), -1);
    TvnWriteLog(V4LOG_ERROR, "goes nowhere");  // must not crash
}

// No log path is set here, so the capture does not depend on a log file. The level given to
// Contains must match as well: the INFO line is not found under ERROR.
TEST_F(TvnLogTest, CaptureSeesWrittenLinesOnly)
{
    qg_testing::CLogCapture cap(V4LOG_INFO);
    TvnWriteLog(V4LOG_DEBUG, "hidden %s", "x");
    TvnWriteLog(V4LOG_INFO, "shown %s", "y");
    EXPECT_FALSE(cap.Contains("hidden"));
    EXPECT_TRUE(cap.Contains("shown y", V4LOG_INFO));
    EXPECT_FALSE(cap.Contains("shown y", V4LOG_ERROR));
}

// Lines of concurrent writers stay whole and in each writer's order, also
// across the moves to the kept files (sized here so that none is dropped).
TEST_F(TvnLogTest, ConcurrentWritersKeepWholeLinesInOrder)
{
    constexpr int kThreads = 8, kLines = 500;
    // First without a size limit, then with rotation. The 4000 lines are each under 100 bytes, so
    // less than 400000 in all, while 31 files of 16 KiB hold about 500000.
    const struct { long limit; int kept; } cases[] = {{0, 0}, {16 * 1024, 30}};
    for (const auto& c : cases) {
        const std::string path = TempPath("run.log");
        ASSERT_EQ(V4LOG_SetMaxFileSize(c.limit, c.kept), 0);
        ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the threads are already
            // running.
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) TvnWriteLog(V4LOG_INFO, "writer=%d seq=%d end", t, i);
            });
        }
        for (auto& th : threads) th.join();
        std::vector<std::string> lines;
        // From the highest number down to the log itself, which is oldest to newest. Read the
        // other way round, the sequence numbers would seem to run backwards at each file border.
        for (int i = c.kept; i >= 0; --i) {
            const std::string file = i == 0 ? path : path + "." + std::to_string(i);
            // Full files move whole: only the newest may be short (a file
            // moved twice would leave a nearly empty one behind).
            if (c.limit > 0) {
                EXPECT_LE(FileSize(file), c.limit) << file;
            }
            // Numbers not reached yet have size -1 and are passed over; the log itself may be
            // nearly empty.
            if (c.limit > 0 && i > 0 && FileSize(file) >= 0) {
                EXPECT_GT(FileSize(file), c.limit / 2) << file;
            }
            for (auto& l : ReadLines(file)) lines.push_back(l);
        }
        ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines)) << c.limit;
        // The sequence number each writer must show next. Different writers may interleave freely.
        int next[kThreads] = {};
        for (const auto& l : lines) {
            ASSERT_EQ(l.substr(l.size() - 4), " end") << l;
            // A second "writer=" would mean that two lines ran into one.
            ASSERT_EQ(l.find("writer="), l.rfind("writer=")) << l;
            int t = -1, seq = -1;
            ASSERT_EQ(2, sscanf(l.c_str() + l.find("writer="), "writer=%d seq=%d", &t, &seq)) << l;
            ASSERT_TRUE(t >= 0 && t < kThreads) << l;
            // Exact equality finds lost, repeated and reordered lines alike.
            ASSERT_EQ(next[t]++, seq) << l;
        }
    }
}

// What the logger writes to standard output while fn runs.
template <class Fn>
std::string StdoutOf(Fn fn)
{
    const std::string path = TempPath("stdout.txt");
    // Text buffered earlier must leave before the switch, or it would end up in the file and count
    // as the logger's output.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    FILE* f = fopen(path.c_str(), "w");
    if (saved < 0 || f == nullptr) return "<no redirect>";
    // The descriptor is redirected, not the stdio stream, so output through printf and through a
    // plain write are both caught.
    dup2(fileno(f), STDOUT_FILENO);
    fn();
    // Flushed while the file still stands behind the descriptor; later the text would go to the
    // real standard output.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    fclose(f);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(TvnLogTest, ConsoleOutputCopiesLinesToStandardOutput)
{
    const std::string path = TempPath("run.log");
    ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
    const struct { int on; const char* text; bool shown; } cases[] = {
        {1, "console-on", true},
        {0, "console-off", false},
    };
    for (const auto& c : cases) {
        const std::string out = StdoutOf([&] {
            V4LOG_ConsoleOutput(c.on);
            TvnWriteLog(V4LOG_WARN, "%s line", c.text);
            // DEBUG is below the INFO level that holds here, so the console must respect the level
            // filter as well.
            TvnWriteLog(V4LOG_DEBUG, "%s below the level", c.text);
            // Switched off inside the redirect, so that later tests do not print their lines.
            V4LOG_ConsoleOutput(0);
        });
        EXPECT_EQ(out.find(std::string(c.text) + " line\n") != std::string::npos, c.shown) << out;
        EXPECT_EQ(out.find("below the level"), std::string::npos) << out;
    }
    // The file gets its lines either way.
    const auto lines = ReadLines(path);
    // One WARN line from each case; the DEBUG lines reach neither the console nor the file.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("console-on line"), std::string::npos);
    EXPECT_NE(lines[1].find("console-off line"), std::string::npos);
}

TEST_F(TvnLogTest, ConfigFileSetsLevelAndFile)
{
    const std::string logPath = TempPath("cfg.log");
    const std::string cfgPath = logPath + ".properties";
    {
        // The block closes the stream, which puts the text on disk before the logger loads it.
        std::ofstream cfg(cfgPath);
        cfg << "# comment\nlog4j.rootLogger=ERROR, R\nlog4j.appender.R.File=" << logPath << "\n";
    }
    // The first word of rootLogger sets the level and the File entry of appender R sets the path,
    // so neither needs a call of its own.
    ASSERT_EQ(V4LOG_LoadConfigFile(cfgPath.c_str()), 0);
    EXPECT_EQ(V4LOG_IsLog4Cxx(), 1);
    TvnWriteLog(V4LOG_WARN, "below");
    TvnWriteLog(V4LOG_ERROR, "at-level");
    const auto lines = ReadLines(logPath);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("at-level"), std::string::npos);
    EXPECT_EQ(V4LOG_LoadConfigFile("/nonexistent.properties"), -1);
}

// The log stays within its limit: full files move to .1, .2 ...; the oldest
// beyond the kept number is dropped; the newest line is in the file itself.
TEST_F(TvnLogTest, SizeLimitRotatesThroughTheKeptFiles)
{
    const std::string path = TempPath("run.log");
    // The limit comes once from the call and twice from a properties file, with a KB suffix (2KB
    // is 2048 bytes) and as plain bytes. Zero kept files is a valid setting.
    const struct { const char* properties; long limit; int kept; } cases[] = {
        {nullptr, 1000, 2},
        {"log4j.appender.R.MaxFileSize=2KB\nlog4j.appender.R.MaxBackupIndex=1\n", 2048, 1},
        {"log4j.appender.R.MaxFileSize=1000\nlog4j.appender.R.MaxBackupIndex=0\n", 1000, 0},
    };
    for (const auto& c : cases) {
        // The cases share one path. The first leaves a .2 behind, which would fail the second,
        // where one file is kept and .2 must not exist.
        for (int i = 0; i <= 4; ++i) unlink((i == 0 ? path : path + "." + std::to_string(i)).c_str());
        if (c.properties == nullptr) {
            ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
            ASSERT_EQ(V4LOG_SetMaxFileSize(c.limit, c.kept), 0);
        } else {
            const std::string cfgPath = path + ".properties";
            // The temporary stream is closed at the end of the statement, before the file is
            // loaded.
            std::ofstream(cfgPath) << "log4j.appender.R.File=" << path << "\n" << c.properties;
            ASSERT_EQ(V4LOG_LoadConfigFile(cfgPath.c_str()), 0);
        }
        // At least 59 bytes a line, over 17000 in all, which is several times what the log and its
        // kept files may hold in each case.
        for (int i = 0; i < 300; ++i) TvnWriteLog(V4LOG_ERROR, "line %04d of the flood", i);
        EXPECT_LE(FileSize(path), c.limit) << c.limit;
        for (int i = 1; i <= c.kept; ++i) {
            // A file moves only when the next line no longer fits, so a kept file under half its
            // limit would have been moved too early.
            EXPECT_GT(FileSize(path + "." + std::to_string(i)), c.limit / 2) << i;
            EXPECT_LE(FileSize(path + "." + std::to_string(i)), c.limit) << i;
        }
        EXPECT_EQ(-1, FileSize(path + "." + std::to_string(c.kept + 1))) << c.kept;
        const auto lines = ReadLines(path);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("line 0299 of the flood"), std::string::npos) << lines.back();
    }
    EXPECT_EQ(V4LOG_SetMaxFileSize(-1, 1), -1);
}

TEST_F(TvnLogTest, CrashWritersGetTheOpenDescriptor)
{
    // Holds only while no log path is set, which is how the fixture leaves the logger after each
    // test.
    EXPECT_EQ(V4LOG_GetLogFd(), -1);
    const std::string path = TempPath("run.log");
    ASSERT_EQ(V4LOG_SetLogPath(path.c_str()), 0);
    int fd = V4LOG_GetLogFd();
    ASSERT_GE(fd, 0);
    // Goes past the logger straight to its descriptor. Finding both lines in order below shows
    // that the logger's next line was added behind these bytes and did not overwrite them.
    ASSERT_EQ(7, write(fd, "direct\n", 7));
    TvnWriteLog(V4LOG_ERROR, "after");
    const auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "direct");
}

}  // namespace
