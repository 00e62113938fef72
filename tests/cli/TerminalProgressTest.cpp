// The terminal progress line: what it shows, how often it redraws, and that
// it leaves the line clean.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "CTerminalProgress.h"

namespace {

// Everything written to a FILE*, kept in memory.
class CapturedStream
{
public:
    // The stream keeps the addresses of both members, so they are declared before m_file: their
    // initialisers must not run after open_memstream has received them.
    CapturedStream() : m_file(open_memstream(&m_buffer, &m_size)) {}
    // Closing comes first because the stream still uses the buffer and may update the pointer; the
    // caller of open_memstream then has to free it.
    ~CapturedStream()
    {
        if (m_file)
            std::fclose(m_file);
        std::free(m_buffer);
    }
    std::FILE* file() const { return m_file; }
    std::string text()
    {
        // m_buffer and m_size are only current after a flush. The stream stays open, so later
        // writes may move the buffer; hence the returned copy.
        std::fflush(m_file);
        return std::string(m_buffer, m_size);
    }

private:
    char* m_buffer = nullptr;
    size_t m_size = 0;
    std::FILE* m_file;
};

TEST(TerminalProgress, ShowsStageThenBarAndPercentage)
{
    CapturedStream out;
    int64_t now = 0;
    // The fake clock reads now by reference, so a test moves time by assigning to it. Locals are
    // destroyed in reverse order, so progress goes while its stream and clock still exist.
    CTerminalProgress progress(out.file(), [&now] { return now; });

    progress.SetLabel("准备中...");
    EXPECT_EQ(progress.CurrentLine(), "准备中...");   // no range yet: the stage alone
    progress.SetLabel("重建中");
    progress.SetRange(0, 200);
    progress.SetStep(1);
    EXPECT_EQ(progress.Percent(), 0);
    for (int i = 0; i < 50; ++i)
        progress.StepIt();
    EXPECT_EQ(progress.Percent(), 25);
    EXPECT_EQ(progress.CurrentLine(), "重建中 [#######-----------------------] 25%");
    for (int i = 0; i < 500; ++i)   // past the end stays at 100
        progress.StepIt();
    EXPECT_EQ(progress.Percent(), 100);

    const std::string text = out.text();
    EXPECT_NE(text.find("\r\x1b[K准备中..."), std::string::npos);
    // The clock never leaves 0 here, so the first bar has to appear without any time passing.
    EXPECT_NE(text.find("\r\x1b[K重建中 ["), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "the line is rewritten in place";
}

struct RangeCase
{
    // The expected percent is steps * step over upper - lower, rounded down: 380 of 381 gives 99,
    // and 10 to 20 after 5 steps stands at 15, which is 50.
    int32_t lower, upper, step, steps;
    int percent;
};

class TerminalProgressRange : public ::testing::TestWithParam<RangeCase>
{
};

TEST_P(TerminalProgressRange, PercentFollowsPositionWithinRange)
{
    const RangeCase& c = GetParam();
    // Percent is tested without output, so the stream is null.
    CTerminalProgress progress(nullptr, [] { return int64_t(0); });
    progress.SetRange(c.lower, c.upper);
    progress.SetStep(c.step);
    for (int i = 0; i < c.steps; ++i)
        progress.StepIt();
    EXPECT_EQ(progress.Percent(), c.percent);
}

INSTANTIATE_TEST_SUITE_P(Steps, TerminalProgressRange,
                         ::testing::Values(RangeCase{0, 381, 1, 381, 100}, RangeCase{0, 381, 1, 380, 99},
                                           RangeCase{10, 20, 1, 5, 50}, RangeCase{0, 10, 3, 2, 60},
                                           RangeCase{0, 0, 1, 7, 0},   // empty range: no division by zero
                                           RangeCase{0, 2000000000, 1, 1000, 0}));

TEST(TerminalProgress, RedrawsAtMostTenTimesASecond)
{
    CapturedStream out;
    int64_t now = 0;
    CTerminalProgress progress(out.file(), [&now] { return now; });
    progress.SetLabel("重建中");
    progress.SetRange(0, 1000000);
    const int afterSetUp = progress.Redraws();

    // A million steps with the clock standing still: no redraw at all.
    for (int i = 0; i < 1000000; ++i)
        progress.StepIt();
    EXPECT_EQ(progress.Redraws(), afterSetUp);

    // Two seconds in steps of one millisecond per step: about 20 redraws,
    // never more than one per 100 ms.
    progress.SetRange(0, 1000000);
    // Counted after SetRange, so a redraw made by that call is not charged to the loop.
    const int before = progress.Redraws();
    // The clock gains 1 ms per StepsPerClockCheck steps and ends at 2000 ms. At one redraw per 100
    // ms that is 20; the limits leave room for one more at the edge and a few fewer.
    for (int i = 0; i < 2000 * int(CTerminalProgress::StepsPerClockCheck); ++i) {
        if (i % CTerminalProgress::StepsPerClockCheck == 0)
            now += 1;
        progress.StepIt();
    }
    const int redraws = progress.Redraws() - before;
    EXPECT_GE(redraws, 15);
    EXPECT_LE(redraws, 21);
}

TEST(TerminalProgress, FinishErasesTheLineOnceAndStopsDrawing)
{
    CapturedStream out;
    CTerminalProgress progress(out.file(), [] { return int64_t(0); });
    progress.SetLabel("重建中");
    progress.Finish();
    const std::string finished = out.text();
    // The erase sequence is four bytes: carriage return, escape, [ and K.
    EXPECT_EQ(finished.substr(finished.size() - 4), "\r\x1b[K");
    progress.SetLabel("准备中...");
    progress.Finish();
    // Comparing the whole text shows that neither the later label nor the second Finish wrote a
    // byte.
    EXPECT_EQ(out.text(), finished);
}

TEST(TerminalProgress, NothingDrawnMeansNothingErased)
{
    CapturedStream out;
    {
        // The inner block destroys progress before the text is read, so anything its destructor
        // wrote would show.
        CTerminalProgress progress(out.file(), [] { return int64_t(0); });
    }
    EXPECT_EQ(out.text(), "");
}

} // namespace
