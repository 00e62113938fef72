// RerunCurrentTestAsNobody and NobodyCopy: a copy of the executable in a
// folder nobody owns, run through setpriv with a filter for one case.
#include "RunAsNobody.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Repeats the running GoogleTest case in a child process without root rights and turns the child's
// output and exit status into a NobodyRun. RerunCurrentTestAsNobody() makes a NobodyCopy of the
// executable, starts it through setpriv with runCapturing(), and looks for the case's result line
// in the text. In the child the effective user is no longer root, so the same call returns RunHere
// and the body runs there. The copy must outlive the child, since its destructor deletes the
// folder the child works in.
extern char** environ;

namespace testsupport {

namespace {

// Its presence counts, not its value. It lets a child that is still root fail at once instead of
// starting another child, and so on without end.
const char kChildMarker[] = "VELMORA_TEST_AS_NOBODY";

// The environment of this process with the given variables replaced.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& changes)
{
    std::vector<std::string> result;
    // environ itself may be null, for instance after clearenv().
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        bool replaced = false;
        // Compares the name with its equals sign, so replacing HOME matches "HOME=/root" but not
        // "HOMEPAGE=x".
        for (const auto& change : changes)
            replaced = replaced || text.compare(0, change.first.size() + 1, change.first + "=") == 0;
        if (!replaced)
            result.push_back(text);
    }
    for (const auto& change : changes)
        result.push_back(change.first + "=" + change.second);
    return result;
}

// Runs argv with envp; stdout and stderr together into *output. The exit
// status, or -1 when the child did not exit normally.
int runCapturing(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* output)
{
    // These arrays only point into the strings of args and env, which must stay unchanged until
    // execve. They are built before the fork, so the child allocates nothing. execve needs the
    // closing null in both.
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec drops both original pipe ends in the new program. The copies dup2 makes on
    // stdout and stderr do not inherit the flag and stay open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *output = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        *output = std::string("fork: ") + std::strerror(errno);
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        // With an empty stdin the child cannot wait for input from the terminal.
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            dup2(devNull, STDIN_FILENO);
        // Returns only on failure. It does not search PATH, so argv[0] has to be a path.
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers and does not flush the stdio buffers copied from the
        // parent, which would print their text twice.
        _exit(127);
    }
    // While the parent held a write end, read would never report the end of the output.
    close(pipeFds[1]);
    char buffer[4096];
    for (;;) {
        // The pipe is drained before waitpid: a child that filled it would block in write while
        // the parent waited for its exit.
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output->append(buffer, size_t(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The message a skipped GoogleTest case printed: the lines between the
// "Skipped" line and the "[  SKIPPED ]" mark.
std::string skipMessage(const std::string& output)
{
    const std::string::size_type mark = output.find("[  SKIPPED ]");
    // Searches backwards from the mark, to get the nearest "Skipped" line before it.
    std::string::size_type start = output.rfind("Skipped\n", mark);
    if (mark == std::string::npos || start == std::string::npos)
        return "no reason given";
    // Length of "Skipped" plus its newline. For "Skipped\nno disk\n[  SKIPPED ]" start becomes 8
    // and mark is 16, which leaves "no disk" once the newline is trimmed.
    start += 8;
    std::string message = output.substr(start, mark - start);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

} // namespace

std::string setprivPath()
{
    // Fixed full paths, as execve needs; the first one that can be executed wins.
    for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv", "/usr/sbin/setpriv"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

NobodyCopy::NobodyCopy(const std::string& executable)
{
    namespace fs = std::filesystem;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/velmora-nobody-XXXXXX";
    if (!mkdtemp(pattern)) {
        m_error = std::string("cannot make a folder under /tmp: ") + std::strerror(errno);
        return;
    }
    // Set as soon as the folder exists, so the destructor removes it even when a later step fails.
    m_folder = pattern;
    std::error_code error;
    const fs::path target = fs::path(m_folder) / fs::path(executable).filename();
    fs::copy_file(executable, target, error);
    if (error) {
        m_error = "cannot copy " + executable + ": " + error.message();
        return;
    }
    // Readable and runnable by nobody, who owns the folder and so may write
    // its own files there.
    if (chmod(target.c_str(), 0755) != 0 || chmod(m_folder.c_str(), 0755) != 0
        || (geteuid() == 0 && chown(m_folder.c_str(), kNobodyId, kNobodyId) != 0)) {
        m_error = "cannot hand " + m_folder + " to nobody: " + std::strerror(errno);
        return;
    }
    // Assigned last: ok() tests just this member, so an early return leaves the object not ok.
    m_program = target.string();
}

NobodyCopy::~NobodyCopy()
{
    if (!m_folder.empty()) {
        std::error_code ignored;
        // The error_code overload reports a failed removal there instead of throwing a
        // filesystem_error out of the destructor.
        std::filesystem::remove_all(m_folder, ignored);
    }
}

NobodyRun RerunCurrentTestAsNobody()
{
    NobodyRun run;
    if (geteuid() != 0)
        return run;
    // Null outside a running case, so this function may only be called from within one.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (std::getenv(kChildMarker)) {
        // setpriv did not take root away: running on would prove nothing.
        ADD_FAILURE() << "the child meant to run as nobody still runs as root";
        // Makes the macro return, so the body does not go on as root; the failure is already
        // recorded.
        run.outcome = NobodyRun::RanAsNobody;
        return run;
    }
    const std::string setpriv = setprivPath();
    if (setpriv.empty()) {
        run.outcome = NobodyRun::Skipped;
        run.reason = "running as root, and without setpriv this case cannot run as an unprivileged user";
        return run;
    }
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) {
        ADD_FAILURE() << "cannot find this test executable: " << error.message();
        run.outcome = NobodyRun::RanAsNobody;
        return run;
    }
    NobodyCopy copy(self);
    if (!copy.ok()) {
        ADD_FAILURE() << copy.error();
        run.outcome = NobodyRun::RanAsNobody;
        return run;
    }

    // Clearing the groups drops those root belonged to, which could still open files to the child.
    // Colour is off so that no escape codes split the result lines searched for below.
    const std::vector<std::string> args = {setpriv, "--reuid=" + std::to_string(kNobodyId),
                                           "--regid=" + std::to_string(kNobodyId), "--clear-groups", "--",
                                           copy.program(), "--gtest_filter=" + name, "--gtest_color=no"};
    // Points temporary and home files at the folder the child owns and can write to.
    const std::vector<std::string> env
        = environmentWith({{"TMPDIR", copy.folder()}, {"HOME", copy.folder()}, {kChildMarker, "1"}});
    std::string output;
    const int status = runCapturing(args, env, &output);

    // Tested before the exit status, because a skipped case prints no OK line and would otherwise
    // count as failed.
    if (output.find("[  SKIPPED ] " + name) != std::string::npos) {
        run.outcome = NobodyRun::Skipped;
        run.reason = "as nobody: " + skipMessage(output);
        return run;
    }
    run.outcome = NobodyRun::RanAsNobody;
    // The status alone is not enough: the OK line proves that this very case ran and passed.
    if (status != 0 || output.find("[       OK ] " + name) == std::string::npos)
        ADD_FAILURE() << "as nobody, " << name << " did not pass (exit status " << status << "):\n" << output;
    return run;
}

} // namespace testsupport
