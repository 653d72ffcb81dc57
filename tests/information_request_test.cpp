// `quiltra --help` (or -h) and `quiltra --version` answer alone; every other
// short command line still gets the usage line and status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

constexpr char kUsageLine[] = "Quiltra (outputfile) (inputdir) [x_size] [y_size] [overlap]\n";

// Each case runs the tool in a fresh, empty working directory, so nothing left there by one case
// can change the next.
TEST(InformationRequest, AnswersOnlyTheExactSingleArgument) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        // When true, only the start of standard output is compared, so the help text may go on
        // past its first line.
        bool outIsPrefix;
    } cases[] = {
        {{"--help"}, 0, "Usage: quiltra OUTPUT INPUTDIR [X_SIZE Y_SIZE OVERLAP]\n", true},
        {{"--version"}, 0, "quiltra " QUILTRA_VERSION "\n", false},
        {{}, 1, kUsageLine, false},
        {{"-h"}, 0, "Usage: quiltra OUTPUT INPUTDIR [X_SIZE Y_SIZE OVERLAP]\n", true},
        {{"-V"}, 1, kUsageLine, false},
        {{"--HELP"}, 1, kUsageLine, false},
        {{"--help="}, 1, kUsageLine, false},
        {{"--versions"}, 1, kUsageLine, false},
        {{"--"}, 1, kUsageLine, false},
        {{""}, 1, kUsageLine, false},
    };
    for (const auto& c : cases) {
        // The trace tells the no-argument case apart from the case whose one argument is the empty
        // string.
        SCOPED_TRACE(c.args.empty() ? "no argument" : "argument \"" + c.args[0] + '"');
        TempDir cwd;
        const ToolRun run = runTool(c.args, cwd.path());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(c.outIsPrefix ? run.out.substr(0, c.out.size()) : run.out, c.out);
        // Standard error stays empty in every case, the refused ones included.
        EXPECT_EQ(run.err, "");
    }
}

}  // namespace
