// The terminal progress line of velmora-fill.
#include "CTerminalProgress.h"

#include <algorithm>
#include <chrono>

namespace {

// A steady clock never runs backwards, so changing the system time cannot stall the redraws.
int64_t steadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

CTerminalProgress::CTerminalProgress(std::FILE* out, Clock clock, const std::atomic<bool>* cancel)
    : m_out(out)
    , m_clock(clock ? std::move(clock) : Clock(steadyMilliseconds))
    , m_cancel(cancel)
{
}

bool CTerminalProgress::IsCancelled() const
{
    return m_cancel && m_cancel->load(std::memory_order_relaxed);
}

CTerminalProgress::~CTerminalProgress()
{
    // Does nothing if the owner has already called Finish().
    Finish();
}

void CTerminalProgress::SetLabel(const char* text)
{
    m_label = text ? text : "";
    redraw();
}

void CTerminalProgress::SetRange(int32_t lower, int32_t upper)
{
    m_lower = lower;
    m_upper = upper;
    m_position = lower;
    redraw();
}

void CTerminalProgress::SetStep(int32_t step)
{
    m_step = step;
}

void CTerminalProgress::StepIt()
{
    m_position += m_step;
    // The position moves on every call, but the clock is read only on every 256th, so a skipped
    // redraw loses no progress.
    if (++m_stepsSinceCheck < StepsPerClockCheck)
        return;
    m_stepsSinceCheck = 0;
    if (m_clock() - m_lastDraw >= MinRedrawMs)
        redraw();
}

int CTerminalProgress::Percent() const
{
    if (m_upper <= m_lower)
        return 0;
    // Clamping keeps the result within 0 to 100 even when the steps overshoot the range; the
    // 64-bit members keep the difference of two int32_t bounds from overflowing.
    const int64_t done = std::clamp(m_position, m_lower, m_upper) - m_lower;
    return static_cast<int>(done * 100 / (m_upper - m_lower));
}

std::string CTerminalProgress::CurrentLine() const
{
    std::string line = m_label;
    if (m_upper > m_lower) {
        const int percent = Percent();
        // Rounds down: 25 percent gives 25 * 30 / 100 = 7 marks and 23 dashes.
        const int filled = percent * BarWidth / 100;
        line += " [";
        line.append(static_cast<size_t>(filled), '#');
        line.append(static_cast<size_t>(BarWidth - filled), '-');
        line += "] ";
        line += std::to_string(percent);
        line += '%';
    }
    return line;
}

void CTerminalProgress::redraw()
{
    if (!m_out || m_finished)
        return;
    // Label and range changes also restart the MinRedrawMs wait that StepIt() checks.
    m_lastDraw = m_clock();
    ++m_redraws;
    // Carriage return, then erase to the end of the line.
    std::fprintf(m_out, "\r\x1b[K%s", CurrentLine().c_str());
    std::fflush(m_out);
}

void CTerminalProgress::Finish()
{
    if (m_finished)
        return;
    // From here on redraw() returns early, so a late label or step cannot bring the line back.
    m_finished = true;
    if (m_out && m_redraws > 0) {
        std::fputs("\r\x1b[K", m_out);
        std::fflush(m_out);
    }
}
