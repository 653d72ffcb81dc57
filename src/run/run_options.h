// The command line: GNU-style options before the positionals (OUTPUT INPUTDIR
// [X_SIZE Y_SIZE OVERLAP]), `--` ends them. Options are listed in one table
// in run_options.cpp; a new one is a row there and a field here.
#pragma once

#include <string>
#include <vector>

struct RunOptions {
    bool help = false;
    bool version = false;
    bool dryRun = false;  // check and list, write nothing
    bool quiet = false;   // no warnings, no live progress line
    // A stack made by several processes (cluster_modes.h): the values of
    // --plan N and --part K as given, empty when absent.
    std::string planParts;
    std::string part;
    bool finish = false;
    bool verify = false;  // with --finish: re-read the staging file first
    std::vector<std::string> positionals;
};

enum class OptionsRead {
    kOk,
    kUnknown,  // `problem` names the option and what is wrong with it
};

OptionsRead readRunOptions(int argc, char** argv, RunOptions& options, std::string& problem);
