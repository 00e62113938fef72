// Shell open with the HTML-handler fallback. The fallback builds an argument
// list and starts the program directly: an address is data, and handing a
// joined command line to a shell would let a crafted address run commands.
#include "ShellOpen.h"

#include <utility>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>
#include <QUrl>

namespace ShellOpen
{

namespace
{

// The opener is a function-local static handed out by reference, so SetDesktopOpener replaces the
// very object that openWithDesktop reads.
DesktopOpener& desktopOpener()
{
    static DesktopOpener opener;
    return opener;
}

bool openWithDesktop(const QUrl& url)
{
    // An opener that is set replaces QDesktopServices altogether: its result alone decides whether
    // OpenAddress stops or goes on to the handler fallback.
    const DesktopOpener& opener = desktopOpener();
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

// An XDG base-directory list: the variable's entries, or the default when
// the variable is unset or empty.
QStringList xdgDirs(const char* variable, const QString& fallback)
{
    QString value = qEnvironmentVariable(variable);
    if (value.isEmpty())
        value = fallback;
    QStringList dirs;
    // Empty entries are skipped, so "/a::/b" gives /a and /b; an empty one would turn into
    // "/applications" at the root once a caller appends its suffix. cleanPath drops trailing
    // slashes for the same appending.
    for (const QString& dir : value.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        dirs << QDir::cleanPath(dir);
    return dirs;
}

// A variable that is set counts as the whole path, while the default is taken relative to the home
// directory.
QString xdgHome(const char* variable, const QString& relativeToHome)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty())
        return QDir::cleanPath(value);
    return QDir::homePath() + QLatin1Char('/') + relativeToHome;
}

// The order is the precedence: the user's directory, then the XDG_DATA_DIRS entries from left to
// right. findDesktopFile stops at its first hit, so a user's entry hides a system one with the
// same id.
QStringList applicationDirs()
{
    QStringList dirs;
    dirs << xdgHome("XDG_DATA_HOME", QStringLiteral(".local/share")) + QStringLiteral("/applications");
    for (const QString& dir : xdgDirs("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share")))
        dirs << dir + QStringLiteral("/applications");
    return dirs;
}

// Reads the keys of one group of a desktop-entry style file. Values are kept
// raw; their escapes mean different things for different keys.
QHash<QString, QString> readGroup(const QString& path, const QString& group)
{
    QHash<QString, QString> keys;
    QFile file(path);
    // A file that is missing or unreadable gives the same empty hash as one without the group, so
    // callers can pass paths they have not checked.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    QTextStream in(&file);
    bool inGroup = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // The whole line must match, so the Exec keys of other groups, such as the actions of
            // a desktop entry, are not taken for the main one.
            inGroup = (line == QLatin1Char('[') + group + QLatin1Char(']'));
            continue;
        }
        // Zero or less means an empty key or no equals sign at all. Only the first sign splits the
        // line: "Exec=app --url=%u" keeps "app --url=%u" as its value.
        const int equals = line.indexOf(QLatin1Char('='));
        if (!inGroup || equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        if (!keys.contains(key))   // the first occurrence counts
            keys.insert(key, line.mid(equals + 1).trimmed());
    }
    return keys;
}

// The general string escapes of desktop entries, undone before the Exec
// quoting is read.
QString unescapeValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 >= value.size()) {
            out += c;
            continue;
        }
        // Both characters are consumed here, so two backslashes followed by an s give one
        // backslash and an s, not a backslash and a space.
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += QLatin1Char('\\'); break;
        default: out += c; out += next; break;   // left for the quoting rules
        }
    }
    return out;
}

// Desktop file for a desktop id: the file itself, or one in a subfolder
// named by the id's first dash-separated part ("kde-foo.desktop" may live
// in applications/kde/foo.desktop).
QString findDesktopFile(const QString& id)
{
    // An id is a file name to look up below the application directories, not a path, so one with a
    // slash is refused. Blank list entries arrive here as empty ids.
    if (id.isEmpty() || id.contains(QLatin1Char('/')) || !id.endsWith(QStringLiteral(".desktop")))
        return QString();
    QStringList candidates{id};
    const int dash = id.indexOf(QLatin1Char('-'));
    // A dash in first place would leave the folder name empty. Only the first dash is split:
    // "a-b-c.desktop" is also tried as "a/b-c.desktop".
    if (dash > 0)
        candidates << id.left(dash) + QLatin1Char('/') + id.mid(dash + 1);
    // Directories form the outer loop, so either spelling in an earlier directory wins over both
    // spellings in a later one.
    for (const QString& dir : applicationDirs()) {
        for (const QString& name : candidates) {
            const QString path = dir + QLatin1Char('/') + name;
            if (QFileInfo(path).isFile())
                return path;
        }
    }
    return QString();
}

// The Exec words of a usable desktop entry, or none.
QStringList execWordsOf(const QString& desktopFile)
{
    const QHash<QString, QString> entry = readGroup(desktopFile, QStringLiteral("Desktop Entry"));
    // A hidden entry counts as deleted. The search then moves to the next id; a copy of this one
    // in a later directory is not tried, since findDesktopFile returns a single path.
    if (entry.value(QStringLiteral("Hidden")) == QLatin1String("true"))
        return {};
    return SplitExecLine(entry.value(QStringLiteral("Exec")));
}

// What the desktop says is the default for HTML: xdg-mime knows the
// desktop-specific rules, so it comes first when it is installed.
QStringList defaultHtmlDesktopIds()
{
    QStringList ids;
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (!xdgMime.isEmpty()) {
        QProcess query;
        query.start(xdgMime, {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("text/html")});
        // The caller's thread waits here, hence the limit of three seconds. The exit code means
        // something only after a normal exit, so the status is tested first.
        if (query.waitForFinished(3000) && query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0) {
            const QString id = QString::fromLocal8Bit(query.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0).trimmed();
            if (!id.isEmpty())
                ids << id;
        } else {
            // After a timeout the process is still running; it is killed and given a moment to end
            // before the QProcess object is destroyed.
            query.kill();
            query.waitForFinished(1000);
        }
    }

    // Configuration directories come before the data directories, and the user's own before the
    // system's; the ids keep this order, and FindHtmlHandlerCommand takes the first usable one.
    QStringList lists;
    lists << xdgHome("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/mimeapps.list");
    for (const QString& dir : xdgDirs("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg")))
        lists << dir + QStringLiteral("/mimeapps.list");
    for (const QString& dir : applicationDirs())
        lists << dir + QStringLiteral("/mimeapps.list");
    for (const QString& list : lists) {
        const QString value = readGroup(list, QStringLiteral("Default Applications")).value(QStringLiteral("text/html"));
        // The value is a list in order of preference: "a.desktop;b.desktop;" adds two ids, and the
        // closing semicolon adds none.
        for (const QString& id : value.split(QLatin1Char(';'), Qt::SkipEmptyParts))
            ids << id.trimmed();
    }
    return ids;
}

} // namespace

// The previous opener is returned so that the caller can put it back later; setting an empty one
// brings QDesktopServices back.
DesktopOpener SetDesktopOpener(DesktopOpener opener)
{
    return std::exchange(desktopOpener(), std::move(opener));
}

// Escapes are undone in two passes, first the general ones, then those inside quotes: a quoted
// a\\$b in the file becomes a\$b and then the word a$b. Field codes such as %u stay in the words
// for BuildHandlerArguments.
QStringList SplitExecLine(const QString& exec)
{
    const QString text = unescapeValue(exec);
    QStringList words;
    QString word;
    // Tells an empty quoted word from no word: app "" %u gives three words, the middle one empty,
    // while a run of blanks gives none.
    bool haveWord = false;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            // Inside quotes a backslash escapes only these four characters and is kept before
            // others; outside quotes it is an ordinary character.
            if (c == QLatin1Char('\\') && i + 1 < text.size()
                && QStringLiteral("\"`$\\").contains(text.at(i + 1))) {
                word += text.at(++i);
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
            if (haveWord)
                words << word;
            word.clear();
            haveWord = false;
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            haveWord = true;
        } else {
            word += c;
            haveWord = true;
        }
    }
    // An unclosed quote discards the words already gathered too, so a half-read command is not
    // run.
    if (quoted)
        return {};
    if (haveWord)
        words << word;
    return words;
}

// Splits with shell-like quoting but expands nothing: a $HOME in the command stays as text. Unlike
// SplitExecLine it knows single quotes and backslashes outside quotes, and makes no first pass
// over general escapes.
QStringList SplitCommandWords(const QString& command)
{
    enum class Quote { None, Single, Double };
    QStringList words;
    QString word;
    bool haveWord = false;
    Quote quote = Quote::None;
    for (int i = 0; i < command.size(); ++i) {
        const QChar c = command.at(i);
        const bool hasNext = i + 1 < command.size();
        switch (quote) {
        case Quote::Single:
            // Between single quotes a backslash is plain text; only the closing quote is special.
            if (c == QLatin1Char('\''))
                quote = Quote::None;
            else
                word += c;
            break;
        case Quote::Double:
            if (c == QLatin1Char('"'))
                quote = Quote::None;
            else if (c == QLatin1Char('\\') && hasNext && QStringLiteral("$`\"\\").contains(command.at(i + 1)))
                word += command.at(++i);
            else
                word += c;
            break;
        case Quote::None:
            if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
                if (haveWord)
                    words << word;
                word.clear();
                haveWord = false;
            } else if (c == QLatin1Char('\'')) {
                quote = Quote::Single;
                haveWord = true;
            } else if (c == QLatin1Char('"')) {
                quote = Quote::Double;
                haveWord = true;
            } else if (c == QLatin1Char('\\') && hasNext) {
                word += command.at(++i);
                haveWord = true;
            } else {
                word += c;
                haveWord = true;
            }
            break;
        }
    }
    if (quote != Quote::None)
        return {};
    if (haveWord)
        words << word;
    return words;
}

// The address goes into a single list element, whatever blanks or quotes it holds. With %u as
// placeholder, the words app, --url=%u, --new give app and --url= followed by the address; --new
// is dropped.
QStringList BuildHandlerArguments(const HandlerCommand& command, const QString& address)
{
    QStringList out;
    bool placed = false;
    for (int w = 0; w < command.words.size() && !placed; ++w) {
        const QString& word = command.words.at(w);
        QString expanded;
        // Separates a word emptied by a dropped code, which goes, from one that was empty in the
        // command, which stays as an empty argument.
        bool hadCode = false;
        for (int i = 0; i < word.size(); ++i) {
            const QChar c = word.at(i);
            if (c != QLatin1Char('%') || i + 1 >= word.size()) {
                expanded += c;
                continue;
            }
            const QString code = word.mid(i, 2);
            // Skips the code's second character, so "%%u" yields the text "%u" and not the
            // address.
            ++i;
            if (command.placeholders.contains(code)) {
                if (w == 0)
                    return {};   // the address would become the program
                expanded += address;
                // The break leaves only this word's loop; the flag ends the outer one once the
                // word is stored. The address is therefore placed at most once.
                placed = true;
                break;           // the rest of the command is cut off
            }
            if (code == QLatin1String("%%"))
                expanded += QLatin1Char('%');
            else
                hadCode = true;   // a field code we have nothing for
        }
        // A word that was nothing but a dropped field code goes away.
        if (!expanded.isEmpty() || !hadCode)
            out << expanded;
    }
    if (out.isEmpty() || out.first().isEmpty())
        return {};
    // A command without a placeholder gets the address as its last argument.
    if (!placed)
        out << address;
    return out;
}

// Opened means that the program was started; how it ends is not seen here.
int RunDetached(const QStringList& words)
{
    if (words.isEmpty() || words.first().isEmpty())
        return ErrorAssociationIncomplete;
    const QString program = words.first();
    QString path;
    // A name with a slash is a path, relative ones counting from the current directory; a bare
    // name is searched for in PATH.
    if (program.contains(QLatin1Char('/'))) {
        const QFileInfo info(program);
        // The folder is tested before the file, otherwise a missing folder would be reported as a
        // missing file.
        if (!info.absoluteDir().exists())
            return ErrorPathNotFound;
        if (!info.exists())
            return ErrorFileNotFound;
        // Directories usually carry the execute permission too, so they need their own test.
        if (info.isDir() || !info.isExecutable())
            return ErrorAccessDenied;
        path = info.absoluteFilePath();
    } else {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty())
            return ErrorFileNotFound;
    }
    // The program is found and may be run, so a failed start means the file
    // is no program this system can run.
    return QProcess::startDetached(path, words.mid(1)) ? Opened : ErrorBadFormat;
}

// The first entry that yields words is final: whether its program exists shows only in
// RunDetached, and no later entry is tried then. Placeholders travel with the words because
// desktop entries and $BROWSER mark the address differently.
HandlerCommand FindHtmlHandlerCommand()
{
    for (const QString& id : defaultHtmlDesktopIds()) {
        const QString file = findDesktopFile(id);
        if (file.isEmpty())
            continue;
        const QStringList words = execWordsOf(file);
        if (!words.isEmpty())
            return {words, {QStringLiteral("%u"), QStringLiteral("%U"), QStringLiteral("%f"), QStringLiteral("%F")}, file};
    }
    for (const QString& entry : qEnvironmentVariable("BROWSER").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QStringList words = SplitCommandWords(entry);
        if (!words.isEmpty())
            return {words, {QStringLiteral("%s")}, QStringLiteral("$BROWSER")};
    }
    return {};
}

int OpenAddress(const QString& address)
{
    // Nothing to open, or an address that no argument list can carry whole.
    if (address.trimmed().isEmpty() || address.contains(QChar(0)))
        return ErrorFileNotFound;

    QUrl url(address);
    // Text without a scheme that names an existing file becomes an absolute file URL; without a
    // scheme the desktop would not be asked at all.
    if (url.scheme().isEmpty() && QFileInfo::exists(address))
        url = QUrl::fromLocalFile(QFileInfo(address).absoluteFilePath());
    if (url.isValid() && !url.scheme().isEmpty() && openWithDesktop(url))
        return Opened;

    // Anything a program could take for an option of its own stays out.
    if (address.startsWith(QLatin1Char('-')))
        return ErrorNoAssociation;

    const HandlerCommand command = FindHtmlHandlerCommand();
    if (command.words.isEmpty())
        return ErrorNoAssociation;
    // The handler gets the address as it was given, not the URL built above; a relative path still
    // works because the started program inherits the current directory.
    const QStringList words = BuildHandlerArguments(command, address);
    if (words.isEmpty())
        return ErrorAssociationIncomplete;
    return RunDetached(words);
}

QString ShellOpenErrorText(int result)
{
    struct ErrorText { int code; const char* text; };
    static const ErrorText texts[] = {
        {ErrorOutOfResources, "The operating system is out\nof memory or resources."},
        {ErrorFileNotFound, "The specified file was not found."},
        {ErrorPathNotFound, "The specified path was not found."},
        {ErrorAccessDenied, "The operating system denied\naccess to the specified file."},
        {ErrorOutOfMemory, "There was not enough memory to complete the operation."},
        {ErrorBadFormat, "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image)."},
        {ErrorSharingViolation, "A sharing violation occurred. "},
        {ErrorAssociationIncomplete, "The filename association is\nincomplete or invalid."},
        {ErrorDdeTimeout, "The DDE transaction could not\nbe completed because the request timed out."},
        {ErrorDdeFailed, "The DDE transaction failed."},
        {ErrorDdeBusy, "The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed."},
        {ErrorNoAssociation, "There is no application associated\nwith the given filename extension."},
        {ErrorDllNotFound, "The specified dynamic-link library was not found."},
    };
    for (const ErrorText& entry : texts) {
        if (entry.code == result)
            return QString::fromLatin1(entry.text);
    }
    // Reached by codes without a text in the table, among them Opened, so callers should ask only
    // after a failure.
    return QStringLiteral("Unknown Error (%1) occurred.").arg(result);
}

} // namespace ShellOpen
