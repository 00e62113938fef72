// Running a test case, or a program, as the unprivileged user "nobody".
//
// Root reads every file and writes into every folder whatever their modes
// say, so a case that shows what a refused open or save does cannot happen
// as root. When the suite runs as root (as CI does), such a case runs its
// body again in a child process that setpriv has turned into nobody; the
// child is a copy of the test executable in a folder of its own under /tmp,
// since the build tree may sit below a folder nobody may not enter.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// What became of the current case.
struct NobodyRun
{
    enum Outcome
    {
        RunHere,       // not root: the caller runs the body itself
        RanAsNobody,   // the body ran in the child; its failures are reported here
        Skipped,       // it could not run as nobody, for the reason given
    };
    Outcome outcome = RunHere;
    std::string reason;
};

// As root: runs the current GoogleTest case as nobody and reports its
// failures. Otherwise: RunHere.
NobodyRun RerunCurrentTestAsNobody();

// A folder under /tmp that nobody owns, holding a copy of an executable that
// nobody may run; removed with everything in it when the object goes.
class NobodyCopy
{
public:
    explicit NobodyCopy(const std::string& executable);
    ~NobodyCopy();
    NobodyCopy(const NobodyCopy&) = delete;
    NobodyCopy& operator=(const NobodyCopy&) = delete;

    bool ok() const { return !m_program.empty(); }
    const std::string& error() const { return m_error; }
    const std::string& folder() const { return m_folder; }
    const std::string& program() const { return m_program; }

private:
    std::string m_folder;
    std::string m_program;
    std::string m_error;
};

// The setpriv program, which runs a program as another user; empty when
// this system has none.
std::string setprivPath();
inline constexpr int kNobodyId = 65534;

} // namespace testsupport

// The first line of a case that must not run as root: as root the case runs
// as nobody in a child process instead, and this body returns (or skips with
// the child's reason).
#define VELMORA_RUN_AS_NOBODY_WHEN_ROOT()                                                 \
    do {                                                                                  \
        const ::testsupport::NobodyRun nobodyRun = ::testsupport::RerunCurrentTestAsNobody(); \
        if (nobodyRun.outcome == ::testsupport::NobodyRun::Skipped)                       \
            GTEST_SKIP() << nobodyRun.reason;                                             \
        if (nobodyRun.outcome == ::testsupport::NobodyRun::RanAsNobody)                   \
            return;                                                                       \
    } while (false)
