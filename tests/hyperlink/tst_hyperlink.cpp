// The link control, the shell-open layer under it and the About box.
#include <functional>

#include <QtTest>
#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include "CAboutDlg.h"
#include "CHyperLink.h"
#include "ShellOpen.h"

namespace
{

// Sets environment variables for one test and puts the old values back.
class EnvGuard
{
public:
    // Entries are undone newest first, so a name changed twice ends with its original value. If
    // BROWSER was unset by isolateDesktop and then set by the test, the first step back unsets it
    // again and the second puts the user's own value back.
    ~EnvGuard()
    {
        for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
            if (it->wasSet)
                qputenv(it->name.constData(), it->value);
            else
                qunsetenv(it->name.constData());
        }
    }
    void set(const char* name, const QString& value)
    {
        // The old value must be saved before the change, or the destructor would put the test's
        // value back.
        remember(name);
        qputenv(name, value.toLocal8Bit());
    }
    void unset(const char* name)
    {
        remember(name);
        qunsetenv(name);
    }

private:
    // wasSet is needed because qgetenv gives an empty array both for an absent variable and for
    // one set to nothing; the destructor has to tell the two apart.
    struct Saved { QByteArray name; QByteArray value; bool wasSet; };
    void remember(const char* name)
    {
        m_saved.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
    }
    std::vector<Saved> m_saved;
};

// Replaces the desktop's opener for one test and records what it was asked.
class DesktopStub
{
public:
    // The opener's answer decides the path under test: true ends OpenAddress with success at the
    // desktop, false sends it on to the fallback program.
    explicit DesktopStub(bool succeeds) : m_succeeds(succeeds)
    {
        // The lambda holds a pointer to this object and reads m_succeeds when it is called, so
        // setSucceeds takes effect for later opens. The object must outlive its time as the
        // installed opener; the destructor sees to that by putting the previous one back.
        m_previous = ShellOpen::SetDesktopOpener([this](const QUrl& url) {
            urls << url;
            return m_succeeds;
        });
    }
    ~DesktopStub() { ShellOpen::SetDesktopOpener(m_previous); }
    void setSucceeds(bool succeeds) { m_succeeds = succeeds; }
    QList<QUrl> urls;

private:
    bool m_succeeds;
    ShellOpen::DesktopOpener m_previous;
};

// Records the error boxes instead of showing them.
struct ShownMessage
{
    QString caption;
    QString text;
    QMessageBox::Icon icon;
};

// Works like DesktopStub: the hook is installed for the life of the object and the former one
// comes back at the end. While it is installed no modal box opens, so a failed open cannot block
// the test.
class MessageRecorder
{
public:
    MessageRecorder()
    {
        // The hook captures this object, so the recorder must stay in place until the destructor
        // has swapped the hook back.
        m_previous = CHyperLink::SetMessageHook(
            [this](QWidget*, const QString& caption, const QString& text, QMessageBox::Icon icon) {
                shown.push_back({caption, text, icon});
            });
    }
    ~MessageRecorder() { CHyperLink::SetMessageHook(m_previous); }
    std::vector<ShownMessage> shown;

private:
    CHyperLink::MessageHook m_previous;
};

// Creates the parent folders as needed and replaces an existing file. A false result means the
// fixture is incomplete, which the callers check with QVERIFY before they rely on it.
bool writeFile(const QString& path, const QByteArray& content, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (file.write(content) != content.size())
        return false;
    // Closing flushes the buffered bytes, so the content is on disk before the file is marked as
    // runnable.
    file.close();
    // The permissions are set exactly, not added to: without `executable` the owner has no execute
    // bit, which the "not executable" row of runDetachedCodes depends on.
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    return file.setPermissions(permissions);
}

// A program that writes its arguments, NUL-terminated each, to argv.bin next
// to itself. It writes a temporary file first so that the file appears whole.
QString writeRecorder(const QString& dir)
{
    // The folder name holds a blank on purpose, so a command line that names this program works
    // only if it is quoted and split correctly.
    const QString path = dir + QStringLiteral("/bin dir/record-args");
    // The part file is created empty before the loop, so a run without arguments still leaves an
    // argv.bin. The final mv is a rename within one folder, so a test that polls for argv.bin does
    // not see half of it.
    const QByteArray script =
        "#!/bin/sh\n"
        "out=\"$(dirname \"$0\")/argv.bin\"\n"
        ": > \"$out.part\"\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out.part\"; done\n"
        "mv \"$out.part\" \"$out\"\n";
    // An empty path reports that the script could not be written.
    return writeFile(path, script, true) ? path : QString();
}

QString recordedArgsPath(const QString& recorder)
{
    // Must name the same file as the script does, which builds it from the folder of its own path.
    return QFileInfo(recorder).absolutePath() + QStringLiteral("/argv.bin");
}

QStringList readRecordedArgs(const QString& recorder)
{
    QFile file(recordedArgsPath(recorder));
    // A missing file gives a marker word and not an empty list, so it cannot be mistaken for a run
    // without arguments and it shows up in the failure message.
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no argv.bin>")};
    QStringList args;
    // Splitting on the terminator leaves one empty piece at the end: "a", NUL, "b", NUL gives "a",
    // "b" and "". An empty file gives a single empty piece, so removing the last one leaves an
    // empty list.
    for (const QByteArray& part : file.readAll().split('\0'))
        args << QString::fromLocal8Bit(part);
    args.removeLast();   // after the last terminator
    return args;
}

// Points every XDG lookup into `root` and removes the other ways a handler
// could be found, so that the test decides which program runs.
void isolateDesktop(EnvGuard& env, const QString& root)
{
    // The changes are recorded in the caller's guard, so they last as long as the caller's scope.
    // A test that wants a $BROWSER fallback sets it after this call, since BROWSER is unset here.
    env.set("XDG_CONFIG_HOME", root + QStringLiteral("/config"));
    env.set("XDG_CONFIG_DIRS", root + QStringLiteral("/etc-xdg"));
    env.set("XDG_DATA_HOME", root + QStringLiteral("/data"));
    env.set("XDG_DATA_DIRS", root + QStringLiteral("/share"));
    env.unset("BROWSER");
    env.unset("XDG_CURRENT_DESKTOP");
    env.unset("DESKTOP_SESSION");
    env.unset("KDE_FULL_SESSION");
    env.unset("GNOME_DESKTOP_SESSION_ID");
}

// Registers a desktop entry as the default for HTML in the user's mimeapps.list.
bool registerHtmlHandler(const QString& root, const QString& desktopId, const QString& relativePath,
                         const QByteArray& entryBody)
{
    // The id and the path are separate because an entry in a subfolder is named with a dash:
    // vendor/rec.desktop has the id vendor-rec.desktop. The list also names other.desktop for
    // text/html under a different group, placed first, so a lookup that ignored the group names
    // would pick the wrong entry.
    return writeFile(root + QStringLiteral("/data/applications/") + relativePath,
                     "[Desktop Entry]\nType=Application\nName=Recorder\n" + entryBody, false)
        && writeFile(root + QStringLiteral("/config/mimeapps.list"),
                     "[Added Associations]\ntext/html=other.desktop;\n"
                     "[Default Applications]\ntext/html=" + desktopId.toUtf8() + ";\n", false);
}

// Pixels whose blue stands clearly above red and green: antialiased text in
// the link colour over the grey face.
int countBluish(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The comparison adds 0 or 1. The link blue (0, 0, 238) has a margin of 238 and a grey
            // has 0. The visited purple (85, 26, 139) reaches just 139 - 85 = 54, so pure purple
            // does not count as bluish.
            count += c.blue() - qMax(c.red(), c.green()) > 60;
        }
    return count;
}

int countPixels(const QImage& image, const QColor& colour)
{
    // The match is exact, so blended edge pixels of antialiased text do not count. Alpha is forced
    // to opaque on both sides, so the comparison depends on red, green and blue alone.
    const QRgb wanted = colour.rgb();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += (image.pixel(x, y) | 0xFF000000u) == (wanted | 0xFF000000u);
    return count;
}

// Moves the real cursor as well as sending the event. The event starts the hover, but the hover
// timer ends it after a plain QCursor::setPos, so a cursor left elsewhere would make the hover end
// again at a later tick.
void sendMouseMove(QWidget* widget, const QPoint& local)
{
    const QPoint global = widget->mapToGlobal(local);
    QCursor::setPos(global);
    QMouseEvent move(QEvent::MouseMove, QPointF(local), QPointF(global), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

// A link in a shown window, with a big bold font so that its strokes have
// pixels of the pure text colour.
struct LinkFixture
{
    explicit LinkFixture(const QString& text, const QString& address = QString())
    {
        window.resize(400, 200);
        QFont big = window.font();
        big.setPixelSize(28);
        big.setBold(true);
        // The font has to be in place before PreSubclassWindow runs below, because attaching fits
        // the link to the size of its text.
        window.setFont(big);
        // The window owns the link and deletes it with its other children, so the raw pointer
        // stays valid for the life of the fixture and is not deleted here.
        link = new CHyperLink(text, &window);
        link->setGeometry(20, 20, 300, 60);
        if (!address.isEmpty())
            link->SetUrl(address);
        // Attaching comes after the geometry and the address: it fits the rectangle it finds and
        // takes the tooltip from the address set so far.
        link->PreSubclassWindow();
        window.show();
    }
    QPoint inside() const { return link->rect().center(); }
    // The point lies near the window's lower right corner, well beyond the rectangle the link
    // starts with, which ends at 320, 80. It is given in the link's coordinates so that callers
    // can map it with the link, as they do with inside().
    QPoint outside() const { return link->mapFromGlobal(window.mapToGlobal(QPoint(390, 190))); }
    // grab() paints the widget into a pixmap at once, so the image shows the current state without
    // waiting for a paint event.
    QImage render() const { return link->grab().toImage(); }

    QWidget window;
    CHyperLink* link = nullptr;
};

// The three states of a link: blue when not visited, purple when visited and red under the
// pointer, whether visited or not.
const QColor kBlue(0, 0, 238);
const QColor kPurple(85, 26, 139);
const QColor kRed(255, 0, 0);

} // namespace

// Qt Test runs the private slots as tests, with initTestCase first. A slot whose name ends in
// _data fills the table for the test of the same name, which then runs once per row and reads the
// row with QFETCH.
class TestHyperLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // Shell-open layer.
    void splitExecLine_data();
    void splitExecLine();
    void splitCommandWords_data();
    void splitCommandWords();
    void buildHandlerArguments_data();
    void buildHandlerArguments();
    void errorTexts_data();
    void errorTexts();
    void runDetachedCodes_data();
    void runDetachedCodes();
    void fallbackPassesAddressAsOneArgument_data();
    void fallbackPassesAddressAsOneArgument();
    void desktopHandlerComesFirst();
    void handlerLookupOrder();
    void addressesThatNeverReachAProgram_data();
    void addressesThatNeverReachAProgram();

    // The link control.
    void attachTakesTextAndUrlFromEachOther_data();
    void attachTakesTextAndUrlFromEachOther();
    void coloursFollowHoverAndVisits();
    void failedOpenShowsErrorAndClearsVisited();
    void defaultErrorBoxIsAWarning();
    void fitToText_data();
    void fitToText();
    void setUrlKeepsTextAndUpdatesTip();

    // The About box.
    void aboutBoxControls();
    void aboutBoxAddressesFromSettings();
    void aboutBoxLayoutInDialogUnits();
    void aboutBoxFontHasTheChineseGlyphs();
    void aboutBoxCloses_data();
    void aboutBoxCloses();
    void aboutBoxLinksOpenTheirAddresses_data();
    void aboutBoxLinksOpenTheirAddresses();
    void aboutBoxRenders();
    void aboutBoxLinkShowsItsUnderline();

private:
    // Stands in for the user's settings folder during the whole run. As a member it lives as long
    // as the test object and is removed with it.
    QTemporaryDir m_settingsDir;
};

// Tests below write and clear the Mabrel/Velmora settings, so without this redirection a run would
// wipe those of the person running it. It has to happen before the first QSettings object is
// created, because setPath does not affect existing ones.
void TestHyperLink::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    // The About box reads the user's settings; keep the real ones out.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
}

// ---------------------------------------------------------------------------
// Shell-open layer

void TestHyperLink::splitExecLine_data()
{
    // An Exec value is unescaped in two layers: first the general string escapes of desktop files,
    // then the quoting rules of the Exec key. The C++ literals add a third layer on top, hence the
    // many backslashes in the rows.
    QTest::addColumn<QString>("exec");
    QTest::addColumn<QStringList>("words");

    QTest::newRow("plain") << "firefox %u" << QStringList{"firefox", "%u"};
    QTest::newRow("runs of blanks") << "  a\t b   %U  " << QStringList{"a", "b", "%U"};
    QTest::newRow("quoted program with blanks")
        << "\"/opt/my browser/run\" --new-window %U" << QStringList{"/opt/my browser/run", "--new-window", "%U"};
    QTest::newRow("escapes inside quotes")
        << "tool \"a \\\\\"b\\\\\" \\\\$HOME \\\\`x\\\\`\"" << QStringList{"tool", "a \"b\" $HOME `x`"};
    // The eight backslashes in the literal are four in the file, two after the general layer and
    // one in the resulting word.
    QTest::newRow("backslash inside quotes")
        << "tool \"c:\\\\\\\\dir\"" << QStringList{"tool", "c:\\dir"};
    // The \s becomes a blank in the first layer, before the line is split, so it separates words
    // instead of joining them.
    QTest::newRow("general escape for a blank") << "app\\sname %f" << QStringList{"app", "name", "%f"};
    QTest::newRow("empty quotes are a word") << "tool \"\" %u" << QStringList{"tool", "", "%u"};
    // No shell takes part, so separators, pipes and substitutions are ordinary characters of
    // words.
    QTest::newRow("shell characters stay literal")
        << "tool ; rm -rf $(x) | y" << QStringList{"tool", ";", "rm", "-rf", "$(x)", "|", "y"};
    // A line that cannot be parsed gives no words at all, not the part that was readable.
    // BuildHandlerArguments turns an empty list into an empty command.
    QTest::newRow("unbalanced quote") << "tool \"open %u" << QStringList{};
    QTest::newRow("empty") << "" << QStringList{};
}

void TestHyperLink::splitExecLine()
{
    QFETCH(QString, exec);
    QFETCH(QStringList, words);
    QCOMPARE(ShellOpen::SplitExecLine(exec), words);
}

// $BROWSER follows shell quoting and has one escape layer, unlike the Exec lines above: one
// backslash in the value escapes the next character.
void TestHyperLink::splitCommandWords_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("words");

    QTest::newRow("plain") << "lynx -dump %s" << QStringList{"lynx", "-dump", "%s"};
    // Between single quotes the dollar sign, the backslash and the double quotes all stay as they
    // are.
    QTest::newRow("single quotes are literal")
        << "'/opt/b 1/run' '$HOME \\ \"x\"'" << QStringList{"/opt/b 1/run", "$HOME \\ \"x\""};
    // Inside double quotes a backslash disappears before a quote or a dollar sign but stays before
    // q, which needs no escape there.
    QTest::newRow("double quotes with escapes")
        << "run \"a \\\"b\\\" \\$x \\q\"" << QStringList{"run", "a \"b\" $x \\q"};
    QTest::newRow("backslash outside quotes") << "my\\ browser --x" << QStringList{"my browser", "--x"};
    // Quoted and bare pieces that touch form one word: a, then "b c", then "d e", then f gives "ab
    // cd ef".
    QTest::newRow("joined quoting") << "a'b c'\"d e\"f" << QStringList{"ab cd ef"};
    QTest::newRow("empty quotes") << "run '' \"\"" << QStringList{"run", "", ""};
    // The words are split as a shell would split them, but substitutions are not run and the
    // semicolon does not end the command.
    QTest::newRow("nothing expanded") << "run $(id) `id` ; x" << QStringList{"run", "$(id)", "`id`", ";", "x"};
    QTest::newRow("unbalanced single") << "run 'x" << QStringList{};
    QTest::newRow("unbalanced double") << "run \"x" << QStringList{};
    QTest::newRow("blank") << " \t " << QStringList{};
}

void TestHyperLink::splitCommandWords()
{
    QFETCH(QString, command);
    QFETCH(QStringList, words);
    QCOMPARE(ShellOpen::SplitCommandWords(command), words);
}

void TestHyperLink::buildHandlerArguments_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("placeholders");
    QTest::addColumn<QStringList>("expected");

    // The set of placeholders depends on where the command came from: desktop entries use the four
    // field codes, $BROWSER uses %s.
    const QStringList desktop{"%u", "%U", "%f", "%F"};
    const QStringList browser{"%s"};
    const QString a = QStringLiteral("https://h.example/p?q=1&r=2");

    QTest::newRow("placeholder last") << QStringList{"ff", "%u"} << desktop << QStringList{"ff", a};
    // The argument list ends at the first placeholder, so --after and the second field code are
    // dropped and the address is the last argument.
    QTest::newRow("words after placeholder cut") << QStringList{"ff", "--x", "%U", "--after", "%f"} << desktop
                                                 << QStringList{"ff", "--x", a};
    QTest::newRow("file placeholder") << QStringList{"viewer", "%F"} << desktop << QStringList{"viewer", a};
    // Without a placeholder the address is added as one more argument at the end.
    QTest::newRow("no placeholder appends") << QStringList{"ff", "--new-tab"} << desktop
                                            << QStringList{"ff", "--new-tab", a};
    QTest::newRow("text before placeholder kept") << QStringList{"ff", "--url=%u", "tail"} << desktop
                                                  << QStringList{"ff", "--url=" + a};
    QTest::newRow("percent escape") << QStringList{"ff", "--zoom=100%%", "%u"} << desktop
                                    << QStringList{"ff", "--zoom=100%", a};
    // Field codes that do not stand for the address are removed. A word that held nothing else
    // disappears, so %i and %c leave no empty arguments, while -k%k keeps its -k.
    QTest::newRow("other field codes dropped") << QStringList{"ff", "%i", "%c", "-k%k", "%u"} << desktop
                                               << QStringList{"ff", "-k", a};
    QTest::newRow("browser placeholder") << QStringList{"lynx", "-accept_all_cookies", "%s"} << browser
                                         << QStringList{"lynx", "-accept_all_cookies", a};
    // For a $BROWSER command %u is not a placeholder. It is removed like an unknown code, and the
    // address is then appended because no %s was found.
    QTest::newRow("browser ignores desktop codes") << QStringList{"w3m", "%u"} << browser
                                                   << QStringList{"w3m", a};
    // The address must not decide which program runs. A placeholder in the first word, whole or in
    // part, therefore gives an empty command.
    QTest::newRow("placeholder as program") << QStringList{"%u", "--x"} << desktop << QStringList{};
    QTest::newRow("placeholder inside program") << QStringList{"/bin/%s"} << browser << QStringList{};
    QTest::newRow("nothing registered") << QStringList{} << desktop << QStringList{};
}

void TestHyperLink::buildHandlerArguments()
{
    QFETCH(QStringList, words);
    QFETCH(QStringList, placeholders);
    QFETCH(QStringList, expected);
    // The third field says where the command was found. For a desktop entry that is the path of
    // its file, as handlerLookupOrder checks; here it is just a label.
    const ShellOpen::HandlerCommand command{words, placeholders, QStringLiteral("test")};
    // Must be the same address as `a` in the data function, which the expected lists are built
    // from.
    QCOMPARE(ShellOpen::BuildHandlerArguments(command, QStringLiteral("https://h.example/p?q=1&r=2")), expected);
}

void TestHyperLink::errorTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    // The line breaks inside the texts are part of what is compared, so rewrapping a message
    // breaks its row.
    QTest::newRow("0") << 0 << "The operating system is out\nof memory or resources.";
    QTest::newRow("2") << 2 << "The specified file was not found.";
    QTest::newRow("3") << 3 << "The specified path was not found.";
    QTest::newRow("5") << 5 << "The operating system denied\naccess to the specified file.";
    QTest::newRow("8") << 8 << "There was not enough memory to complete the operation.";
    QTest::newRow("11") << 11 << "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
    // The blank at the end belongs to the text; trimming the message would fail here and in
    // defaultErrorBoxIsAWarning.
    QTest::newRow("26 keeps its trailing blank") << 26 << "A sharing violation occurred. ";
    QTest::newRow("27") << 27 << "The filename association is\nincomplete or invalid.";
    QTest::newRow("28") << 28 << "The DDE transaction could not\nbe completed because the request timed out.";
    QTest::newRow("29") << 29 << "The DDE transaction failed.";
    QTest::newRow("30") << 30
                        << "The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed.";
    QTest::newRow("31") << 31 << "There is no application associated\nwith the given filename extension.";
    QTest::newRow("32") << 32 << "The specified dynamic-link library was not found.";
    // Covers gaps between the known codes, the first number above them, a negative and a large
    // one. The number itself appears in the message: 33 gives "Unknown Error (33) occurred."
    for (int unknown : {1, 4, 6, 7, 9, 10, 12, 25, 33, -1, 1000})
        QTest::newRow(qPrintable(QStringLiteral("unknown %1").arg(unknown)))
            << unknown << "Unknown Error (" + QString::number(unknown) + ") occurred.";
}

void TestHyperLink::errorTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(ShellOpen::ShellOpenErrorText(code), text);
    // The control puts its own lead-in and an empty line before the text of the shell-open layer,
    // so both are checked from one table.
    QCOMPARE(CHyperLink::OpenErrorMessage(code), "Unable to open hyperlink:\n\n" + text);
}

void TestHyperLink::runDetachedCodes_data()
{
    // The @ is a mark for the folder, which the test creates later for each row; the table is
    // built before that folder exists.
    QTest::addColumn<QString>("program");   // relative to a fresh temp dir, or a bare name
    QTest::addColumn<int>("code");

    // A missing folder and a missing file in an existing folder have different codes, so the
    // parent folder has to be looked at as well as the file.
    QTest::newRow("missing folder") << "@/no-such-dir/browser" << int(ShellOpen::ErrorPathNotFound);
    QTest::newRow("missing file") << "@/browser-missing" << int(ShellOpen::ErrorFileNotFound);
    // A bare name is looked up on PATH. There is no folder to blame when that fails, so the result
    // is "file not found".
    QTest::newRow("name not on PATH") << "velmora-no-such-browser-x1" << int(ShellOpen::ErrorFileNotFound);
    // Folders usually carry execute bits, so testing for those alone would not turn this one away.
    QTest::newRow("a folder") << "@/a-folder" << int(ShellOpen::ErrorAccessDenied);
    QTest::newRow("not executable") << "@/plain-file" << int(ShellOpen::ErrorAccessDenied);
    // This file has the execute bit, but its content is neither a script with a #! line nor a
    // known binary format, so the failure shows only when the system tries to start it.
    QTest::newRow("executable but no program") << "@/garbage" << int(ShellOpen::ErrorBadFormat);
    QTest::newRow("empty program") << "" << int(ShellOpen::ErrorAssociationIncomplete);
    QTest::newRow("runs") << "@/ok" << int(ShellOpen::Opened);
}

void TestHyperLink::runDetachedCodes()
{
    QFETCH(QString, program);
    QFETCH(int, code);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("a-folder")));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("plain-file")), "#!/bin/sh\nexit 0\n", false));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("garbage")), QByteArray("\x7f\x01\x02 not a program\n"), true));
    // The script leaves a file named after itself, which proves that it really ran and was not
    // just reported as started.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("ok")), "#!/bin/sh\ntouch \"$0.ran\"\n", true));
    program.replace(QLatin1Char('@'), dir.path());
    const int result = ShellOpen::RunDetached({program, QStringLiteral("https://h.example/")});
    QCOMPARE(result, code);
    QCOMPARE(ShellOpen::Succeeded(result), code == ShellOpen::Opened);
    // RunDetached returns once the program has started, without waiting for its work, so the
    // marker file has to be polled for.
    if (code == ShellOpen::Opened)
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(program + QStringLiteral(".ran")), 10000);
}

void TestHyperLink::fallbackPassesAddressAsOneArgument_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("leading");   // arguments the command puts before the address

    // The columns give the form of the command and the words expected before the address. The
    // forms cover both ways of placing the address, through a placeholder and by appending it.
    QTest::newRow("BROWSER with placeholder") << "browser %s" << QStringList{"--first"};
    QTest::newRow("BROWSER without placeholder") << "browser" << QStringList{"--first", "second word"};
    QTest::newRow("desktop entry") << "desktop" << QStringList{"--new-window"};
    QTest::newRow("desktop entry in a subfolder") << "desktop subfolder" << QStringList{"-a", "b c"};
}

void TestHyperLink::fallbackPassesAddressAsOneArgument()
{
    QFETCH(QString, how);
    QFETCH(QStringList, leading);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The guard is declared after the folder and so is destroyed first: the environment is
    // restored before the folder it points into is removed.
    EnvGuard env;
    isolateDesktop(env, root.path());
    const QString recorder = writeRecorder(root.path());
    QVERIFY(!recorder.isEmpty());

    // Works for words without a single quote, as one inside the word would end the quoting early.
    auto quoteForShell = [](const QString& word) { return "'" + word + "'"; };
    // The reverse of the two layers that SplitExecLine removes: a backslash becomes four and a
    // quote becomes \\". Backslashes have to be replaced first, or those added for the quotes
    // would be multiplied too.
    auto quoteForDesktop = [](QString word) {
        word.replace(QLatin1String("\\"), QLatin1String("\\\\\\\\"));
        word.replace(QLatin1String("\""), QLatin1String("\\\\\""));
        return "\"" + word + "\"";
    };
    if (how.startsWith(QLatin1String("browser"))) {
        QString command = quoteForShell(recorder);
        for (const QString& word : leading)
            command += " " + quoteForShell(word);
        if (how.endsWith(QLatin1String("%s")))
            command += " %s";
        // The colon separates alternatives in $BROWSER. The second entry is there to show that the
        // first one is taken.
        env.set("BROWSER", command + ":/usr/bin/never-reached");
    } else {
        QString exec = quoteForDesktop(recorder);
        for (const QString& word : leading)
            exec += " " + quoteForDesktop(word);
        // The word after %u must not reach the program; if it did, the comparison of the recorded
        // arguments below would fail.
        exec += " %u --cut-off";
        const bool subfolder = how.endsWith(QLatin1String("subfolder"));
        // In the subfolder case the id holds a dash where the path holds a slash, so the lookup
        // has to try folders as well as plain file names.
        QVERIFY(registerHtmlHandler(root.path(), subfolder ? "vendor-rec.desktop" : "rec.desktop",
                                    subfolder ? "vendor/rec.desktop" : "rec.desktop",
                                    "Exec=" + exec.toUtf8() + "\n"));
    }

    // Every way a shell would read this address as commands; if any of it
    // ran, one of the marker files would appear.
    const QString mark = root.path() + QStringLiteral("/injected");
    // $HOME and the backslash at the end leave no marker file when they are misread. For them the
    // exact comparison with the recorded argument is the check.
    const QString address = "https://h.example/a;touch " + mark + "1;$(touch " + mark + "2)`touch " + mark
        + "3`'\"&& touch " + mark + "4 | touch " + mark + "5 > " + mark + "6\n touch " + mark + "7 $HOME \\";

    // The desktop refuses, which forces OpenAddress to start the registered command.
    DesktopStub desktop(false);
    const int result = ShellOpen::OpenAddress(address);
    QCOMPARE(result, int(ShellOpen::Opened));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordedArgsPath(recorder)), 10000);
    // The leading words must arrive unchanged too, "second word" as one argument with its blank.
    // The address, line break included, must be exactly one argument after them.
    QCOMPARE(readRecordedArgs(recorder), leading + QStringList{address});
    // By now the recorder has written its file, so the command has run and a marker file would
    // have had its chance to appear.
    for (int i = 1; i <= 7; ++i)
        QVERIFY2(!QFile::exists(mark + QString::number(i)), qPrintable("a shell ran part of the address: " + mark + QString::number(i)));
}

void TestHyperLink::desktopHandlerComesFirst()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    EnvGuard env;
    isolateDesktop(env, root.path());
    const QString recorder = writeRecorder(root.path());
    QVERIFY(!recorder.isEmpty());
    env.set("BROWSER", recorder);

    const QString address = QStringLiteral("https://www.mabrel.example/velmora");
    DesktopStub desktop(true);
    QCOMPARE(ShellOpen::OpenAddress(address), int(ShellOpen::Opened));
    // Comparing the whole list also shows that the desktop was asked exactly once.
    QCOMPARE(desktop.urls, QList<QUrl>{QUrl(address)});
    // Give a wrongly started fallback the time to show itself.
    QTest::qWait(300);
    QVERIFY2(!QFile::exists(recordedArgsPath(recorder)), "the fallback ran although the desktop opened the address");
}

// The steps share one folder and one environment and build on each other: files written earlier
// stay in place, and each new one must win over what was found before. Changing the order of the
// steps changes what they prove.
void TestHyperLink::handlerLookupOrder()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    EnvGuard env;
    isolateDesktop(env, root.path());

    // Nothing registered at all.
    QVERIFY(ShellOpen::FindHtmlHandlerCommand().words.isEmpty());

    // $BROWSER alone: its first entry.
    env.set("BROWSER", QStringLiteral("'/opt/b 1/run' --x:/usr/bin/second"));
    // The entry ends at the colon and is then split like a command line, so the quoted path keeps
    // its blank and --x becomes a second word.
    ShellOpen::HandlerCommand found = ShellOpen::FindHtmlHandlerCommand();
    QCOMPARE(found.words, (QStringList{"/opt/b 1/run", "--x"}));
    // The placeholder set travels with the words, so BuildHandlerArguments knows which kind of
    // command it has.
    QCOMPARE(found.placeholders, QStringList{"%s"});

    // A hidden default is passed over for the next one listed.
    QVERIFY(writeFile(root.path() + "/share/applications/hidden.desktop",
                      "[Desktop Entry]\nExec=/usr/bin/hidden %u\nHidden=true\n", false));
    // The Exec line in the other group comes first, so a reader that took the first Exec in the
    // file would return the wrong program.
    QVERIFY(writeFile(root.path() + "/share/applications/shown.desktop",
                      "[Other Group]\nExec=/usr/bin/wrong-group\n[Desktop Entry]\nName=Shown\nExec=/usr/bin/shown --a %U\n",
                      false));
    // The first id has no file and the second is hidden, so both must be skipped without ending
    // the search. The line for text/plain checks that the type is matched as well.
    QVERIFY(writeFile(root.path() + "/etc-xdg/mimeapps.list",
                      "[Default Applications]\ntext/plain=plain.desktop\ntext/html=missing.desktop;hidden.desktop;shown.desktop;\n",
                      false));
    // BROWSER is still set from the step above, so this also shows that a registered desktop entry
    // goes before it.
    found = ShellOpen::FindHtmlHandlerCommand();
    QCOMPARE(found.words, (QStringList{"/usr/bin/shown", "--a", "%U"}));
    QVERIFY(found.placeholders.contains("%U"));
    // The source is the full path of the entry that supplied the command.
    QCOMPARE(found.source, root.path() + "/share/applications/shown.desktop");

    // The user's own list wins over the system's, and the user's data folder
    // over the system's for the same id.
    QVERIFY(writeFile(root.path() + "/data/applications/shown.desktop",
                      "[Desktop Entry]\nExec=/usr/bin/users-copy %u\n", false));
    // The system's list still names shown.desktop, but the same id is now also in the user's data
    // folder, and that file supplies the command.
    found = ShellOpen::FindHtmlHandlerCommand();
    QCOMPARE(found.words.first(), QStringLiteral("/usr/bin/users-copy"));
    // This writes the user's own mimeapps.list, which was absent until now and is asked before the
    // one under etc-xdg.
    QVERIFY(registerHtmlHandler(root.path(), "mine.desktop", "mine.desktop", "Exec=/usr/bin/mine %u\n"));
    found = ShellOpen::FindHtmlHandlerCommand();
    QCOMPARE(found.words.first(), QStringLiteral("/usr/bin/mine"));
}

void TestHyperLink::addressesThatNeverReachAProgram_data()
{
    // The last column tells whether the desktop's opener may see the address. It is false in these
    // rows: such addresses are turned away before either way of opening them is tried.
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("desktopAsked");

    QTest::newRow("empty") << "" << int(ShellOpen::ErrorFileNotFound) << false;
    QTest::newRow("blank") << "   " << int(ShellOpen::ErrorFileNotFound) << false;
    // Program arguments end at a NUL, so a program would receive a shortened address. The NUL is
    // joined in as a QChar because a plain C string would end there as well.
    QTest::newRow("holds a NUL") << QStringLiteral("https://h.example/") + QChar(0) + QStringLiteral("; touch x") << int(ShellOpen::ErrorFileNotFound) << false;
    // A program would read a leading dash as an option and not as an address. This is reported as
    // "no application associated", while empty addresses and those with a NUL count as "file not
    // found".
    QTest::newRow("looks like an option") << "--remote-debugging-port=9222" << int(ShellOpen::ErrorNoAssociation) << false;
    QTest::newRow("short option") << "-P evil" << int(ShellOpen::ErrorNoAssociation) << false;
}

void TestHyperLink::addressesThatNeverReachAProgram()
{
    QFETCH(QString, address);
    QFETCH(int, code);
    QFETCH(bool, desktopAsked);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    EnvGuard env;
    isolateDesktop(env, root.path());
    const QString recorder = writeRecorder(root.path());
    QVERIFY(!recorder.isEmpty());
    env.set("BROWSER", recorder);

    DesktopStub desktop(false);
    QCOMPARE(ShellOpen::OpenAddress(address), code);
    QCOMPARE(!desktop.urls.isEmpty(), desktopAsked);
    QTest::qWait(200);
    QVERIFY(!QFile::exists(recordedArgsPath(recorder)));
}

// ---------------------------------------------------------------------------
// The link control

void TestHyperLink::attachTakesTextAndUrlFromEachOther_data()
{
    // The first two columns are what the link is given, the last two what it shows and opens after
    // attaching. Whichever is missing is taken from the other.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("shownText");
    QTest::addColumn<QString>("url");

    QTest::newRow("text becomes url") << "https://a.example/" << "" << "https://a.example/" << "https://a.example/";
    QTest::newRow("url becomes text") << "" << "https://b.example/" << "https://b.example/" << "https://b.example/";
    QTest::newRow("both given") << "Product page" << "https://c.example/" << "Product page" << "https://c.example/";
    // With nothing to copy both stay empty, but the link still attaches and gets its hand cursor.
    QTest::newRow("neither") << "" << "" << "" << "";
}

void TestHyperLink::attachTakesTextAndUrlFromEachOther()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(QString, shownText);
    QFETCH(QString, url);

    QWidget parent;
    CHyperLink link(text, &parent);
    // Before attaching, SetUrl just stores the address; the text is filled in by
    // PreSubclassWindow.
    link.SetUrl(address);
    QVERIFY(!link.IsAttached());
    QCOMPARE(link.text(), text);   // nothing happens before attaching
    link.PreSubclassWindow();
    QVERIFY(link.IsAttached());
    QCOMPARE(link.text(), shownText);
    QCOMPARE(link.Url(), url);
    QCOMPARE(link.toolTip(), url);
    QVERIFY(link.HasHandCursor());
    QCOMPARE(link.cursor().shape(), Qt::PointingHandCursor);
}

// Takes one link through a life in order: plain, hovered, left, clicked, hovered again and left
// again. Text colour, underline, hover flag and visited flag are checked together after each
// change, in the stored state and in the drawn pixels.
void TestHyperLink::coloursFollowHoverAndVisits()
{
    QCOMPARE(CHyperLink(nullptr).LinkColor(), kBlue);
    LinkFixture f(QStringLiteral("MMWW"), QStringLiteral("https://www.mabrel.example/velmora"));
    // The window has to be on screen before cursor positions relative to the link mean anything.
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    DesktopStub desktop(true);
    MessageRecorder messages;

    struct Expect { const char* step; QColor colour; bool underlined; bool hovering; bool visited; };
    // QVERIFY2 returns from this lambda and not from the test function, which is why the steps go
    // through CHECK_STEP and not through direct calls.
    auto check = [&](const Expect& e) {
        const QString step = QString::fromLatin1(e.step);
        QVERIFY2(f.link->TextColor() == e.colour, qPrintable(step));
        QVERIFY2(f.link->font().underline() == e.underlined, qPrintable(step));
        QVERIFY2(f.link->IsHovering() == e.hovering, qPrintable(step));
        QVERIFY2(f.link->IsVisited() == e.visited, qPrintable(step));
        // What is drawn, not only what is stored: the text shows in the
        // state's colour and in none of the other two.
        const QImage image = f.render();
        // More than 20 exact pixels show that real strokes were drawn. For the other two colours
        // the demand is zero, which works because countPixels ignores blended edges.
        QVERIFY2(countPixels(image, e.colour) > 20, qPrintable(step + " not drawn in its colour"));
        for (const QColor& other : {kBlue, kPurple, kRed})
            if (other != e.colour)
                QVERIFY2(countPixels(image, other) == 0, qPrintable(step + " drawn in a wrong colour"));
    };
    // A failed step ends the test; the later steps build on it.
#define CHECK_STEP(...) do { check(__VA_ARGS__); if (QTest::currentTestFailed()) return; } while (false)

    // The braces hold commas that the preprocessor sees as argument separators, so the macro takes
    // a variable argument list and passes it on whole.
    CHECK_STEP({"before hover", kBlue, false, false, false});

    sendMouseMove(f.link, f.inside());
    CHECK_STEP({"hovering", kRed, true, true, false});
    // The timer runs while the pointer is over the link, and its stopping is checked after the
    // pointer has left.
    QVERIFY(f.link->IsHoverTimerActive());

    // Still inside: the timer keeps the hover.
    QTest::qWait(3 * CHyperLink::HoverTimerPeriodMs);
    CHECK_STEP({"hovering after ticks", kRed, true, true, false});

    // Leaving is seen by the timer within about one period.
    QElapsedTimer clock;
    clock.start();
    // The test moves the cursor here without sending the link an event, so the end of the hover
    // has to be found by looking at the cursor position.
    QCursor::setPos(f.link->mapToGlobal(f.outside()));
    QTRY_VERIFY_WITH_TIMEOUT(!f.link->IsHovering(), 1000);
    // The limit lies below the 1000 ms of the wait above, so a hover that ends late fails here
    // even if the wait succeeded.
    QVERIFY2(clock.elapsed() < 800, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!f.link->IsHoverTimerActive());
    CHECK_STEP({"after leaving", kBlue, false, false, false});

    // A successful click repaints in purple at once, still underlined.
    sendMouseMove(f.link, f.inside());
    QTest::mouseClick(f.link, Qt::LeftButton, Qt::NoModifier, f.inside());
    QCOMPARE(desktop.urls, QList<QUrl>{QUrl("https://www.mabrel.example/velmora")});
    QVERIFY(messages.shown.empty());
    // The click switches the hover off although the pointer is still over the link, so purple
    // shows instead of red. The underline stays until the pointer leaves after a new hover.
    CHECK_STEP({"after a successful click", kPurple, true, false, true});

    // The next move over it turns it red again; leaving shows purple plain.
    sendMouseMove(f.link, f.inside());
    // Hovering goes before visited: the colour is red although the visited flag stays set.
    CHECK_STEP({"hovering a visited link", kRed, true, true, true});
    QCursor::setPos(f.link->mapToGlobal(f.outside()));
    QTRY_VERIFY_WITH_TIMEOUT(!f.link->IsHovering(), 1000);
    CHECK_STEP({"left a visited link", kPurple, false, false, true});

    // Other mouse buttons do not open.
    QTest::mouseClick(f.link, Qt::RightButton, Qt::NoModifier, f.inside());
    // The count is still 1 from the left click above.
    QCOMPARE(desktop.urls.size(), 1);
#undef CHECK_STEP
}

void TestHyperLink::failedOpenShowsErrorAndClearsVisited()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    EnvGuard env;
    isolateDesktop(env, root.path());   // no fallback program either

    LinkFixture f(QStringLiteral("MMWW"), QStringLiteral("https://www.mabrel.example/velmora"));
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    DesktopStub desktop(true);
    MessageRecorder messages;
    // Clicked carries the result code of the open. takeFirst removes each entry as it is read, so
    // the next check sees the signal of its own click.
    QSignalSpy clicked(f.link, &CHyperLink::Clicked);

    QTest::mouseClick(f.link, Qt::LeftButton, Qt::NoModifier, f.inside());
    // The first open succeeds on purpose; without it the later check that the visited flag is
    // cleared would hold from the start.
    QVERIFY(f.link->IsVisited());
    QCOMPARE(clicked.takeFirst().at(0).toInt(), int(ShellOpen::Opened));

    // A failed open clears the earlier success and reports the failure.
    desktop.setSucceeds(false);
    QTest::mouseClick(f.link, Qt::LeftButton, Qt::NoModifier, f.inside());
    // The desktop refuses and isolateDesktop left no handler to find, so the result is "no
    // application associated".
    QCOMPARE(clicked.takeFirst().at(0).toInt(), int(ShellOpen::ErrorNoAssociation));
    QVERIFY(!f.link->IsVisited());
    QCOMPARE(f.link->TextColor(), kBlue);
    QVERIFY(countPixels(f.render(), kBlue) > 20);
    QCOMPARE(messages.shown.size(), size_t(1));
    QCOMPARE(messages.shown[0].caption, QStringLiteral("Velmora"));
    QCOMPARE(messages.shown[0].icon, QMessageBox::Warning);
    QCOMPARE(messages.shown[0].text, QStringLiteral("Unable to open hyperlink:\n\n"
                                                    "There is no application associated\nwith the given filename extension."));

    // A fallback that cannot be run gives its own code.
    env.set("BROWSER", root.path() + QStringLiteral("/no-such-dir/browser"));
    QTest::mouseClick(f.link, Qt::LeftButton, Qt::NoModifier, f.inside());
    // The code comes from trying to start the program: its folder does not exist, which gives the
    // same result as the "missing folder" row of runDetachedCodes.
    QCOMPARE(clicked.takeFirst().at(0).toInt(), int(ShellOpen::ErrorPathNotFound));
    QCOMPARE(messages.shown.size(), size_t(2));
    QCOMPARE(messages.shown[1].text, QStringLiteral("Unable to open hyperlink:\n\nThe specified path was not found."));
    QVERIFY(!f.link->IsVisited());
}

void TestHyperLink::defaultErrorBoxIsAWarning()
{
    LinkFixture f(QStringLiteral("MMWW"), QStringLiteral("https://www.mabrel.example/velmora"));
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    // An empty hook brings back the real message box, which is what this test is about. The
    // previous hook is kept for restoring.
    const CHyperLink::MessageHook previous = CHyperLink::SetMessageHook({});
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool closed = false;
    // The box is modal; look at it from inside its own event loop, then close it.
    QTimer::singleShot(50, &f.window, [&] {
        // If another widget or none is modal, the cast gives null and `closed` stays false, which
        // fails the test after the call returns.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            box->accept();
            closed = true;
        }
    });
    // A second chance to leave the modal loop: should the first timer have missed the box, this
    // one closes whatever is modal, so the test fails instead of hanging.
    QTimer::singleShot(5000, &f.window, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    // Blocks until one of the timers closes the box. Code 26 is used because its text ends in a
    // blank, which must survive on the way to the box.
    f.link->ShowOpenError(26);
    // The hook is restored before the checks because a failing check returns from the function at
    // once.
    CHyperLink::SetMessageHook(previous);
    QVERIFY(closed);
    QCOMPARE(caption, QStringLiteral("Velmora"));
    QCOMPARE(text, QStringLiteral("Unable to open hyperlink:\n\nA sharing violation occurred. "));
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void TestHyperLink::fitToText_data()
{
    QTest::addColumn<int>("alignment");
    QTest::addColumn<int>("startWidth");
    QTest::addColumn<int>("startHeight");
    QTest::addColumn<int>("frameWidth");

    const struct { const char* name; int align; } aligns[] = {
        {"left", int(Qt::AlignLeft | Qt::AlignTop)},
        {"right", int(Qt::AlignRight | Qt::AlignTop)},
        {"centred", int(Qt::AlignHCenter | Qt::AlignTop)},
        {"left, centred vertically", int(Qt::AlignLeft | Qt::AlignVCenter)},
        {"centred both ways", int(Qt::AlignCenter)},
    };
    // The sizes make the link shrink and grow. Odd and even starting values are both there because
    // centring has to halve the difference.
    const struct { const char* name; int width; int height; } sizes[] = {
        {"wider", 301, 57}, {"narrower", 9, 3}, {"wider, even", 300, 40},
    };
    // Five alignments, three sizes and two frame widths give 30 rows.
    for (const auto& a : aligns)
        for (const auto& s : sizes)
            for (int frame : {0, 3})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2, frame %3").arg(a.name, s.name).arg(frame)))
                    << a.align << s.width << s.height << frame;
}

void TestHyperLink::fitToText()
{
    QFETCH(int, alignment);
    QFETCH(int, startWidth);
    QFETCH(int, startHeight);
    QFETCH(int, frameWidth);

    QWidget parent;
    parent.resize(800, 300);
    CHyperLink link(QStringLiteral("support@mabrel.example"), &parent);
    link.setAlignment(Qt::Alignment(alignment));
    if (frameWidth > 0) {
        link.setFrameStyle(QFrame::Box | QFrame::Plain);
        link.setLineWidth(frameWidth);
    }
    const QRect before(100, 50, startWidth, startHeight);
    link.setGeometry(before);
    // Attaching does the fitting, so alignment, frame and starting rectangle must be set before
    // this call.
    link.PreSubclassWindow();
    const QRect after = link.geometry();

    // The size the text needs, with the frame around it.
    QFont underlined = link.font();
    // The text is measured as it looks under the pointer, since the underline that appears on
    // hover must fit without a new size.
    underlined.setUnderline(true);
    const QFontMetrics metrics(underlined);
    // The frame lies on both sides: a width of 3 adds 6 pixels.
    const int wantWidth = metrics.horizontalAdvance(link.text()) + 2 * frameWidth;
    // Tall enough for the underline too, wherever the face puts it.
    const int lineHeight = qMax(metrics.height(), metrics.ascent() + metrics.underlinePos() + metrics.lineWidth());
    const int wantHeight = lineHeight + 2 * frameWidth;

    const Qt::Alignment align(alignment);
    if (align & Qt::AlignHCenter) {
        // Halves are cut toward zero, so the width may be one off the text.
        QVERIFY2(qAbs(after.width() - wantWidth) <= 1, qPrintable(QString::number(after.width())));
        // Centres are compared at double scale to stay in whole numbers: a start at 100 with a
        // width of 301 gives 2 * 100 + 301 = 501, and the fitted link may differ from that by 1.
        QVERIFY(qAbs((2 * after.left() + after.width()) - (2 * before.left() + before.width())) <= 1);
    } else if (align & Qt::AlignRight) {
        QCOMPARE(after.width(), wantWidth);
        // The right edge stays in place and the left one moves: with a start at 100 and a width of
        // 301 the sum must remain 401.
        QCOMPARE(after.left() + after.width(), before.left() + before.width());
    } else {
        QCOMPARE(after.width(), wantWidth);
        QCOMPARE(after.left(), before.left());
    }
    // The vertical rule is separate from the horizontal one, so the case that is centred both ways
    // passes through both centred branches.
    if (align & Qt::AlignVCenter) {
        QVERIFY(qAbs(after.height() - wantHeight) <= 1);
        QVERIFY(qAbs((2 * after.top() + after.height()) - (2 * before.top() + before.height())) <= 1);
    } else {
        QCOMPARE(after.height(), wantHeight);
        // With top alignment the upper edge is the fixed one and the height follows the text
        // exactly.
        QCOMPARE(after.top(), before.top());
    }
}

void TestHyperLink::setUrlKeepsTextAndUpdatesTip()
{
    QWidget parent;
    CHyperLink link(QStringLiteral("A"), &parent);
    link.setGeometry(10, 10, 200, 40);
    link.PreSubclassWindow();
    const QRect fitted = link.geometry();
    QVERIFY(fitted.width() < 200);   // fitted to the short text

    // The size is changed by hand so that a new fit can be seen. Without this the last check would
    // pass even if SetUrl left the geometry alone.
    link.resize(200, 40);
    link.SetUrl(QStringLiteral("https://www.mabrel.example/other"));
    // The text is filled from the address just when it is empty at attaching; a later change of
    // address does not replace it.
    QCOMPARE(link.text(), QStringLiteral("A"));
    QCOMPARE(link.Url(), QStringLiteral("https://www.mabrel.example/other"));
    QCOMPARE(link.toolTip(), QStringLiteral("https://www.mabrel.example/other"));
    QCOMPARE(link.geometry(), fitted);   // and fitted again
}

// ---------------------------------------------------------------------------
// The About box

void TestHyperLink::aboutBoxControls()
{
    // Stored addresses would replace the defaults that are checked below, so the settings are
    // emptied before the dialog is built.
    QSettings(QStringLiteral("Mabrel"), QStringLiteral("Velmora")).clear();
    CAboutDlg dlg;
    QVERIFY(dlg.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(dlg.windowTitle().isEmpty());
    QCOMPARE(dlg.OkButton()->text(), QStringLiteral("確定"));
    QVERIFY(dlg.OkButton()->isDefault());
    QCOMPARE(dlg.VersionLabel()->text(), QStringLiteral("Velmora Version 1.0.0.2"));

    // The mail link shows the bare address but opens it with mailto: in front, so text and address
    // are listed separately.
    struct Link { CHyperLink* link; const char* text; const char* url; };
    for (const Link& l : {Link{dlg.MailLink(), "support@mabrel.example", "mailto:support@mabrel.example"},
                          Link{dlg.ProductLink(), "https://www.mabrel.example/velmora", "https://www.mabrel.example/velmora"}}) {
        // The dialog attaches its links while it is being built; it has not been shown at this
        // point.
        QVERIFY(l.link->IsAttached());
        QCOMPARE(l.link->text(), QString::fromLatin1(l.text));
        QCOMPARE(l.link->Url(), QString::fromLatin1(l.url));
        QCOMPARE(l.link->toolTip(), QString::fromLatin1(l.url));
        QCOMPARE(l.link->TextColor(), kBlue);
        QVERIFY(!l.link->font().underline());
    }
}

void TestHyperLink::aboutBoxAddressesFromSettings()
{
    QSettings settings(QStringLiteral("Mabrel"), QStringLiteral("Velmora"));
    settings.setValue(QStringLiteral("About/ProductPage"), QStringLiteral("https://shop.example.org/v"));
    settings.setValue(QStringLiteral("About/SupportMail"), QStringLiteral("help@example.org"));
    // Writes the values out before the dialog reads them through its own access to the settings.
    settings.sync();
    {
        // The dialog lives in its own block, so it is gone before the settings change again.
        CAboutDlg dlg;
        QCOMPARE(dlg.ProductLink()->text(), QStringLiteral("https://shop.example.org/v"));
        QCOMPARE(dlg.ProductLink()->Url(), QStringLiteral("https://shop.example.org/v"));
        QCOMPARE(dlg.MailLink()->text(), QStringLiteral("help@example.org"));
        QCOMPARE(dlg.MailLink()->Url(), QStringLiteral("mailto:help@example.org"));
    }
    // A blank setting falls back to the default.
    settings.setValue(QStringLiteral("About/SupportMail"), QStringLiteral("  "));
    settings.sync();
    // The two blanks count as no value. The addresses can be asked for without creating a dialog.
    QCOMPARE(CAboutDlg::SupportMailAddress(), QStringLiteral("support@mabrel.example"));
    // Clearing also checks the default for a missing value, and keeps the example.org addresses
    // away from the tests that follow.
    settings.clear();
    settings.sync();
    QCOMPARE(CAboutDlg::ProductPageAddress(), QStringLiteral("https://www.mabrel.example/velmora"));
}

void TestHyperLink::aboutBoxLayoutInDialogUnits()
{
    CAboutDlg dlg;
    // Base units measured here the way dialogs measure them.
    const QFontMetrics metrics(dlg.font());
    // The widths of 52 letters divided by 26 give twice the average width; adding 1 and halving
    // rounds it. The division is on whole numbers: a sum of 338 gives 13, and (13 + 1) / 2 = 7.
    const double unitX = ((metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26) + 1) / 2;
    const double unitY = metrics.height();
    // Guards against a font without usable metrics, for which the sizes below would agree while
    // meaning nothing.
    QVERIFY(unitX >= 3 && unitY >= 8);
    // Converts dialog units, a quarter of the base width across and an eighth of the base height
    // down, rounding to the nearest pixel. With a base width of 7, 50 units are 87.5 and become
    // 88, and 235 units are 411.25 and become 411.
    auto px = [](int du, double unit, int divisor) { return int(std::floor(du * unit / divisor + 0.5)); };

    // The client area is inside a one-pixel border.
    QCOMPARE(dlg.width(), px(235, unitX, 4) + 2);
    QCOMPARE(dlg.height(), px(110, unitY, 8) + 2);
    // Positions are shifted by 1 because they count from the client area inside the border; widths
    // and heights are not shifted.
    QCOMPARE(dlg.OkButton()->geometry(),
             QRect(1 + px(178, unitX, 4), 1 + px(87, unitY, 8), px(50, unitX, 4), px(16, unitY, 8)));
    QCOMPARE(dlg.VersionLabel()->geometry(),
             QRect(1 + px(47, unitX, 4), 1 + px(7, unitY, 8), px(119, unitX, 4), px(8, unitY, 8)));
    // The links are fitted to their texts from their left and top edges.
    for (CHyperLink* link : {dlg.ProductLink(), dlg.MailLink()})
        QCOMPARE(link->x(), dlg.VersionLabel()->x());
    QCOMPARE(dlg.ProductLink()->y(), 1 + px(58, unitY, 8));
    QCOMPARE(dlg.MailLink()->y(), 1 + px(70, unitY, 8));
    // The rectangle is reduced by the border on each side, so a control that touches the border
    // line fails too.
    for (QWidget* child : {static_cast<QWidget*>(dlg.OkButton()), static_cast<QWidget*>(dlg.VersionLabel()),
                           static_cast<QWidget*>(dlg.ProductLink()), static_cast<QWidget*>(dlg.MailLink())})
        QVERIFY2(dlg.rect().adjusted(1, 1, -1, -1).contains(child->geometry()), qPrintable(child->objectName()));
}

void TestHyperLink::aboutBoxFontHasTheChineseGlyphs()
{
    const QStringList installed = QFontDatabase::families();
    // Which face is installed depends on the machine, so the test is skipped and not failed when
    // none of the three names is present.
    if (!installed.contains(QStringLiteral("新細明體")) && !installed.contains(QStringLiteral("PMingLiU"))
        && !installed.contains(QStringLiteral("AR PL UMing TW")))
        QSKIP("No Traditional Chinese Ming face installed (Debian: fonts-arphic-uming)");
    CAboutDlg dlg;
    // QFont holds what was asked for, while QFontInfo tells which face is really used, so a silent
    // substitution is noticed.
    const QFontInfo info(dlg.OkButton()->font());
    QVERIFY2(QStringList({"新細明體", "PMingLiU", "AR PL UMing TW"}).contains(info.family()), qPrintable(info.family()));
    QCOMPARE(dlg.font().pointSize(), 9);
    QCOMPARE(dlg.font().weight(), QFont::Normal);
    const QFontMetrics metrics(dlg.OkButton()->font());
    // These are the two characters of the OK button's text. They must come from the face itself
    // and not from a fallback font.
    for (char32_t c : {U'確', U'定'})
        QVERIFY(metrics.inFontUcs4(c));
}

void TestHyperLink::aboutBoxCloses_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("result");
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(QDialog::Rejected);
    QTest::newRow("Enter on the default button") << int(Qt::Key_Return) << int(QDialog::Accepted);
    // The key -1 stands for a mouse click on the OK button.
    QTest::newRow("OK clicked") << -1 << int(QDialog::Accepted);
}

void TestHyperLink::aboutBoxCloses()
{
    QFETCH(int, key);
    QFETCH(int, result);
    CAboutDlg dlg;
    // A value that no row expects, so a missing finished signal cannot pass as a result.
    int finished = -100;
    connect(&dlg, &QDialog::finished, this, [&finished](int r) { finished = r; });
    // The timer fires once exec() below has started its event loop, so the input reaches a dialog
    // that is already open.
    QTimer::singleShot(0, &dlg, [&dlg, key] {
        if (key < 0)
            QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
        else
            QTest::keyClick(&dlg, Qt::Key(key));
    });
    // A watchdog so that a box that does not close fails the test instead of hanging it.
    QTimer::singleShot(5000, &dlg, [&dlg] { dlg.done(-7); });
    // If the watchdog had to end the box, the result is -7, which matches neither Accepted nor
    // Rejected.
    const int got = dlg.exec();
    QCOMPARE(got, result);
    QCOMPARE(finished, result);
    QVERIFY(!dlg.isVisible());
}

void TestHyperLink::aboutBoxLinksOpenTheirAddresses_data()
{
    QTest::addColumn<bool>("mail");
    QTest::addColumn<QString>("url");
    QTest::newRow("mail") << true << "mailto:support@mabrel.example";
    QTest::newRow("product page") << false << "https://www.mabrel.example/velmora";
}

void TestHyperLink::aboutBoxLinksOpenTheirAddresses()
{
    QFETCH(bool, mail);
    QFETCH(QString, url);
    QSettings(QStringLiteral("Mabrel"), QStringLiteral("Velmora")).clear();
    CAboutDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // Installed before the click, so the test starts no real browser or mail program.
    DesktopStub desktop(true);
    MessageRecorder messages;
    CHyperLink* link = mail ? dlg.MailLink() : dlg.ProductLink();
    CHyperLink* other = mail ? dlg.ProductLink() : dlg.MailLink();
    QTest::mouseClick(link, Qt::LeftButton, Qt::NoModifier, link->rect().center());
    QCOMPARE(desktop.urls, QList<QUrl>{QUrl(url)});
    QVERIFY(messages.shown.empty());
    QVERIFY(link->IsVisited());
    // The visited state belongs to the single link; opening one must not colour the other.
    QVERIFY(!other->IsVisited());
    QVERIFY(dlg.isVisible());   // a link click does not close the box
}

void TestHyperLink::aboutBoxRenders()
{
    QSettings(QStringLiteral("Mabrel"), QStringLiteral("Velmora")).clear();
    CAboutDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    const QImage image = dlg.grab().toImage();
    // A picture for a person to look at, when asked for.
    const QString out = qEnvironmentVariable("VELMORA_ABOUT_PNG");
    if (!out.isEmpty())
        QVERIFY(image.save(out));
    // The image is in device pixels, so the logical size is scaled by the ratio before comparing.
    QCOMPARE(image.size(), dlg.size() * image.devicePixelRatio());
    const QRgb border = dlg.palette().color(QPalette::WindowText).rgb();
    // Sampled in the middle of the third row, just inside the border. It must differ from the
    // border colour, or the border check below would pass on a dialog without a border.
    const QRgb face = image.pixel(image.width() / 2, 2);
    QVERIFY(face != border);
    // The four corners and the middles of the top and left edges stand for the whole border line.
    for (const QPoint& p : {QPoint(0, 0), QPoint(image.width() - 1, 0), QPoint(0, image.height() - 1),
                            QPoint(image.width() - 1, image.height() - 1), QPoint(image.width() / 2, 0),
                            QPoint(0, image.height() / 2)})
        QVERIFY2((image.pixel(p) | 0xFF000000u) == (border | 0xFF000000u), qPrintable(QStringLiteral("border at %1,%2").arg(p.x()).arg(p.y())));
    // Each text shows: the links in the link colour, the version text in ink.
    for (CHyperLink* link : {dlg.MailLink(), dlg.ProductLink()})
        QVERIFY(countBluish(image.copy(link->geometry())) > 20);
    // The version label must hold no link blue, which also shows that the count above does not
    // come from the background.
    QCOMPARE(countBluish(image.copy(dlg.VersionLabel()->geometry())), 0);
    const QImage version = image.copy(dlg.VersionLabel()->geometry());
    // Counts dark pixels, with a grey value below 100 out of 255, as proof that the version text
    // is really drawn.
    int ink = 0;
    for (int y = 0; y < version.height(); ++y)
        for (int x = 0; x < version.width(); ++x)
            ink += qGray(version.pixel(x, y)) < 100;
    QVERIFY(ink > 10);

}

void TestHyperLink::aboutBoxLinkShowsItsUnderline()
{
    QSettings(QStringLiteral("Mabrel"), QStringLiteral("Velmora")).clear();
    CAboutDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    CHyperLink* link = dlg.ProductLink();

    // The longest run of reddish pixels in any row: the underline spans
    // nearly the whole text, strokes of letters do not.
    auto longestRedRun = [link] {
        const QImage image = link->grab().toImage();
        int longest = 0;
        for (int y = 0; y < image.height(); ++y) {
            int run = 0;
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // A pixel extends the run if its red is more than 60 above green and blue; any
                // other pixel starts the count again from 0, so gaps between letters break a run.
                run = (c.red() - qMax(c.green(), c.blue()) > 60) ? run + 1 : 0;
                longest = qMax(longest, run);
            }
        }
        return longest;
    };
    // Without the pointer the link is blue, so there must be no reddish pixel at all; this makes
    // the long run found later a result of the hover.
    QCOMPARE(longestRedRun(), 0);
    sendMouseMove(link, link->rect().center());
    QVERIFY(link->font().underline());
    // The run must cover more than 80 percent of the width, so a link 200 pixels wide needs more
    // than 160 in a row. The product stays in whole numbers because the multiplication comes
    // before the division.
    QVERIFY2(longestRedRun() > link->width() * 8 / 10, qPrintable(QString::number(longestRedRun())));
}

// Supplies main() with an application object and runs the tests. The moc output is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestHyperLink)
#include "tst_hyperlink.moc"
