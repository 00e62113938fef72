// The one progress line of a folder run on a terminal: photos done of the
// total, failed, time gone and time left, rewritten in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Not thread-safe: the folder run calls it under its own lock. With no
// stream it draws nothing.
class CBatchProgress
{
public:
    // Milliseconds from any fixed origin; replaceable so tests control time.
    using Clock = std::function<int64_t()>;

    static constexpr int64_t MinRedrawMs = 100;

    CBatchProgress(std::FILE* out, int total, Clock clock = {});
    ~CBatchProgress();
    CBatchProgress(const CBatchProgress&) = delete;
    CBatchProgress& operator=(const CBatchProgress&) = delete;

    // One photo more has ended.
    void Count(bool failed, bool skipped);
    // Redraws when the line has not been drawn for a while (the clock moves).
    void Tick();
    // Prints a whole line (an error) above the progress line.
    void PrintAbove(const std::string& line);
    // Erases the line for good.
    void Finish();

    // The line as it stands, without escape codes: "12 of 200 photos, 1
    // failed, 3 skipped, 0:14 gone, about 3:40 left".
    std::string CurrentLine() const;

    // "0:07", "12:34", "1:02:03".
    static std::string FormatDuration(int64_t seconds);

private:
    void redraw();
    void erase();

    std::FILE* m_out;
    Clock m_clock;
    int m_total;
    int m_ended = 0;
    int m_failed = 0;
    int m_skipped = 0;
    int64_t m_start = 0;
    int64_t m_lastDraw = 0;
    bool m_drawn = false;
    bool m_finished = false;
};
