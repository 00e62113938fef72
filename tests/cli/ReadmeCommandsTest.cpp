// The README's two set-up commands and .ci/run must not drift apart: CI runs
// the script, people paste the README.
#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Reads README.md and .ci/run as text from the directory above the examples and compares the
// set-up commands found in them. One helper loads a file, the next pulls out the command lines,
// and the tests check those strings without running them. A file that cannot be opened comes back
// as an empty string, which the tests catch through their emptiness or count assertions before
// they index into the list.
QString readSourceFile(const char* relative)
{
    QFile file(QDir(QStringLiteral(VELMORA_EXAMPLES_DIR "/..")).filePath(QString::fromUtf8(relative)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The lines of fenced sh blocks that start with apt-get, in order.
QStringList readmeCommands(const QString& readme)
{
    QStringList commands;
    // MultilineOption lets ^ and $ match at each line, not just at the ends of the text.
    // Indentation stays outside the capture.
    static const QRegularExpression line(QStringLiteral("^\\s*(apt-get update .*)$"), QRegularExpression::MultilineOption);
    auto it = line.globalMatch(readme);
    while (it.hasNext())
        commands << it.next().captured(1).trimmed();
    return commands;
}

// Must match the README character for character. The space after "build" keeps it from matching
// the build-sanitize step.
const QString kBuildStep = QStringLiteral("cmake --build build -j\"$(nproc)\"");

TEST(ReadmeCommands, CiRunsTheReadmeTestCommand)
{
    const QString readme = readSourceFile("README.md");
    const QString script = readSourceFile(".ci/run");
    ASSERT_FALSE(readme.isEmpty());
    ASSERT_FALSE(script.isEmpty());

    const QStringList fromReadme = readmeCommands(readme);
    ASSERT_EQ(fromReadme.size(), 2) << "exactly two set-up commands";
    const QStringList fromScript = readmeCommands(script);
    ASSERT_EQ(fromScript.size(), 1);
    EXPECT_EQ(fromScript.front().toStdString(), fromReadme[1].toStdString());
    // The Release suite first, then the whole suite again in the sanitizer
    // build, with leak detection off.
    const QString testCommand = fromReadme[1];
    // The surrounding && are part of the check: a failing suite must stop the chain.
    EXPECT_TRUE(testCommand.contains(QStringLiteral(" && ctest --test-dir build --output-on-failure && ")));
    EXPECT_TRUE(testCommand.contains(QStringLiteral(" -DVELMORA_SANITIZE=address,undefined ")));
    EXPECT_TRUE(testCommand.contains(QStringLiteral(" && cmake --build build-sanitize -j\"$(nproc)\" && ")));
    EXPECT_TRUE(testCommand.endsWith(
        QStringLiteral("ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-sanitize --output-on-failure")));
    EXPECT_TRUE(script.contains(QStringLiteral("set -euo pipefail")));
}

TEST(ReadmeCommands, BothCommandsShareTheSetUpAndBuild)
{
    const QStringList commands = readmeCommands(readSourceFile("README.md"));
    ASSERT_EQ(commands.size(), 2);
    const int first = commands[0].indexOf(kBuildStep);
    const int second = commands[1].indexOf(kBuildStep);
    // Rejects both -1 (step not found) and 0 (nothing before it), since left(-1) would return the
    // whole command and compare more than the set-up.
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(commands[0].left(first).toStdString(), commands[1].left(second).toStdString());
    EXPECT_TRUE(commands[0].contains(QStringLiteral("build/cli/velmora-fill examples/scene.png")));
    EXPECT_TRUE(commands[0].contains(QStringLiteral("build/app/velmora examples/scene.png")));
}

} // namespace
