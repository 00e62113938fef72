// Shared fixtures of the document tests: a recording message sink, a
// thread-safe recording progress bar, small images made on the fly, a
// worker starter that holds a job until the test lets it go.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QImage>
#include <QString>
#include <QTemporaryDir>

#include "CVelmoraDoc.h"

// The message the document shows when an internal step fails, such as a copy
// of the image or a history state it cannot make.
inline const QString kInternalError = QStringLiteral("An error has occured, please contact to developer!");

// Whether the document enables the command, as its menu item would show it.
inline bool CommandEnabled(CVelmoraDoc& doc, int id)
{
    CCmdUI ui(id);
    doc.OnUpdateCmdUI(ui);
    return ui.IsEnabled();
}

struct RecordedMessage
{
    QString text;
    IMessageSink::Icon icon;
};

class RecordingSink : public IMessageSink
{
public:
    void ShowMessage(const QString& text, Icon icon) override { messages.push_back({text, icon}); }
    std::vector<RecordedMessage> messages;
};

// What every bar made by a RecordingBarFactory reports; lives in the test.
struct BarLog
{
    std::mutex mutex;
    std::vector<std::string> labels;
    int32_t rangeLower = 0;
    int32_t rangeUpper = -1;
    long steps = 0;
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

// The job calls it from the worker thread, hence the mutex.
class RecordingBar : public IProgressBar
{
public:
    explicit RecordingBar(std::shared_ptr<BarLog> log) : m_log(std::move(log)) { ++m_log->created; }
    ~RecordingBar() override { ++m_log->destroyed; }
    void SetLabel(const char* text) override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        m_log->labels.emplace_back(text);
    }
    void SetRange(int32_t lower, int32_t upper) override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        m_log->rangeLower = lower;
        m_log->rangeUpper = upper;
    }
    void SetStep(int32_t) override {}
    void StepIt() override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        ++m_log->steps;
    }

private:
    std::shared_ptr<BarLog> m_log;
};

std::shared_ptr<BarLog> InstallRecordingBar(CVelmoraDoc& doc);

// Holds every job started through it until Release(); lets a test look at
// the document while it is Running without racing the engine.
class GatedStarter
{
public:
    GatedStarter() : m_gate(m_promise.get_future().share()) {}
    ~GatedStarter() { Release(); }
    void Install(CVelmoraDoc& doc);
    void Release();

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_gate;
    bool m_released = false;
};

// A 24-bit test picture whose every pixel differs from its neighbours, so a
// wrong row, column or slot shows. Width odd so rows are padded.
QImage MakePattern(int width, int height, int seed = 0);
// The same picture as the document's current image sees it, as RGB32.
QImage CurrentAsRgb(const CVelmoraDoc& doc);
// Largest per-channel difference of two equally sized images (RGB32 compare).
int MaxChannelDiff(const QImage& a, const QImage& b);
// Writes image to dir/name as PNG and returns the path.
QString WritePng(const QTemporaryDir& dir, const QString& name, const QImage& image);
// Pixel (0, 0) of the current image holds the number of the state (tests tag
// every state they make); these two write and read that tag.
void TagCurrent(CVelmoraDoc& doc, int tag);
int CurrentTag(const CVelmoraDoc& doc);
// Runs the event loop until pred() or the timeout; returns pred().
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 20000);
// Reads a whole file ("" when unreadable).
QByteArray ReadAll(const QString& path);
