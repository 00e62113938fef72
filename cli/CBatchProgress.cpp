// The progress line of a folder run.
#include "CBatchProgress.h"

#include <chrono>

namespace {

int64_t steadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// An empty clock falls back to steadyMilliseconds, so a caller can pass its own time source, which
// has to count in milliseconds.
CBatchProgress::CBatchProgress(std::FILE* out, int total, Clock clock)
    : m_out(out)
    , m_clock(clock ? std::move(clock) : Clock(steadyMilliseconds))
    , m_total(total)
{
    // Set before the first redraw, because CurrentLine measures the time gone from it.
    m_start = m_clock();
    redraw();
}

CBatchProgress::~CBatchProgress()
{
    Finish();
}

std::string CBatchProgress::FormatDuration(int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    // 3725 seconds give 1, 2 and 5, shown as 1:02:05; 65 seconds have no hours and show as 1:05.
    const int64_t h = seconds / 3600;
    const int64_t m = seconds / 60 % 60;
    const int64_t s = seconds % 60;
    char text[32];
    if (h > 0)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                      static_cast<long long>(s));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(m), static_cast<long long>(s));
    return text;
}

std::string CBatchProgress::CurrentLine() const
{
    const int64_t gone = m_clock() - m_start;
    std::string line = std::to_string(m_ended) + " of " + std::to_string(m_total) + " photos";
    if (m_failed > 0)
        line += ", " + std::to_string(m_failed) + " failed";
    if (m_skipped > 0)
        line += ", " + std::to_string(m_skipped) + " skipped";
    line += ", " + FormatDuration(gone / 1000) + " gone";
    // Skipped photos take no time: the rate is that of the photos filled
    // (or failed), and so is what is left.
    const int worked = m_ended - m_skipped;
    // Nothing is estimated until a photo has been worked on, which also keeps the division from a
    // zero divisor. With 4 of 10 ended, 2 of them skipped, after 6000 ms: 6000 * 6 / 2 = 18000 ms
    // left.
    if (worked > 0 && m_ended < m_total) {
        const int64_t left = gone * (m_total - m_ended) / worked;
        // Rounded up to whole seconds, so 1 ms left shows as 0:01.
        line += ", about " + FormatDuration((left + 999) / 1000) + " left";
    }
    return line;
}

void CBatchProgress::Count(bool failed, bool skipped)
{
    ++m_ended;
    m_failed += failed;
    m_skipped += skipped;
    // The last photo is drawn even within MinRedrawMs, or the line could stop short of the total.
    if (m_clock() - m_lastDraw >= MinRedrawMs || m_ended == m_total)
        redraw();
}

void CBatchProgress::Tick()
{
    if (m_clock() - m_lastDraw >= MinRedrawMs)
        redraw();
}

void CBatchProgress::PrintAbove(const std::string& line)
{
    if (m_out == nullptr)
        return;
    erase();
    std::fprintf(m_out, "%s\n", line.c_str());
    // The newline has moved the cursor to an empty row.
    m_drawn = false;
    redraw();
}

void CBatchProgress::redraw()
{
    if (m_out == nullptr || m_finished)
        return;
    m_lastDraw = m_clock();
    // Carriage return, then erase to the end of the line.
    std::fprintf(m_out, "\r\x1b[K%s", CurrentLine().c_str());
    // The line ends without a newline, so a buffered stream could hold it back.
    std::fflush(m_out);
    m_drawn = true;
}

void CBatchProgress::erase()
{
    if (m_out != nullptr && m_drawn) {
        std::fputs("\r\x1b[K", m_out);
        std::fflush(m_out);
    }
}

void CBatchProgress::Finish()
{
    // The destructor calls this again after an explicit call; returning here spares whatever was
    // printed on that row since.
    if (m_finished)
        return;
    erase();
    m_finished = true;
}
