// velmora-fill: removes a selected object from an image file, headless.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QStringList>
#include <QtGlobal>

#include "CFillCommandLine.h"
#include "CFillRunner.h"
#include "CTerminalProgress.h"

namespace {

// File names may hold anything, new lines and terminal escapes included;
// shown as they are they would break the one-line messages or play tricks
// on the terminal.
QByteArray printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        out += (c.unicode() < 0x20 || c.unicode() == 0x7f) ? QChar(u'?') : c;
    return out.toLocal8Bit();
}

void printError(const QString& message)
{
    std::fprintf(stderr, "velmora-fill: %s\n", printable(message).constData());
}

// Qt's own chatter (a decoder's remark about a colour profile, say) is not
// ours to show: it would break the promise that --quiet prints only errors
// and that a normal run prints one line.
void dropQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "velmora-fill: %s\n", message.toLocal8Bit().constData());
        std::abort();
    }
}

// The first Ctrl-C (or SIGTERM) asks the running fill to stop, which then
// writes nothing; a second one ends the program at once. The save itself
// runs with both signals held back, so it is never cut off half-way and no
// temporary file is left beside the output.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void onInterrupt(int)
{
    if (g_interrupted.exchange(true))
        _exit(130);
}

void installInterruptHandlers()
{
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

class CHeldSignals
{
public:
    CHeldSignals()
    {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTERM);
        sigprocmask(SIG_BLOCK, &held, &m_previous);
    }
    ~CHeldSignals() { sigprocmask(SIG_SETMASK, &m_previous, nullptr); }
    CHeldSignals(const CHeldSignals&) = delete;
    CHeldSignals& operator=(const CHeldSignals&) = delete;

private:
    sigset_t m_previous;
};

} // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(dropQtMessages);
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();

    FillRequest request;
    QString error;
    switch (CFillCommandLine::Parse(args, &request, &error)) {
    case CFillCommandLine::Action::ShowHelp:
        std::fputs(CFillCommandLine::HelpText().toLocal8Bit().constData(), stdout);
        return CFillRunner::ExitSuccess;
    case CFillCommandLine::Action::ShowVersion:
        std::printf("%s\n", CFillCommandLine::VersionText().toLocal8Bit().constData());
        return CFillRunner::ExitSuccess;
    case CFillCommandLine::Action::UsageError:
        printError(error + QStringLiteral(" (see velmora-fill --help)"));
        return CFillRunner::ExitUsage;
    case CFillCommandLine::Action::Run:
        break;
    }

    // The bar is for a person watching: not in a pipe or a log, not with
    // --quiet. Without it the progress object still carries the interrupt.
    installInterruptHandlers();
    const bool showBar = !request.quiet && isatty(STDERR_FILENO);
    auto progress = std::make_unique<CTerminalProgress>(showBar ? stderr : nullptr, CTerminalProgress::Clock(),
                                                        &g_interrupted);

    const bool quiet = request.quiet;
    const QString input = request.input;
    CFillRunner runner(std::move(request));
    int code = CFillRunner::ExitFailure;
    QString failure;
    try {
        code = runner.Execute(progress.get(), [] { return std::make_shared<CHeldSignals>(); });
        failure = runner.ErrorMessage();
        if (code != CFillRunner::ExitSuccess && g_interrupted.load()) {
            code = CFillRunner::ExitInterrupted;
            failure = QStringLiteral("interrupted; nothing was written");
        }
    } catch (const std::bad_alloc&) {
        failure = QStringLiteral("not enough memory to fill %1; nothing was written").arg(input);
    } catch (const std::exception& e) {
        failure = QStringLiteral("%1: %2; nothing was written").arg(input, QString::fromLocal8Bit(e.what()));
    }
    progress->Finish();
    if (code != CFillRunner::ExitSuccess) {
        printError(failure);
        return code;
    }
    if (!quiet)
        std::printf("velmora-fill: filled %lld pixels of %s; the result is in %s\n",
                    static_cast<long long>(runner.FilledPixels()), printable(input).constData(),
                    printable(runner.ResultPath()).constData());
    return CFillRunner::ExitSuccess;
}
