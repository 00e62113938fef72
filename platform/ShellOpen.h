// Opening an address "through the shell": first the desktop's own handler,
// then the program the desktop registers for HTML documents, started with an
// argument list so that nothing in the address is ever read by a shell.
// Results are the classic shell-open codes: above 32 is success, 32 and
// below name the failure (ShellOpenErrorText gives its text).
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

class QUrl;

namespace ShellOpen
{

enum : int
{
    ErrorOutOfResources = 0,
    ErrorFileNotFound = 2,
    ErrorPathNotFound = 3,
    ErrorAccessDenied = 5,
    ErrorOutOfMemory = 8,
    ErrorBadFormat = 11,
    ErrorSharingViolation = 26,
    ErrorAssociationIncomplete = 27,
    ErrorDdeTimeout = 28,
    ErrorDdeFailed = 29,
    ErrorDdeBusy = 30,
    ErrorNoAssociation = 31,
    ErrorDllNotFound = 32,
    Opened = 33,
};

inline bool Succeeded(int result) { return result > 32; }

// The first step. By default QDesktopServices::openUrl; tests put their own
// in place. Setting an empty function restores the default. Returns the
// opener that was in place.
using DesktopOpener = std::function<bool(const QUrl&)>;
DesktopOpener SetDesktopOpener(DesktopOpener opener);

// The registered command for HTML documents, split into program and
// arguments, with its placeholder still in place. `placeholders` lists the
// markers that stand for the address in this command's convention.
struct HandlerCommand
{
    QStringList words;          // program first; empty when nothing is registered
    QStringList placeholders;   // e.g. %u %U %f %F for a desktop entry, %s for $BROWSER
    QString source;             // where it came from, for messages and tests
};

// Looks the command up: the desktop's default text/html application (asked
// through xdg-mime when installed, else read from the mimeapps.list files)
// and its desktop entry's Exec line, or failing that the first $BROWSER entry.
HandlerCommand FindHtmlHandlerCommand();

// The desktop entry's Exec value as words, with its escapes and quoting
// undone; field codes (%u, %%, ...) are left for BuildHandlerArguments.
// Returns no words for an unbalanced quote.
QStringList SplitExecLine(const QString& exec);

// A $BROWSER entry as words, split the way a POSIX shell splits them
// (single and double quotes, backslashes) but with nothing expanded or run.
// Returns no words for an unbalanced quote.
QStringList SplitCommandWords(const QString& command);

// The program and its arguments for `address`: the words up to the first one
// holding a placeholder; that word keeps its text before the placeholder
// with the address put after it, the words after it are dropped; without a
// placeholder the address is appended. Other field codes are dropped and
// %% becomes %. The address is always one argument of its own making, never
// the program: a command whose program word holds a placeholder gives no
// words at all.
QStringList BuildHandlerArguments(const HandlerCommand& command, const QString& address);

// Starts words[0] with the other words as its arguments, detached, without
// a shell. Returns Opened or the code of the failure.
int RunDetached(const QStringList& words);

// The whole open: the desktop first; if that fails, the registered command.
// When no command is registered the desktop's code is returned.
int OpenAddress(const QString& address);

// The user-facing text for a failure code (without any prefix).
QString ShellOpenErrorText(int result);

} // namespace ShellOpen
