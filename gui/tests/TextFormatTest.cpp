// Traffic texts, line splitting by pixel width, elided labels and whole-file reads.
#include <gtest/gtest.h>

#include <QFile>
#include <QFont>
#include <QLabel>
#include <QTemporaryDir>

#include "GuiTestSupport.h"
#include "basefunc.h"
#include "qg_testing/Watchdog.h"

namespace {

// Checks the text helpers at their boundaries: byte counts turned into units, text split to a
// pixel width, labels shortened with an ellipsis, and whole files read as UTF-8. Units step by
// 1024, decimals are cut and not rounded (1023 bytes give 0.9KB), and a zero decimal is dropped.
// Splitting is compared with Expected, which restates the rule by counting characters and so needs
// a font whose characters share one whole-pixel width. The first splitting test checks that
// premise before relying on it.
TEST(FlowInt2Str, UnitBoundariesAndCutDecimals)
{
    struct Case {
        quint64 bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0KB"},
        {1023, "0.9KB"},
        {1024, "1KB"},
        {1536, "1.5KB"},
        {1048575, "1023.9KB"},
        {1048576, "1MB"},
        {1073741823, "1023.9MB"},
        {1073741824, "1GB"},
        {1610612736, "1.5GB"},
        {1099511627775ULL, "1023.9GB"},
        {1099511627776ULL, "1TB"},
        {1125899906842624ULL, "1PB"},
        {1152921504606846976ULL, "1EB"},
        {18446744073709551615ULL, "15.9EB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QString::fromLatin1(c.text), flowInt2Str(c.bytes)) << c.bytes;
    }
}

class SpliteTextTest : public ::testing::Test {
protected:
    SpliteTextTest() : m_font(MonoFont()), m_metrics(m_font) {}
    // Whole-pixel advances, so that a text is as wide as its characters.
    static QFont MonoFont()
    {
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(20);
        font.setHintingPreference(QFont::PreferFullHinting);
        font.setKerning(false);
        return font;
    }
    int W() const { return m_metrics.horizontalAdvance(QLatin1Char('a')); }
    // Lines of the monospace text as the rule cuts them: one character less
    // than the prefix whose width first reaches the limit, at least one.
    static QString Expected(const QString& text, int charWidth, int width)
    {
        // A text that fits, even exactly, comes back unchanged and without a line break.
        if (text.size() * charWidth <= width) {
            return text;
        }
        // Rounds the width up to whole characters, then takes off two in all. With 12-pixel
        // characters, width 48 gives 4, then 3, so 2 per line; width 49 gives 5, then 4, so 3 per
        // line. qMax keeps at least one, or the loop below would not advance.
        int firstReach = width <= 0 ? 0 : (width + charWidth - 1) / charWidth - 1;
        int perLine = qMax(1, firstReach - 1);
        QStringList lines;
        QString rest = text;
        // Cutting stops once the rest fits, so the last line may be longer than the others. For 26
        // letters and a width of four characters, eleven lines of 2 are followed by one of 4.
        while (rest.size() * charWidth > width) {
            lines << rest.left(perLine);
            rest = rest.mid(perLine);
        }
        lines << rest;
        return lines.join(QLatin1Char('\n'));
    }

    // Must stay declared before m_metrics: members are initialised in this order and the metrics
    // are made from the font.
    QFont m_font;
    QFontMetrics m_metrics;
};

TEST_F(SpliteTextTest, LinesKeepOneCharacterLessThanReachesTheWidth)
{
    // The cases one pixel above or below a character boundary mean something only if a character
    // is wider than one pixel.
    ASSERT_GT(W(), 1);
    const QString text = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    ASSERT_EQ(26 * W(), m_metrics.horizontalAdvance(text)) << "the premise: a monospace font of whole pixels";
    struct Case {
        const char* name;
        int width;
    };
    const Case cases[] = {
        {"whole text fits", 26 * W()},
        {"wider than the text", 40 * W()},
        {"exactly four characters", 4 * W()},
        {"four characters and a pixel", 4 * W() + 1},
        {"ten characters less a pixel", 10 * W() - 1},
    };
    // A splitter that takes no character in a round would loop for ever; the watchdog turns that
    // into a failure.
    qg_testing::CWatchdog dog(10000, qg_testing::FailAndExit("SpliteText", 10000));
    for (const Case& c : cases) {
        EXPECT_EQ(Expected(text, W(), c.width), SpliteText(m_metrics, text, c.width)) << c.name;
    }
    EXPECT_FALSE(SpliteText(m_metrics, text, 26 * W()).endsWith(QLatin1Char('\n')));
}

// Widths where fewer than one character would stay on a line: every call
// ends and every line holds at least one character.
TEST_F(SpliteTextTest, NarrowWidthsStillEndWithOneCharacterPerLine)
{
    const QString text = QStringLiteral("ab中cd");
    qg_testing::CWatchdog dog(10000, qg_testing::FailAndExit("SpliteText with a narrow width", 10000));
    // The Chinese character may be wider than W(), so no exact lines are compared here, only that
    // no character is lost and no line is empty.
    for (int width : {-5, 0, 1, W() / 2, W(), W() + 1, 2 * W()}) {
        QString out = SpliteText(m_metrics, text, width);
        QStringList lines = out.split(QLatin1Char('\n'));
        EXPECT_EQ(text, lines.join(QString())) << width;
        for (const QString& line : lines) {
            EXPECT_GE(line.size(), 1) << width;
        }
        // Width 2 * W() is left out because the last two letters fit together there and share a
        // line.
        if (width < 2 * W()) {
            EXPECT_EQ(text.size(), lines.size()) << "one character per line at width " << width;
        }
    }
}

TEST(SetElideText, ShortensWithToolTipOrKeepsTheEarlierToolTip)
{
    QLabel label;
    label.setFixedWidth(60);
    // Set beforehand to show that a text that fits leaves the tool tip alone, while a shortened
    // one replaces it with the full text.
    label.setToolTip(QStringLiteral("earlier"));
    SetElideText(&label, QStringLiteral("ok"));
    EXPECT_EQ(QStringLiteral("ok"), label.text());
    EXPECT_EQ(QStringLiteral("earlier"), label.toolTip());

    const QString longText = QStringLiteral("a rather long text that cannot fit into sixty pixels");
    SetElideText(&label, longText);
    EXPECT_NE(longText, label.text());
    // U+2026 is the single ellipsis character that Qt puts in when it elides.
    EXPECT_TRUE(label.text().endsWith(QChar(0x2026)));
    EXPECT_EQ(longText, label.toolTip());
}

TEST(ReadFile, WholeTextWithoutBomAndEmptyForAMissingFile)
{
    guitest::CLogSink log;
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/bom.txt");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The first three bytes are the UTF-8 byte order mark, which must not appear in the result; E4
    // B8 AD is the one Chinese character expected back.
    file.write("\xEF\xBB\xBF{\"k\": \"\xE4\xB8\xAD\"}\nline 2\n");
    file.close();
    EXPECT_EQ(QStringLiteral("{\"k\": \"中\"}\nline 2\n"), readFile(path));

    const QString missing = dir.path() + QStringLiteral("/missing.txt");
    EXPECT_TRUE(readFile(missing).isEmpty());
    EXPECT_EQ(1, log.Count(QStringLiteral("file open filed, path:%1").arg(missing)));
}

}  // namespace
