// The fill job's progress as one line on a terminal: the stage's label, a
// bar and a percentage, rewritten in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "FillJob.h"

// StepIt runs once per visit, millions of times on a big selection, so it
// only counts; it looks at the clock every few hundred steps and redraws at
// most every MinRedrawMs. Finish() erases the line, leaving the terminal as
// it was for whatever is printed next. With no stream it draws nothing and
// only carries the cancel flag to the job.
class CTerminalProgress : public IFillProgress
{
public:
    // Milliseconds from any fixed origin; replaceable so tests control time.
    using Clock = std::function<int64_t()>;

    static constexpr int64_t MinRedrawMs = 100;
    static constexpr uint32_t StepsPerClockCheck = 256;
    static constexpr int BarWidth = 30;

    // out may be null. cancel, when given, is what IsCancelled() reports; a
    // signal handler may set it.
    explicit CTerminalProgress(std::FILE* out, Clock clock = {}, const std::atomic<bool>* cancel = nullptr);
    ~CTerminalProgress() override;
    CTerminalProgress(const CTerminalProgress&) = delete;
    CTerminalProgress& operator=(const CTerminalProgress&) = delete;

    void SetLabel(const char* text) override;
    void SetRange(int32_t lower, int32_t upper) override;
    void SetStep(int32_t step) override;
    void StepIt() override;
    bool IsCancelled() const override;

    void Finish();

    // What the line shows now, without the escape codes (for tests).
    std::string CurrentLine() const;
    int Percent() const;
    int Redraws() const { return m_redraws; }

private:
    void redraw();

    std::FILE* m_out;
    Clock m_clock;
    const std::atomic<bool>* m_cancel;
    std::string m_label;
    int64_t m_lower = 0;
    int64_t m_upper = 0;
    int64_t m_step = 1;
    int64_t m_position = 0;
    uint32_t m_stepsSinceCheck = 0;
    int64_t m_lastDraw = 0;
    int m_redraws = 0;
    bool m_finished = false;
};
