// Runs the real quiltra binary and captures what it prints and its status;
// plus a scratch directory that cleans up after itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct ToolRun {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// `args` follow the program name; `cwd` empty means the test's own directory.
ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd = "");

// The tool run as another user: the child sets its user, group and no
// supplementary groups before the exec, which takes root to do.
ToolRun runToolAs(uid_t uid, gid_t gid, const std::vector<std::string>& args,
                  const std::string& cwd = "");

// Any program, `argv` its whole argument vector (the program first).
ToolRun runProgram(const std::vector<std::string>& argv, const std::string& cwd = "");

// Starts the tool with the given descriptors as its standard output and
// error (standard input is /dev/null) and returns at once.
int startTool(const std::vector<std::string>& args, int outFd, int errFd,
              const std::string& cwd = "");
// Waits for a started tool: its exit status, or 128 + signal number.
int waitTool(int pid);

// How runIsolated starts its child: on the first `cpus` processors this
// process may use (0: all of them), with `resource` limited to `limit`
// (-1: none), and with `environment` set on top of the test's.
struct IsolatedRun {
    size_t cpus = 0;
    int resource = -1;
    unsigned long long limit = 0;
    std::vector<std::pair<std::string, std::string>> environment;
};

// `argv` run from `directory` with standard input /dev/null and none of the
// test's other descriptors, its output and errors kept in files there:
// what a limit leaves is the program's alone.
ToolRun runIsolated(const std::string& directory, const std::vector<std::string>& argv,
                    const IsolatedRun& how);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Standard error without the "quiltra: warning: ..." lines.
std::string withoutWarnings(const std::string& err);

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
