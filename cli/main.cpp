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
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtGlobal>

#include "CBatchProgress.h"
#include "CBatchRunner.h"
#include "CEditRecipe.h"
#include "CFillCommandLine.h"
#include "CFillReport.h"
#include "CFillRunner.h"
#include "CPhotoList.h"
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
//
// A folder run saves on several threads, where a mask of signals holds them
// back on one thread only: there the saves in flight are counted instead,
// and a second Ctrl-C ends the program when the last of them has ended.
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_savesInFlight{0};
std::atomic<bool> g_endAfterSaves{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free count");

extern "C" void onInterrupt(int)
{
    if (!g_interrupted.exchange(true))
        return;
    g_endAfterSaves.store(true);
    if (g_savesInFlight.load() == 0)
        _exit(130);
}

// Held by a folder run's save: while any is held, a second Ctrl-C waits.
class CCountedSave
{
public:
    CCountedSave() { g_savesInFlight.fetch_add(1); }
    ~CCountedSave()
    {
        if (g_savesInFlight.fetch_sub(1) == 1 && g_endAfterSaves.load())
            _exit(130);
    }
    CCountedSave(const CCountedSave&) = delete;
    CCountedSave& operator=(const CCountedSave&) = delete;
};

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

QString environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}

// Reads a lasso file once for every photo; a bad one stops the run before it
// starts, as it stops the one-file form.
bool readLassoOnce(FillRequest* request, int* code, QString* error)
{
    QFile file(request->lassoFile);
    if (QFileInfo(request->lassoFile).isDir() || !file.open(QIODevice::ReadOnly)) {
        *code = CFillRunner::ExitFailure;
        *error = QStringLiteral("cannot read lasso file %1: %2")
                     .arg(request->lassoFile,
                          QFileInfo(request->lassoFile).isDir() ? QStringLiteral("it is a folder") : file.errorString());
        return false;
    }
    QString problem;
    if (file.size() > 16 * 1024 * 1024
        || !CFillCommandLine::ParsePoints(QString::fromUtf8(file.readAll()), true, &request->lasso, &problem)) {
        *code = CFillRunner::ExitUsage;
        *error = QStringLiteral("lasso file %1: %2")
                     .arg(request->lassoFile, problem.isEmpty() ? QStringLiteral("too large to be a list of points") : problem);
        return false;
    }
    request->selection = SelectionKind::Lasso;
    return true;
}

// velmora-fill INPUT... --out-dir DIR: everything that can be refused is
// refused before the first photo; then each photo fills or fails on its own.
int runFolders(FillRequest request)
{
    QString error;
    if (!CFillCommandLine::ResolveShard(&request.shard, environmentValue, &error)) {
        printError(error);
        return CFillRunner::ExitUsage;
    }
    CPhotoList list;
    if (!list.Gather(request, &error) || !list.PlanOutputs(request, &error)) {
        printError(error);
        return CFillRunner::ExitUsage;
    }
    const int listed = int(list.Photos().size());
    if (request.shard.kind != ShardSpec::Kind::All)
        list.KeepShard(request.shard.index, request.shard.count);
    if (list.Photos().empty()) {
        if (!request.quiet)
            std::printf("velmora-fill: shard %d of %d has no photo (the list has %d)\n", request.shard.index,
                        request.shard.count, listed);
        return CFillRunner::ExitSuccess;
    }
    if (request.selection == SelectionKind::LassoFile) {
        int code = CFillRunner::ExitFailure;
        if (!readLassoOnce(&request, &code, &error)) {
            printError(error);
            return code;
        }
    }
    if (request.selection == SelectionKind::Recipe) {
        auto recipe = std::make_shared<EditRecipe>();
        if (!EditRecipe::Read(request.recipeFile, recipe.get(), &error)) {
            printError(error);
            return CFillRunner::ExitUsage;
        }
        request.recipe = std::move(recipe);
    }
    if (request.selection == SelectionKind::Mask && !QFileInfo(request.maskFile).isFile()) {
        printError(QStringLiteral("cannot open mask %1: no such file").arg(request.maskFile));
        return CFillRunner::ExitFailure;
    }
    if (!QDir().mkpath(request.outDir)) {
        printError(QStringLiteral("cannot make the folder %1").arg(request.outDir));
        return CFillRunner::ExitFailure;
    }
    CFillReport report;
    if (!request.reportFile.isEmpty() && !report.Open(request.reportFile, &error)) {
        printError(error);
        return CFillRunner::ExitFailure;
    }

    installInterruptHandlers();
    const bool quiet = request.quiet;
    const QString outDir = request.outDir;
    const int total = int(list.Photos().size());
    const int passedOver = list.PassedOver();
    const bool showLine = !quiet && isatty(STDERR_FILENO);
    CBatchProgress line(showLine ? stderr : nullptr, total);
    bool reportFailed = false;
    CBatchRunner runner(std::move(request), list.Photos());
    const auto onFinished = [&](const PhotoEntry& photo, const PhotoResult& result) {
        if (result.status == PhotoResult::Status::Interrupted)
            return;
        if (report.IsOpen() && !report.Write(photo, result) && !reportFailed) {
            reportFailed = true;
            const QString message = QStringLiteral("velmora-fill: cannot write the report any more; the run goes on");
            if (showLine)
                line.PrintAbove(printable(message).toStdString());
            else
                std::fprintf(stderr, "%s\n", printable(message).constData());
        }
        if (result.status == PhotoResult::Status::Failed) {
            const QByteArray message = "velmora-fill: " + printable(result.error);
            if (showLine)
                line.PrintAbove(message.toStdString());
            else
                std::fprintf(stderr, "%s\n", message.constData());
        }
        line.Count(result.status == PhotoResult::Status::Failed, result.status == PhotoResult::Status::Skipped);
    };
    int code = runner.Execute(&g_interrupted, onFinished, [&line] { line.Tick(); },
                              [] { return std::make_shared<CCountedSave>(); });
    line.Finish();
    if (!runner.StopReason().isEmpty())
        printError(runner.StopReason());
    if (g_interrupted.load()) {
        printError(QStringLiteral("interrupted: %1 of %2 photos done, %3 failed; the results written are whole, "
                                  "the rest were not written")
                       .arg(runner.Done())
                       .arg(total)
                       .arg(runner.Failed()));
        return CFillRunner::ExitInterrupted;
    }
    if (reportFailed)
        code = CFillRunner::ExitFailure;
    if (!quiet) {
        QString summary = QStringLiteral("velmora-fill: %1 of %2 photos filled").arg(runner.Done()).arg(total);
        if (runner.Skipped() > 0)
            summary += QStringLiteral(", %1 skipped (their results exist)").arg(runner.Skipped());
        if (runner.Failed() > 0)
            summary += QStringLiteral(", %1 failed").arg(runner.Failed());
        if (passedOver > 0)
            summary += QStringLiteral("; %1 other files passed over").arg(passedOver);
        summary += QStringLiteral("; the results are in %1").arg(outDir);
        std::printf("%s\n", printable(summary).constData());
    }
    return code;
}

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
    if (!request.outDir.isEmpty())
        return runFolders(std::move(request));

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
