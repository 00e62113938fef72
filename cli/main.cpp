// velmora-fill: removes a selected object from an image file, headless.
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
    int code = CFillRunner::ExitFailure;
    QString failure;
    try {
        code = runner.Execute(progress.get());
        failure = runner.ErrorMessage();
    } catch (const std::bad_alloc&) {
        failure = QStringLiteral("not enough memory to fill %1; nothing was written").arg(input);
    } catch (const std::exception& e) {
        failure = QStringLiteral("%1: %2; nothing was written").arg(input, QString::fromLocal8Bit(e.what()));
    }
    if (progress)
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
