// The command line: GNU-style options before the positionals (OUTPUT INPUTDIR
// [X_SIZE Y_SIZE OVERLAP]), `--` ends them. Options are listed in one table
// in run_options.cpp; a new one is a row there and a field here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mosaic/grid_order.h"
#include "mosaic/tile_origin.h"
#include "run/natural_order.h"

struct RunOptions {
    bool help = false;
    bool version = false;
    bool dryRun = false;  // check and list, write nothing
    bool quiet = false;   // no warnings, no live progress line
    // The output's format and what it states, as given (none: not given);
    // output_options.h reads them.
    std::optional<std::string> format;
    std::optional<std::string> chunk;
    std::optional<std::string> compression;
    std::optional<std::string> levels;
    std::optional<std::string> pixelSize;
    std::optional<std::string> channels;
    // Where the tiles go: the grid order, the name order, the turn, or a
    // positions file instead of the grid; and where to say where they went.
    GridOrder order;
    NameOrder nameOrder = NameOrder::kBytes;
    Turn turn = Turn::kCounterClockwise;
    std::string positions;     // empty: the grid
    std::string positionsOut;  // empty: none written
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
