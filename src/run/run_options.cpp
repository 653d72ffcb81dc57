#include "run/run_options.h"

#include <getopt.h>

#include <string>
#include <vector>

namespace {

struct OptionRow {
    const char* name;
    char shortName;  // 0: long name only
    bool RunOptions::*flag;
};

// Every option the tool takes. --help, --dry-run and the others are listed
// in help_text.cpp, the man page and the README as well.
const OptionRow kOptions[] = {
    {"help", 'h', &RunOptions::help},    {"version", 0, &RunOptions::version},
    {"dry-run", 0, &RunOptions::dryRun}, {"quiet", 'q', &RunOptions::quiet},
    {"finish", 0, &RunOptions::finish},  {"verify", 0, &RunOptions::verify},
};

// Options that take a value: each reads its own, false when it is not one
// of the values the option knows (`known` lists them for the message).
struct ValueOptionRow {
    const char* name;
    bool (*read)(const char* value, RunOptions& options);
    const char* known;
};

bool readStart(const char* v, RunOptions& o) {
    return parseStartCorner(v, o.order.start);
}
bool readBy(const char* v, RunOptions& o) {
    return parseGridDirection(v, o.order.by);
}
bool readSort(const char* v, RunOptions& o) {
    return parseNameOrder(v, o.nameOrder);
}
bool readTurn(const char* v, RunOptions& o) {
    return parseTurn(v, o.turn);
}
bool readPositions(const char* v, RunOptions& o) {
    o.positions = v;
    return *v != '\0';
}
bool readPositionsOut(const char* v, RunOptions& o) {
    o.positionsOut = v;
    return *v != '\0';
}

// The output's options are taken as given; output_options.h reads them.
bool readFormat(const char* v, RunOptions& o) {
    o.format = v;
    return true;
}
bool readChunk(const char* v, RunOptions& o) {
    o.chunk = v;
    return true;
}
bool readCompression(const char* v, RunOptions& o) {
    o.compression = v;
    return true;
}
bool readLevels(const char* v, RunOptions& o) {
    o.levels = v;
    return true;
}
bool readPixelSize(const char* v, RunOptions& o) {
    o.pixelSize = v;
    return true;
}
bool readChannels(const char* v, RunOptions& o) {
    o.channels = v;
    return true;
}
// A stack made in parts: N and K as given; cluster_modes.h reads them.
bool readPlanParts(const char* v, RunOptions& o) {
    o.planParts = v;
    return true;
}
bool readPart(const char* v, RunOptions& o) {
    o.part = v;
    return true;
}

const ValueOptionRow kValueOptions[] = {
    {"format", readFormat, ""},
    {"chunk", readChunk, ""},
    {"compression", readCompression, ""},
    {"levels", readLevels, ""},
    {"pixel-size", readPixelSize, ""},
    {"channels", readChannels, ""},
    {"start", readStart, "top-left, top-right, bottom-left or bottom-right"},
    {"by", readBy, "rows or columns"},
    {"sort", readSort, "bytes or natural"},
    {"turn", readTurn, "ccw, none, cw or 180"},
    {"positions", readPositions, "a file name"},
    {"positions-out", readPositionsOut, "a file name"},
    {"plan", readPlanParts, ""},
    {"part", readPart, ""},
};

// A flag that sets a field of the grid order.
constexpr int kSnakeCode = 1024;

constexpr int kLongOnlyBase = 256;  // getopt_long's codes for options without a short name
constexpr int kValueBase = 512;     // and for those that take a value

}  // namespace

OptionsRead readRunOptions(int argc, char** argv, RunOptions& options, std::string& problem) {
    options = RunOptions{};
    problem.clear();
    // '+': stop at the first positional, whatever POSIXLY_CORRECT says, so an
    // INPUTDIR or a setting such as -5 is never read as an option. ':' first
    // tells a missing argument from an unknown option.
    std::string shortOptions = "+:";
    std::vector<option> longOptions;
    const int rows = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);
    for (int row = 0; row < rows; ++row) {
        const OptionRow& o = kOptions[row];
        const int code = o.shortName != 0 ? o.shortName : kLongOnlyBase + row;
        if (o.shortName != 0) {
            shortOptions += o.shortName;
        }
        longOptions.push_back({o.name, no_argument, nullptr, code});
    }
    const int valueRows = static_cast<int>(sizeof kValueOptions / sizeof kValueOptions[0]);
    for (int row = 0; row < valueRows; ++row) {
        longOptions.push_back(
            {kValueOptions[row].name, required_argument, nullptr, kValueBase + row});
    }
    longOptions.push_back({"snake", no_argument, nullptr, kSnakeCode});
    longOptions.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;  // the run prints its own message
    optind = 0;  // glibc: start afresh, also on a second call
    for (;;) {
        const int code = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (code == -1) {
            break;
        }
        if (code == ':') {
            problem = std::string(argv[optind - 1]) + ": the option needs a value";
            return OptionsRead::kUnknown;
        }
        if (code >= kValueBase && code < kValueBase + valueRows) {
            const ValueOptionRow& o = kValueOptions[code - kValueBase];
            if (!o.read(optarg, options)) {
                problem = std::string("--") + o.name + " " + optarg + ": not " + o.known;
                return OptionsRead::kUnknown;
            }
            continue;
        }
        if (code == kSnakeCode) {
            options.order.snake = true;
            continue;
        }
        const OptionRow* matched = nullptr;
        for (int row = 0; row < rows; ++row) {
            const OptionRow& o = kOptions[row];
            if (code == (o.shortName != 0 ? o.shortName : kLongOnlyBase + row)) {
                matched = &o;
            }
        }
        if (matched == nullptr) {
            // glibc leaves optopt 0 for an unknown long option, the letter for
            // an unknown short one, and the option's code for a long option
            // given a value; a long option's word is always behind optind.
            const bool known = optopt != 0 && (optopt >= kLongOnlyBase ||
                                               shortOptions.find(static_cast<char>(optopt), 2) !=
                                                   std::string::npos);
            if (optopt != 0 && !known) {
                problem = std::string("-") + static_cast<char>(optopt) + ": unknown option";
            } else {
                problem = std::string(argv[optind - 1]) +
                          (known ? ": the option takes no value" : ": unknown option");
            }
            return OptionsRead::kUnknown;
        }
        options.*(matched->flag) = true;
    }
    for (int i = optind; i < argc; ++i) {
        options.positionals.emplace_back(argv[i]);
    }
    return OptionsRead::kOk;
}
