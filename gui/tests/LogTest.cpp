// The desktop program's log: level filter and line form, rotation into
// numbered slots at 1 MiB, and one rotation when threads race over a full file.
#include <gtest/gtest.h>

#include <atomic>

#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "quillgatelog.h"

namespace {

const qint64 kMiB = 1048576;

// The log is one object shared by the whole process, so each test points it at a directory of its
// own and starts from the INFO level. TearDown moves it away again before m_dir deletes that
// directory, and resets the level for the next test.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QuillGateLog::instance()->setLogDir(m_dir.path());
        QuillGateLog::instance()->m_level = QG_LOG_INFO;
    }
    void TearDown() override
    {
        QuillGateLog::instance()->setLogDir(QDir::tempPath());
        QuillGateLog::instance()->m_level = QG_LOG_INFO;
    }
    // The "./" repeats the name the tests pass to regLog; the log adds ".txt" to it, and a slot's
    // number follows that, as in ".txt.1".
    QString Current() const { return m_dir.path() + QStringLiteral("/./VelMarClientRunLog.txt"); }
    QString Slot(int i) const { return Current() + QStringLiteral(".%1").arg(i); }
    // Makes the current file exactly size bytes, opening with the marker.
    void Fill(qint64 size, char marker)
    {
        // The file is closed when this object goes out of scope, so the full size is on disk
        // before the next log call looks at it. A failed assertion here leaves only Fill, not the
        // calling test.
        QFile file(Current());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QByteArray data(static_cast<int>(size), 'x');
        data[0] = marker;
        file.write(data);
    }
    static QByteArray Read(const QString& path)
    {
        QFile file(path);
        // A missing file reads as empty, which is what a filtered message leaves behind in the
        // level test.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The source name and 4242 are marks that the line form test looks for, to show that neither
    // gets into the file.
    static void Log(int level, const QString& text)
    {
        QuillGateLog::instance()->log(level, text, QStringLiteral("logtest-source"), 4242);
    }
    // Looks at slots 1 to 3 only, so it suits the tests that register three slots.
    int SlotCount() const
    {
        int n = 0;
        for (int i = 1; i <= 3; ++i) {
            n += QFile::exists(Slot(i)) ? 1 : 0;
        }
        return n;
    }

    QTemporaryDir m_dir;
};

TEST_F(LogTest, LevelFilterAndLineForm)
{
    struct Case {
        int threshold;
        int level;
        bool written;
        const char* tag;
    };
    // A message is written when its level is not above the threshold: 4 is dropped at 3 and
    // written at 4. Negative levels pass even threshold 0. The tag depends on the level alone, so
    // 5 is written at threshold 5 but still tagged as unknown.
    const Case cases[] = {
        {3, 0, true, "[FATAL]:"},   {3, 1, true, "[ERROR]:"},    {3, 2, true, "[WARNING]:"},
        {3, 3, true, "[INFO]:"},    {3, 4, false, "[DEBUG]:"},   {4, 4, true, "[DEBUG]:"},
        {3, -1, true, "[UNKNOWN]:"}, {0, -7, true, "[UNKNOWN]:"}, {4, 5, false, "[UNKNOWN]:"},
        {5, 5, true, "[UNKNOWN]:"},
    };
    QuillGateLog::instance()->regLog(QStringLiteral("./VelMarClientRunLog"), 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " level " << c.level);
        // Without the old file, the text read back is this case's single line, and the permissions
        // checked below are those of a file the log has just created.
        QFile::remove(Current());
        QuillGateLog::instance()->m_level = c.threshold;
        Log(c.level, QStringLiteral("message text"));
        QString text = QString::fromUtf8(Read(Current()));
        if (!c.written) {
            EXPECT_TRUE(text.isEmpty());
            continue;
        }
        // The pattern is anchored at both ends, so a second line or stray text also fails. The tag
        // is escaped because its brackets would otherwise form a character class.
        QRegularExpression form(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(QString::fromLatin1(c.tag))
            + QStringLiteral(" \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}, \\[tid \\d+\\]\\[Msg\\]:message text\n")));
        EXPECT_TRUE(form.match(text).hasMatch()) << text.toStdString();
        EXPECT_EQ(QFileDevice::Permissions(), QFile::permissions(Current()) &
                                                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther |
                                                   QFile::WriteOther))
            << "a fresh log file is the user's alone";
        EXPECT_FALSE(text.contains(QStringLiteral("logtest-source")));
        EXPECT_FALSE(text.contains(QStringLiteral("4242")));
    }
}

TEST_F(LogTest, RotationBoundaryAndFilteredCalls)
{
    QuillGateLog::instance()->regLog(QStringLiteral("./VelMarClientRunLog"), 3);
    Fill(kMiB - 1, 'a');
    // This line takes the file past 1 MiB, yet nothing rotates: the size counts as it was before
    // the write, so the rotation is left to the next call.
    Log(QG_LOG_INFO, QStringLiteral("below"));
    EXPECT_EQ(0, SlotCount()) << "1,048,575 bytes must not rotate";

    Fill(kMiB, 'b');
    Log(QG_LOG_DEBUG, QStringLiteral("filtered"));
    EXPECT_EQ(0, SlotCount()) << "a filtered call must not rotate";
    // The unchanged size shows that the filtered message was not written either.
    EXPECT_EQ(kMiB, QFileInfo(Current()).size());

    Log(QG_LOG_INFO, QStringLiteral("at the limit"));
    ASSERT_TRUE(QFile::exists(Slot(1)));
    // The full file moves as it was, and the line that set off the rotation opens the new one.
    EXPECT_EQ(kMiB, QFileInfo(Slot(1)).size());
    EXPECT_TRUE(Read(Current()).contains("at the limit"));
}

TEST_F(LogTest, SlotsAreUsedInTurnAndTheNextOneIsFree)
{
    QuillGateLog::instance()->regLog(QStringLiteral("./VelMarClientRunLog"), 3);
    // Five rotations over three slots go once round and begin again, so slots 1 and 2 have to take
    // a second file. The marker, a new letter each time, tells which file a slot holds.
    const int expectedSlots[] = {1, 2, 3, 1, 2};
    char marker = 'A';
    for (int slot : expectedSlots) {
        SCOPED_TRACE(testing::Message() << "marker " << marker);
        Fill(kMiB, marker);
        Log(QG_LOG_INFO, QStringLiteral("after rotation"));
        ASSERT_EQ(marker, Read(Slot(slot)).at(0)) << "rotation went to slot " << slot;
        EXPECT_LE(SlotCount(), 2);
        // After slot 1 comes 2, and after slot 3 comes 3 % 3 + 1 = 1. The next slot is emptied
        // ahead of time, since a rename onto an existing file fails, so at most two of the three
        // exist at once.
        int next = slot % 3 + 1;
        EXPECT_FALSE(QFile::exists(Slot(next))) << "slot " << next << " must be free";
        ++marker;
    }
}

TEST_F(LogTest, FewSlotsDiscardTheOldContent)
{
    // With one slot, the next slot is the one just filled (1 % 1 + 1 = 1), so emptying it discards
    // the old content. With none there is nowhere to keep it.
    for (int slotCount : {1, 0}) {
        SCOPED_TRACE(testing::Message() << slotCount << " slots");
        QuillGateLog::instance()->regLog(QStringLiteral("./VelMarClientRunLog"), slotCount);
        Fill(kMiB, 'Z');
        Log(QG_LOG_INFO, QStringLiteral("fresh"));
        EXPECT_FALSE(QFile::exists(Slot(1)));
        // Starting with the tag shows that the bytes from Fill are gone, not just followed by the
        // new line.
        EXPECT_TRUE(Read(Current()).startsWith("[INFO]:"));
    }
}

TEST_F(LogTest, AllSlotsTakenAtRegistration)
{
    for (int i = 1; i <= 3; ++i) {
        QFile file(Slot(i));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Each slot holds its own digit, so the checks can tell an untouched slot from one that
        // was replaced.
        file.write(QByteArray(1, static_cast<char>('0' + i)));
    }
    QuillGateLog::instance()->regLog(QStringLiteral("./VelMarClientRunLog"), 3);
    Fill(kMiB, 'N');
    Log(QG_LOG_INFO, QStringLiteral("first"));
    EXPECT_EQ(QByteArray("1"), Read(Slot(1))) << "the rename onto slot 1 fails";
    EXPECT_FALSE(QFile::exists(Slot(2))) << "slot 2 is cleared";
    // The full file stayed in place and "first" was added to its end, so the message is kept
    // although the rotation failed.
    EXPECT_GT(QFileInfo(Current()).size(), kMiB);
    Log(QG_LOG_INFO, QStringLiteral("second"));
    EXPECT_EQ('N', Read(Slot(2)).at(0)) << "the still-growing file goes to slot 2";
}

// Many threads write lines across many 1 MiB boundaries with room for every
// rotation: each slot must hold one whole rotated file (never a fresh small
// one moved by a second rotation) and no line may be lost.
TEST_F(LogTest, ThreadsRotateOnceOverAFullFile)
{
    // 6 threads with 120 lines of 8000 characters write at least 5,760,000 bytes, about 5.5 times
    // 1 MiB, hence the five rotations expected below. 64 slots are far more than that, so no slot
    // is reused and its lines lost.
    const int kSlots = 64;
    const int kThreads = 6;
    const int kLines = 120;
    QuillGateLog::instance()->regLog(QStringLiteral("./VelMarClientRunLog"), kSlots);
    const QString line(8000, QLatin1Char('y'));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The threads only read the shared line, and they are joined before it goes out of scope.
        threads.emplace_back([&line] {
            for (int i = 0; i < kLines; ++i) {
                QuillGateLog::instance()->log(QG_LOG_INFO, line, QStringLiteral("t"), 0);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // The text holds no line break, so each newline stands for one message, and the current file
    // plus all slots must add up to 720.
    int lines = Read(Current()).count('\n');
    int rotations = 0;
    for (int i = 1; i <= kSlots; ++i) {
        if (!QFile::exists(Slot(i))) {
            continue;
        }
        ++rotations;
        EXPECT_GE(QFileInfo(Slot(i)).size(), kMiB) << "slot " << i << " holds a file rotated twice";
        lines += Read(Slot(i)).count('\n');
    }
    EXPECT_GE(rotations, 5);
    EXPECT_EQ(kThreads * kLines, lines);
}

// The level changes on the window's thread (start-up, the settings centre)
// while other threads log: under TSan a plain field is a data race.
TEST_F(LogTest, ThreadsLogWhileTheLevelChanges)
{
    QuillGateLog::instance()->regLog(QStringLiteral("./VelMarClientRunLog"), 3);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!stop) {
            QuillGateLog::instance()->log(QG_LOG_DEBUG, QStringLiteral("debug line"), QStringLiteral("t"), 0);
            // Counts the calls made, including those that the INFO level filters out.
            ++written;
        }
    });
    // Runs for at least 2000 changes and until the writer has made 100 calls, so the two threads
    // do overlap even if the writer starts late.
    for (int i = 0; i < 2000 || written < 100; ++i) {
        QuillGateLog::instance()->m_level = (i % 2) != 0 ? QG_LOG_DEBUG : QG_LOG_INFO;
    }
    stop = true;
    writer.join();
    // The loop can end on either level, so DEBUG is set again before the last line is expected in
    // the file.
    QuillGateLog::instance()->m_level = QG_LOG_DEBUG;
    Log(QG_LOG_DEBUG, QStringLiteral("last line"));
    EXPECT_TRUE(Read(Current()).contains("last line"));
}

}  // namespace
