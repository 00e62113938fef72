// velmora-fill: removes a selected object from an image file, headless.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include <QCoreApplication>
#include <QStringList>
#include <QtGlobal>

#include "CFillCommandLine.h"
#include "CFillRunner.h"
#include "CTerminalProgress.h"

namespace {

void printError(const QString& message)
{
    std::fprintf(stderr, "velmora-fill: %s\n", message.toLocal8Bit().constData());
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

    // The bar is for a person watching: not in a pipe or a log, not with --quiet.
    std::unique_ptr<CTerminalProgress> progress;
    if (!request.quiet && isatty(STDERR_FILENO))
        progress = std::make_unique<CTerminalProgress>(stderr);

    const bool quiet = request.quiet;
    const QString input = request.input;
    CFillRunner runner(std::move(request));
    const int code = runner.Execute(progress.get());
    if (progress)
        progress->Finish();
    if (code != CFillRunner::ExitSuccess) {
        printError(runner.ErrorMessage());
        return code;
    }
    if (!quiet)
        std::printf("velmora-fill: filled %lld pixels of %s; the result is in %s\n",
                    static_cast<long long>(runner.FilledPixels()), input.toLocal8Bit().constData(),
                    runner.ResultPath().toLocal8Bit().constData());
    return CFillRunner::ExitSuccess;
}
