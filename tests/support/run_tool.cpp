/*
 * Runs the tool or another program as a child process with standard input from /dev/null and its
 * output and errors captured to files, then waits and hands back the exit status and both texts as
 * a ToolRun. runTool, runToolAs and runProgram all go through runCaptured, which forks via
 * startProgram, waits with waitTool and reads the capture files back. runIsolated instead writes
 * its capture files into a given directory and sets CPU affinity, environment and a resource limit
 * before exec. TempDir and the file helpers serve the tests around these runs.
 */
#include "support/run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef QUILTRA_BINARY
#error "QUILTRA_BINARY must name the tool under test"
#endif

namespace {

// Who the started program runs as; by default whoever runs the test.
struct RunAs {
    // Only when true are the groups, gid and uid switched in the child.
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::string slurpAndRemove(const std::string& path) {
    std::string text = readWholeFile(path);
    std::remove(path.c_str());
    return text;
}

// Child exit codes 125 (identity switch failed), 126 (chdir failed) and 127 (exec failed) reach
// the caller through waitTool as ordinary statuses. execv does not search PATH, so program[0] must
// be a path.
int startProgram(const std::vector<std::string>& program, int outFd, int errFd,
                 const std::string& cwd, const RunAs& user = {}) {
    // execv takes mutable char pointers, so the strings are copied and the pointers aimed at the
    // copies.
    std::vector<std::string> copies(program);
    std::vector<char*> argv;
    for (std::string& a : copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // Groups first: once the user is changed they can no longer be.
        if (user.change &&
            (setgroups(0, nullptr) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
             setresuid(user.uid, user.uid, user.uid) != 0)) {
            _exit(125);
        }
        // An empty cwd keeps the parent's working directory.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("cannot start " + program[0]);
    }
    return pid;
}

// The parent closes its descriptors right after the fork; the child keeps its own. The output is
// read back by path only after the child has ended.
ToolRun runCaptured(const std::vector<std::string>& program, const std::string& cwd,
                    const RunAs& user = {}) {
    char outTemplate[] = "/tmp/quiltra-out-XXXXXX";
    char errTemplate[] = "/tmp/quiltra-err-XXXXXX";
    const int outFd = mkstemp(outTemplate);
    const int errFd = mkstemp(errTemplate);
    if (outFd < 0 || errFd < 0) {
        throw std::runtime_error("cannot create capture files");
    }
    const int pid = startProgram(program, outFd, errFd, cwd, user);
    close(outFd);
    close(errFd);
    ToolRun run;
    run.status = waitTool(pid);
    run.out = slurpAndRemove(outTemplate);
    run.err = slurpAndRemove(errTemplate);
    return run;
}

std::vector<std::string> toolArgv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUILTRA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

int startTool(const std::vector<std::string>& args, int outFd, int errFd, const std::string& cwd) {
    return startProgram(toolArgv(args), outFd, errFd, cwd);
}

// Exit code for a normal exit, 128 plus the signal number otherwise (SIGKILL, 9, gives 137), and
// -1 if waitpid fails for a reason other than EINTR.
int waitTool(int pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd) {
    return runCaptured(toolArgv(args), cwd);
}

// The tool where any user may run it: the build tree may lie where another
// user cannot reach it (under /root, say), so a copy goes to a directory of
// its own in /tmp, removed when the tests end.
static const std::string& binaryForAnyUser() {
    // A function-local static: built on the first call, shared by later ones, and destroyed at
    // program exit, which removes the directory. mkdtemp makes the directory 0700, so both chmods
    // are needed for another user to reach and run the copy.
    static const struct Copy {
        std::string dir;
        std::string path;
        Copy() {
            char dirTemplate[] = "/tmp/quiltra-bin-XXXXXX";
            if (mkdtemp(dirTemplate) == nullptr) {
                throw std::runtime_error("cannot create a directory for the tool");
            }
            dir = dirTemplate;
            path = dir + "/quiltra";
            std::filesystem::copy_file(QUILTRA_BINARY, path);
            chmod(dir.c_str(), 0755);
            chmod(path.c_str(), 0755);
        }
        ~Copy() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } copy;
    return copy.path;
}

ToolRun runToolAs(uid_t uid, gid_t gid, const std::vector<std::string>& args,
                  const std::string& cwd) {
    std::vector<std::string> argv = toolArgv(args);
    // Only the binary path changes; the arguments stay those of toolArgv.
    argv[0] = binaryForAnyUser();
    return runCaptured(argv, cwd, RunAs{true, uid, gid});
}

ToolRun runProgram(const std::vector<std::string>& argv, const std::string& cwd) {
    return runCaptured(argv, cwd);
}

TempDir::TempDir() {
    char dirTemplate[] = "/tmp/quiltra-test-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = dirTemplate;
}

// Errors go into an error_code, so a failed cleanup never throws from the destructor.
TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may take permissions away; give them back so removal works.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const {
    return path_ + "/" + name;
}

// A file that cannot be opened gives an empty string rather than an error.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates any earlier content; throws when opening or writing fails.
void writeWholeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool fileExists(const std::string& path) {
    struct stat st;
    // lstat, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Keeps each line with its newline unless it starts with the warning prefix: "quiltra: warning:
// a\nquiltra: b\n" becomes "quiltra: b\n". A last line without a newline is kept as it stands.
std::string withoutWarnings(const std::string& err) {
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        if (line.rfind("quiltra: warning: ", 0) != 0) {
            kept += line;
        }
        start = end;
    }
    return kept;
}

// The capture files sit in the directory itself and are overwritten on each run; the child also
// runs with that directory as its working directory.
ToolRun runIsolated(const std::string& directory, const std::vector<std::string>& argv,
                    const IsolatedRun& how) {
    const std::string outPath = directory + "/isolated.out";
    const std::string errPath = directory + "/isolated.err";
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    size_t taken = 0;
    // Takes the first how.cpus CPUs the test may use, or all of them when it is 0: allowed {0, 2,
    // 4, 6} with cpus 2 gives {0, 2}.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed) && (how.cpus == 0 || taken < how.cpus)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || chdir(directory.c_str()) != 0) {
            _exit(126);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Closes every inherited descriptor above standard error, so the program sees only the
        // three just set up.
        close_range(3, ~0U, 0);
        sched_setaffinity(0, sizeof chosen, &chosen);
        for (const auto& [name, value] : how.environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        // A negative resource means no limit; otherwise the soft and hard limits are both set to
        // how.limit.
        if (how.resource >= 0) {
            const rlimit limit{static_cast<rlim_t>(how.limit), static_cast<rlim_t>(how.limit)};
            setrlimit(how.resource, &limit);
        }
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    ToolRun run;
    run.status = waitTool(pid);
    run.out = readWholeFile(outPath);
    run.err = readWholeFile(errPath);
    return run;
}
