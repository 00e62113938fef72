// The installed program: the layout `cmake --install --prefix /usr` makes in
// a DESTDIR, the desktop entry (valid, opening every image type the program
// reads, the files it is given passed as %F), the icons as the program draws
// them, the help page where the installed program looks, velmora-fill's
// manual page against its --help, and the Debian package cpack builds.
#include <memory>
#include <ostream>
#include <set>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QMimeDatabase>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "CMainFrame.h"
#include "Resources.h"
#include "ToolbarImages.h"

// Failures show names and paths as text.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace
{

// Edge lengths in pixels of the square icons. The layout, icon and package tests share this list,
// so a size added to or dropped from the install rules has to change here too, or the exact file
// comparison fails.
const int kIconSizes[] = { 16, 22, 24, 32, 48, 64, 128, 256 };

// Outcome of one child process. exitCode stays -1 unless the program ended normally, so a check
// against 0 also catches a timeout, a crash and a program that could not start.
struct ProcessResult
{
    int exitCode = -1;
    QString output;   // standard output and error together
};

// Runs a program to its end and blocks meanwhile, for two minutes by default. waitForFinished()
// also returns false when the program could not be started, so a missing executable comes back as
// "did not finish" with the command line.
ProcessResult run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(), int timeoutMs = 120000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // With both channels merged, a failed check can show error messages too. It also means that a
    // test comparing the whole output, as for --version, fails on a stray line on standard error.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ProcessResult result;
    if (!process.waitForFinished(timeoutMs)) {
        // The second wait lets the killed child end before the QProcess is destroyed. Whatever it
        // had printed is replaced by the command line.
        process.kill();
        process.waitForFinished();
        result.output = QStringLiteral("did not finish: ") + program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
        return result;
    }
    result.output = QString::fromUtf8(process.readAll());
    // exitCode() means something only after a normal exit, so a crash is mapped to -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// A file that cannot be opened gives the same empty array as an empty file; a caller that must
// tell them apart has to check for existence itself.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The build installed once per test process into <temporary>/usr.
class Installed : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite. The result of the install is only recorded
    // here; SetUp() turns it into a failure of the single test.
    static void SetUpTestSuite()
    {
        s_destdir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(s_destdir->isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // CMake puts DESTDIR in front of the prefix, so a file configured for /usr/bin lands in
        // <temporary>/usr/bin and the real /usr is not written.
        environment.insert(QStringLiteral("DESTDIR"), s_destdir->path());
        const ProcessResult install = run(QStringLiteral(VELMORA_CMAKE),
                                { QStringLiteral("--install"), QStringLiteral(VELMORA_BINARY_DIR), QStringLiteral("--prefix"), QStringLiteral("/usr") },
                                environment);
        s_installLog = install.output;
        s_installed = install.exitCode == 0;
    }
    // Destroying the QTemporaryDir deletes the installed tree, so paths from usr() are valid only
    // until the last test of the suite has run.
    static void TearDownTestSuite() { s_destdir.reset(); }

    // A fatal failure in SetUp() keeps the test body from running, so no test inspects a
    // half-installed tree; the install log is the message.
    void SetUp() override { ASSERT_TRUE(s_installed) << s_installLog.toStdString(); }

    // Takes a path relative to the prefix, without a leading slash. An empty path gives the root
    // of the tree, which the layout test walks.
    static QString usr(const QString& path) { return s_destdir->path() + QStringLiteral("/usr/") + path; }

    // The entry's keys of [Desktop Entry], read as the format is written.
    static QMap<QString, QString> desktopEntry()
    {
        // "Exec=velmora %F" becomes key "Exec" with value "velmora %F". Group headings hold no '='
        // and drop out, and a key that occurs again replaces the earlier value.
        QMap<QString, QString> keys;
        const QStringList lines = QString::fromUtf8(readFile(usr(QStringLiteral("share/applications/velmora.desktop")))).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            const int equals = line.indexOf(QLatin1Char('='));
            // Above 0 rejects both a line without '=' (-1) and one with nothing before it (0). The
            // split is at the first '=', so a value may contain more of them.
            if (equals > 0 && !line.startsWith(QLatin1Char('#')))
                keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
        }
        return keys;
    }

    // Static because GoogleTest creates a new fixture object for each test, while the installation
    // has to outlive them.
    static std::unique_ptr<QTemporaryDir> s_destdir;
    static QString s_installLog;
    static bool s_installed;
};

std::unique_ptr<QTemporaryDir> Installed::s_destdir;
QString Installed::s_installLog;
bool Installed::s_installed = false;

TEST_F(Installed, LaysOutTheFilesWhereALinuxDesktopLooks)
{
    QStringList expected = {
        "bin/velmora",
        "bin/velmora-fill",
        "share/applications/velmora.desktop",
        "share/doc/velmora/velmora.html",
    };
    // arg() fills both places of %1, so 48 gives hicolor/48x48/apps/velmora.png.
    for (int size : kIconSizes)
        expected.append(QStringLiteral("share/icons/hicolor/%1x%1/apps/velmora.png").arg(size));
    // The manual page may be installed compressed or plain, but just one of them: with both, the
    // plain file is one too many, and with neither, the plain name is missing from the found list.
    const bool manualCompressed = QFileInfo::exists(usr(QStringLiteral("share/man/man1/velmora-fill.1.gz")));
    expected.append(manualCompressed ? QStringLiteral("share/man/man1/velmora-fill.1.gz") : QStringLiteral("share/man/man1/velmora-fill.1"));

    // Exactly these files, nothing else (the help page no longer in bin/).
    QStringList found;
    QDirIterator files(usr(QString()), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        found.append(QDir(usr(QString())).relativeFilePath(files.next()));
    // QDirIterator promises no order, so both lists are sorted before they are compared.
    found.sort();
    expected.sort();
    EXPECT_EQ(found, expected);

    for (const char* program : { "bin/velmora", "bin/velmora-fill" })
        EXPECT_TRUE(QFileInfo(usr(QLatin1String(program))).isExecutable()) << program;
    // Compared byte for byte with the page in the source tree.
    EXPECT_EQ(readFile(usr(QStringLiteral("share/doc/velmora/velmora.html"))), readFile(QStringLiteral(VELMORA_SOURCE_DIR "/app/velmora.html")));
}

TEST_F(Installed, TheIconsAreThePictureTheProgramDrawsAtEachSize)
{
    for (int size : kIconSizes) {
        const QString path = usr(QStringLiteral("share/icons/hicolor/%1x%1/apps/velmora.png").arg(size));
        const QImage icon(path);
        // A file that is missing or cannot be decoded loads as a null image; stopping here keeps
        // the checks below on real pixels.
        ASSERT_FALSE(icon.isNull()) << path.toStdString();
        EXPECT_EQ(icon.size(), QSize(size, size)) << path.toStdString();
        // Has to look at the icon as loaded: after the conversion to ARGB32 below, an image
        // without transparency would have an alpha channel as well.
        EXPECT_TRUE(icon.hasAlphaChannel()) << path.toStdString();
        // QImage's equality also compares the pixel format, and a decoded PNG need not have the
        // format the program draws in. Converting both sides leaves only the pixels to differ.
        EXPECT_EQ(icon.convertToFormat(QImage::Format_ARGB32), ToolbarImages::ApplicationIcon(size).convertToFormat(QImage::Format_ARGB32))
            << "size " << size;
    }
}

TEST_F(Installed, TheInstalledProgramFindsItsHelpPage)
{
    const QStringList candidates = CMainFrame::HelpFileCandidates(usr(QStringLiteral("bin/velmora")));
    QStringList present;
    for (const QString& candidate : candidates) {
        // cleanPath() folds steps such as bin/../share into share, so that the result can be
        // compared as text with the path from usr().
        if (QFileInfo(candidate).isFile())
            present.append(QDir::cleanPath(candidate));
    }
    // Comparing the whole list requires exactly one existing candidate: a second copy of the page
    // in another searched place fails as well.
    EXPECT_EQ(present, QStringList{ usr(QStringLiteral("share/doc/velmora/velmora.html")) });
}

TEST_F(Installed, DesktopFileValidateAcceptsTheEntry)
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    // A missing validator is a failure here, whereas the package test skips itself when its Debian
    // tools are missing.
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate is missing (Debian package desktop-file-utils)";
    const ProcessResult check = run(validator, { usr(QStringLiteral("share/applications/velmora.desktop")) });
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();
    // The text is searched too, so a complaint fails the test even when the exit code is 0.
    EXPECT_FALSE(check.output.contains(QStringLiteral("error"))) << check.output.toStdString();
    EXPECT_FALSE(check.output.contains(QStringLiteral("warning"))) << check.output.toStdString();

    const QMap<QString, QString> entry = desktopEntry();
    EXPECT_EQ(entry.value(QStringLiteral("Exec")), QStringLiteral("velmora %F"));
    // A theme name without directory or extension; the desktop resolves it to the velmora.png
    // files under hicolor.
    EXPECT_EQ(entry.value(QStringLiteral("Icon")), QStringLiteral("velmora"));
    EXPECT_EQ(entry.value(QStringLiteral("Type")), QStringLiteral("Application"));
    // This is the plain Comment key. A translated one, such as Comment[de], would be a separate
    // key in the map.
    EXPECT_EQ(entry.value(QStringLiteral("Comment")), QString::fromUtf8("使用選取圖像周圍邊界的像素重建圖像。"));
}

TEST_F(Installed, TheEntryOffersEveryImageTypeTheProgramOpensAndOnlyThose)
{
    // The list in a desktop entry usually ends with a semicolon; skipping empty parts keeps that
    // from adding an empty type.
    const QStringList offered = desktopEntry().value(QStringLiteral("MimeType")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    ASSERT_FALSE(offered.isEmpty());
    // Filled from the Qt image plug-ins the test process can load, so the set depends on the
    // machine that runs the test.
    std::set<QString> readable;
    for (const QByteArray& type : QImageReader::supportedMimeTypes())
        readable.insert(QString::fromLatin1(type));

    // Each offered type is one the program's decoders read.
    for (const QString& type : offered)
        EXPECT_TRUE(readable.count(type)) << type.toStdString() << " is offered but not read";

    // Each file type of the open dialog (the document's filter and its
    // extensions) is offered when its extension names a type the decoders
    // read: .rle is Utah RLE to the MIME database, .jfif unknown.
    QStringList extensions = Resources::GetDocString(Resources::filterExt).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // The capture keeps the dot, "*.png" giving ".png", because the extension is appended directly
    // to "photo" below.
    const QRegularExpression pattern(QStringLiteral("\\*(\\.[a-z]+)"));
    for (const QRegularExpressionMatch& match : pattern.globalMatch(Resources::GetDocString(Resources::filterName)))
        extensions.append(match.captured(1));
    // Guards against a changed filter string: with few or no extensions found, the loops below
    // would check next to nothing and still pass.
    ASSERT_GE(extensions.size(), 10);
    const QMimeDatabase mimes;
    std::set<QString> needed;
    for (const QString& extension : extensions) {
        // MatchExtension looks at the name alone, so no such file has to exist. An unknown
        // extension gives the default type application/octet-stream, which the next line filters
        // out unless a decoder claims it.
        const QString type = mimes.mimeTypeForFile(QStringLiteral("photo") + extension, QMimeDatabase::MatchExtension).name();
        if (readable.count(type))
            needed.insert(type);
    }
    // These five must have come through the lookup; otherwise an empty set would let the last loop
    // pass unchecked.
    for (const char* type : { "image/jpeg", "image/bmp", "image/gif", "image/tiff", "image/png" })
        EXPECT_TRUE(needed.count(QLatin1String(type))) << type;
    for (const QString& type : needed)
        EXPECT_TRUE(offered.contains(type)) << type.toStdString() << " opens but is not offered";
}

TEST_F(Installed, TheInstalledProgramsRun)
{
    const ProcessResult fill = run(usr(QStringLiteral("bin/velmora-fill")), { QStringLiteral("--version") });
    EXPECT_EQ(fill.exitCode, 0) << fill.output.toStdString();
    EXPECT_EQ(fill.output.trimmed(), QStringLiteral("velmora-fill " VELMORA_VERSION));
    // The desktop program must print its version and end by itself; if it stayed open, run() would
    // kill it at the timeout and report -1.
    const ProcessResult program = run(usr(QStringLiteral("bin/velmora")), { QStringLiteral("--version") });
    EXPECT_EQ(program.exitCode, 0) << program.output.toStdString();
    EXPECT_EQ(program.output.trimmed(), QStringLiteral("Velmora " VELMORA_VERSION));

    // And fills: the example photo with its lasso, into a new file.
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QString result = out.filePath(QStringLiteral("scene-filled.png"));
    const ProcessResult filled = run(usr(QStringLiteral("bin/velmora-fill")),
                           { QStringLiteral(VELMORA_EXAMPLES_DIR "/scene.png"), QStringLiteral("-o"), result,
                             QStringLiteral("--lasso-file"), QStringLiteral(VELMORA_EXAMPLES_DIR "/scene.lasso"), QStringLiteral("-q") });
    EXPECT_EQ(filled.exitCode, 0) << filled.output.toStdString();
    const QImage image(result);
    // Only the size is compared, not the filled pixels. An unreadable result has size 0x0 and so
    // fails too.
    EXPECT_EQ(image.size(), QImage(QStringLiteral(VELMORA_EXAMPLES_DIR "/scene.png")).size());
}

TEST_F(Installed, TheManualPageDescribesEveryOptionOfTheHelp)
{
    QString page;
    const QString compressed = usr(QStringLiteral("share/man/man1/velmora-fill.1.gz"));
    if (QFileInfo::exists(compressed)) {
        // -dc writes the text to standard output and leaves the installed .gz in place, which the
        // layout test may still have to find.
        const ProcessResult gunzip = run(QStringLiteral("gzip"), { QStringLiteral("-dc"), compressed });
        ASSERT_EQ(gunzip.exitCode, 0) << gunzip.output.toStdString();
        page = gunzip.output;
    } else {
        page = QString::fromUtf8(readFile(usr(QStringLiteral("share/man/man1/velmora-fill.1"))));
    }
    ASSERT_TRUE(page.contains(QStringLiteral(".TH VELMORA-FILL 1 ")));
    EXPECT_TRUE(page.contains(QStringLiteral("\"Velmora " VELMORA_VERSION "\""))) << "the page names another version";
    // The page source writes a hyphen to be shown literally as "\-", so "\-\-help" has to become
    // "--help" before the names are searched.
    page.replace(QStringLiteral("\\-"), QStringLiteral("-"));

    const ProcessResult help = run(usr(QStringLiteral("bin/velmora-fill")), { QStringLiteral("--help") });
    ASSERT_EQ(help.exitCode, 0);
    // The lookbehind refuses a hyphen inside a word, so "velmora-fill" does not yield "-fill".
    // From "--lasso-file" the whole name is captured, since its later hyphens follow a letter or
    // another hyphen.
    const QRegularExpression option(QStringLiteral("(?<![\\w-])(--?[a-z][a-z-]*)"));
    std::set<QString> options;
    for (const QRegularExpressionMatch& match : option.globalMatch(help.output))
        options.insert(match.captured(1));
    // If the pattern no longer fitted the help text, the loop would have nothing to check; the
    // minimum makes that visible.
    ASSERT_GE(options.size(), 25u);
    for (const QString& name : options) {
        // The lookahead demands the end of the name, so "--lasso" would not count as described
        // merely because "--lasso-file" is.
        const QRegularExpression inPage(QStringLiteral("(?<![\\w-])") + QRegularExpression::escape(name) + QStringLiteral("(?![\\w-])"));
        EXPECT_TRUE(page.contains(inPage)) << name.toStdString() << " is in --help but not in the manual page";
    }
}

// Stands outside the fixture: it does not use the installed tree but reads the package with
// dpkg-deb, without installing it.
TEST(DebianPackage, CpackBuildsADebThatListsTheInstalledFiles)
{
    const QString dpkgDeb = QStandardPaths::findExecutable(QStringLiteral("dpkg-deb"));
    if (dpkgDeb.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("dpkg-shlibdeps")).isEmpty())
        GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps is missing: no Debian package here";
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    // The package of the build as it stands: cpack's own build of the tree
    // first (make preinstall) only prints what it would do, so that the test
    // never rebuilds what the other tests are running.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MAKEFLAGS"), QStringLiteral("-n"));
    // -B sends the package to the temporary directory, so the *.deb search below cannot pick up
    // one from an earlier run.
    const ProcessResult cpack = run(QStringLiteral(VELMORA_CPACK),
                          { QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"), QStringLiteral(VELMORA_BINARY_DIR "/CPackConfig.cmake"),
                            QStringLiteral("-B"), out.path() },
                          environment);
    ASSERT_EQ(cpack.exitCode, 0) << cpack.output.toStdString();
    const QStringList debs = QDir(out.path()).entryList({ QStringLiteral("*.deb") }, QDir::Files);
    ASSERT_EQ(debs.size(), 1) << cpack.output.toStdString();
    const QString deb = out.filePath(debs[0]);
    // The underscore after the version ends it, so a longer version number does not match; the
    // architecture that follows is left open.
    EXPECT_TRUE(debs[0].startsWith(QStringLiteral("velmora_" VELMORA_VERSION "_"))) << debs[0].toStdString();

    const ProcessResult contents = run(dpkgDeb, { QStringLiteral("--contents"), deb });
    ASSERT_EQ(contents.exitCode, 0) << contents.output.toStdString();
    QStringList expected = {
        "./usr/bin/velmora",
        "./usr/bin/velmora-fill",
        "./usr/share/applications/velmora.desktop",
        "./usr/share/doc/velmora/velmora.html",
    };
    for (int size : kIconSizes)
        expected.append(QStringLiteral("./usr/share/icons/hicolor/%1x%1/apps/velmora.png").arg(size));
    // Unlike the layout test, this asks only that the files are present; further entries, such as
    // the directories in the listing, do not matter.
    for (const QString& file : expected) {
        // The path stands last on its line. The space before it and the line end after it pin the
        // whole path, so the line for velmora-fill cannot stand in for velmora.
        const QRegularExpression line(QStringLiteral(" ") + QRegularExpression::escape(file) + QStringLiteral("$"), QRegularExpression::MultilineOption);
        EXPECT_TRUE(contents.output.contains(line)) << file.toStdString() << " is not in the package:\n" << contents.output.toStdString();
    }
    EXPECT_TRUE(contents.output.contains(QRegularExpression(QStringLiteral(" \\./usr/share/man/man1/velmora-fill\\.1(\\.gz)?$"), QRegularExpression::MultilineOption)));

    // The libraries come from dpkg-shlibdeps, the run-time plug-ins by name.
    const ProcessResult depends = run(dpkgDeb, { QStringLiteral("--field"), deb, QStringLiteral("Depends") });
    ASSERT_EQ(depends.exitCode, 0) << depends.output.toStdString();
    // A name must start the field or follow ", ", and be followed by " (" of a version bound, a
    // comma or the end. "libc6 (>= ...)" matches, "libc6-dev" does not.
    for (const char* package : { "libc6", "libqt6widgets6", "libqt6gui6", "libexiv2-27", "qt6-qpa-plugins", "qt6-image-formats-plugins" })
        EXPECT_TRUE(depends.output.contains(QRegularExpression(QStringLiteral("(^|, )") + QLatin1String(package) + QStringLiteral("( \\(|,|$)"), QRegularExpression::MultilineOption)))
            << package << " is not among: " << depends.output.toStdString();
    // Asked for two fields, dpkg-deb prints each with its name in front, whereas the single
    // Depends above came as the bare value.
    const ProcessResult package = run(dpkgDeb, { QStringLiteral("--field"), deb, QStringLiteral("Package"), QStringLiteral("Version") });
    EXPECT_TRUE(package.output.contains(QStringLiteral("Package: velmora\n"))) << package.output.toStdString();
    // No line end is demanded here, unlike for the package name, so a revision after the version
    // is accepted.
    EXPECT_TRUE(package.output.contains(QStringLiteral("Version: " VELMORA_VERSION))) << package.output.toStdString();
}

} // namespace
