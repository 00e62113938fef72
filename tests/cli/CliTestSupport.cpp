// Helpers of the velmora-fill program tests.
#include "CliTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "RunAsNobody.h"

namespace {

QString programPath() { return QStringLiteral(VELMORA_FILL_PROGRAM); }

// A program that does not start leaves the defaults, exit code -1 and not crashed. One that runs
// longer than two minutes is killed and reported as crashed, without its output.
ProgramRun runProgram(const QString& program, const QStringList& args)
{
    ProgramRun run;
    QProcess process;
    process.setInputChannelMode(QProcess::ManagedInputChannel);
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return run;
    // Gives the program end-of-file on stdin, so a read from it cannot block the test.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        run.crashed = true;
        return run;
    }
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

ProgramRun runFill(const QStringList& args) { return runProgram(programPath(), args); }

QByteArray runFillOnTerminal(const QStringList& args, int* exitCode, const QRegularExpression& interruptOn)
{
    *exitCode = -1;
    QByteArray program = QFile::encodeName(programPath());
    std::vector<QByteArray> storage;
    storage.push_back(program);
    for (const QString& a : args)
        storage.push_back(QFile::encodeName(a));
    // These pointers lead into the byte arrays of storage, so storage is filled completely first
    // and must live until execv.
    std::vector<char*> argv;
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int master = -1;
    // The child gets the new terminal as stdin, stdout and stderr, and master is the parent's end
    // of it.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return {};
    if (pid == 0) {
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    QByteArray seen;
    bool interrupted = false;
    char buffer[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // The two minutes apply to each wait for output, not to the whole run.
        const int ready = poll(&p, 1, 120000);
        if (ready <= 0)
            break;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)   // EIO once the child has closed the terminal
            break;
        seen.append(buffer, int(n));
        // Searches everything received so far, so a match may span two reads. The flag limits the
        // signal to one.
        if (!interruptOn.pattern().isEmpty() && !interrupted && QString::fromUtf8(seen).contains(interruptOn)) {
            kill(pid, SIGINT);
            interrupted = true;
        }
    }
    close(master);
    int status = 0;
    // A program ended by a signal leaves *exitCode at -1.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        *exitCode = WEXITSTATUS(status);
    return seen;
}

namespace {

// The build may sit below a folder that nobody may not enter (root's home):
// nobody runs a copy of the program in a folder of its own.
const testsupport::NobodyCopy& nobodysProgram()
{
    // Copied on first use and then shared by all later calls.
    static const testsupport::NobodyCopy copy(QFile::encodeName(programPath()).toStdString());
    return copy;
}

} // namespace

bool canRunAsNobody()
{
    // The cheap checks come first, so the copy is made only for root and only where setpriv
    // exists.
    if (geteuid() != 0 || testsupport::setprivPath().empty() || !nobodysProgram().ok())
        return false;
    const ProgramRun probe = runFillAsNobody({QStringLiteral("--version")});
    return !probe.crashed && probe.exitCode == 0 && probe.out.startsWith(QStringLiteral("velmora-fill "));
}

ProgramRun runFillAsNobody(const QStringList& args)
{
    const QString id = QString::number(testsupport::kNobodyId);
    // The "--" ends setpriv's own options; what follows is the program and its arguments.
    QStringList full = {QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                        QStringLiteral("--clear-groups"), QStringLiteral("--"),
                        QFile::decodeName(nobodysProgram().program().c_str())};
    full << args;
    return runProgram(QFile::decodeName(testsupport::setprivPath().c_str()), full);
}

QImage uniqueColourImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(3 * x, 4 * y, (x * 37 + y * 101) & 0xFF));
    return image;
}

void positionOfColour(QRgb c, int* x, int* y)
{
    // Undoes uniqueColourImage and uses blue as a check. Position (10, 20) has red 30, green 80
    // and blue (370 + 2020) & 255 = 86; the same red and green with blue 87 gives (-1, -1).
    const int px = qRed(c) / 3;
    const int py = qGreen(c) / 4;
    if (qRed(c) % 3 == 0 && qGreen(c) % 4 == 0 && qBlue(c) == ((px * 37 + py * 101) & 0xFF)) {
        *x = px;
        *y = py;
    } else {
        *x = -1;
        *y = -1;
    }
}

QImage grainyPhoto(int width, int height, int tone)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Unsigned arithmetic wraps without undefined behaviour, so the same size and tone
            // give the same picture each time. The grain taken from it is 0 to 31.
            const uint32_t h = (uint32_t(x) * 2654435761u) ^ (uint32_t(y + tone) * 40503u + 17u);
            const int grain = int((h >> 13) & 31);
            image.setPixel(x, y, qRgb((x * 3 + grain + tone) & 0xFF, (y * 2 + grain) & 0xFF, (x + y + grain * 3) & 0xFF));
        }
    return image;
}

QByteArray fileBytes(const QString& path)
{
    // A file that cannot be opened and an empty file both give an empty result.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
