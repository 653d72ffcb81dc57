/*
 * Turns findings about the command line, the description file, the tile directory and the tiles'
 * contents into warnings on standard error, each through say with one message from warning.
 * warnAboutSettings and warnAboutTiles print at once. Tile contents are handled in two steps:
 * noteTileTraits is called for each tile to fill a TileWarnings, and printTileWarnings is called
 * once after the last tile, so each kind prints a single line with a count. Names are shown
 * relative to prefix, with the directory shown as "./" when prefix is empty. Every list goes
 * through listNames, which caps it at kNamesShown entries.
 */
#include "run/run_warnings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "common/console.h"
#include "common/exit_status.h"

namespace {

// How many names or page numbers a list spells out before it ends in "and N more" or ", ...".
constexpr size_t kNamesShown = 3;

std::string shownDirectory(const std::string& prefix) {
    return prefix.empty() ? "./" : prefix;
}

// Drops the first prefix.size() characters, so path is expected to begin with prefix.
std::string nameIn(const std::string& prefix, const std::string& path) {
    return path.substr(prefix.size());
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only name is lowered, so suffix must be given in lower case; "A.TIFF" then ends with ".tiff".
bool endsWithNoCase(const std::string& name, const std::string& suffix) {
    if (name.size() < suffix.size()) {
        return false;
    }
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (lowerAscii(name[name.size() - suffix.size() + i]) != suffix[i]) {
            return false;
        }
    }
    return true;
}

// The singular is used only for exactly one: "1 tile", "0 tiles", "2 tiles".
std::string counted(int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string tilesText(size_t count) {
    return counted(static_cast<int64_t>(count), "tile", "tiles");
}

std::string pagesText(int64_t pages) {
    return counted(pages, "page", "pages");
}

std::string sizeText(const TileTraits& t) {
    return std::to_string(t.width) + " x " + std::to_string(t.height) + ", " + pagesText(t.pages);
}

// Only called for formats other than 1, so 1 has no case here; unknown codes still get a phrase.
const char* sampleFormatName(uint16_t format) {
    switch (format) {
        case 2:
            return "signed integer";
        case 3:
            return "floating point";
        case 4:
            return "untyped";
        case 5:
            return "complex integer";
        case 6:
            return "complex floating point";
        default:
            return "another sample format";
    }
}

}  // namespace

// Five names give "a, b, c and 2 more"; an empty list gives an empty string.
std::string listNames(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
        text += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > kNamesShown) {
        text += " and " + std::to_string(names.size() - kNamesShown) + " more";
    }
    return text;
}

bool numericNameLess(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    // Walks both names together; where both have a digit the whole runs are compared, otherwise
    // single bytes. For "t2" against "t10" the runs "2" and "10" differ in length, so "t2" comes
    // first.
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Compare the runs as numbers: leading zeros aside, the longer
            // run is the larger number, else the first differing digit.
            size_t ie = i;
            size_t je = j;
            while (ie < a.size() && isDigit(a[ie])) {
                ++ie;
            }
            while (je < b.size() && isDigit(b[je])) {
                ++je;
            }
            size_t is = i;
            size_t js = j;
            // Leading zeros are skipped but the last digit of a run is kept, so "000" compares as
            // "0" rather than as an empty run.
            while (is + 1 < ie && a[is] == '0') {
                ++is;
            }
            while (js + 1 < je && b[js] == '0') {
                ++js;
            }
            if (ie - is != je - js) {
                return ie - is < je - js;
            }
            const int order = a.compare(is, ie - is, b, js, je - js);
            if (order != 0) {
                return order < 0;
            }
            i = ie;
            j = je;
            continue;
        }
        // A digit facing a non-digit is compared as a plain byte too.
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    // One name ran out first; the one that ran out is the lesser.
    if (i < a.size() || j < b.size()) {
        return j < b.size() && i == a.size();
    }
    return a < b;  // equal as numbers (t01, t1): bytes decide
}

void warnAboutSettings(const std::vector<std::string>& positionals, const DescriptionRead& read,
                       const std::string& prefix) {
    // Three or four positionals mean a third and maybe a fourth were typed but are not used; they
    // are echoed back joined by a space.
    if (positionals.size() == 3 || positionals.size() == 4) {
        std::string typed = positionals[2];
        if (positionals.size() == 4) {
            typed += " " + positionals[3];
        }
        say(stderr, warning::kIgnoredSettings, typed.c_str());
    }
    // The first five positionals are used; everything from the sixth on is listed as extra.
    if (positionals.size() > 5) {
        std::string extra;
        for (size_t i = 5; i < positionals.size(); ++i) {
            extra += (i == 5 ? "" : " ") + positionals[i];
        }
        say(stderr, warning::kExtraArguments, extra.c_str());
    }
    // The count includes the description that was read, which is named apart from the others.
    if (!read.others.empty()) {
        say(stderr, warning::kSeveralDescriptions, shownDirectory(prefix).c_str(),
            read.others.size() + 1, nameIn(prefix, read.path).c_str(),
            listNames(read.others).c_str());
    }
}

void warnAboutTiles(const std::string& prefix, const TileList& tiles, const GridSettings& grid,
                    NameOrder order) {
    // The names with the prefix dropped are used in every message below and line up index by index
    // with tiles.
    std::vector<std::string> names;
    names.reserve(tiles.size());
    for (const std::string& tile : tiles) {
        names.push_back(nameIn(prefix, tile));
    }
    // Orders are compared only when tiles are taken in byte order.
    const OrderDifference difference =
        order == NameOrder::kBytes ? compareNameOrders(tiles) : OrderDifference{};
    if (difference.differs) {
        std::vector<std::string> natural = names;
        std::stable_sort(
            natural.begin(), natural.end(),
            [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
        // moved counts the positions whose name natural order would change: t1, t10, t2 becomes
        // t1, t2, t10, so moved is 2, first is 1 and the names shown are t10, t2.
        size_t moved = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            moved += names[i] != natural[i] ? 1 : 0;
        }
        // The names in the order taken, from the first that numbers would move.
        size_t first = 0;
        while (first < names.size() && names[first] == natural[first]) {
            ++first;
        }
        std::vector<std::string> taken(names.begin() + static_cast<std::ptrdiff_t>(first),
                                       names.end());
        say(stderr, warning::kDigitOrder, shownDirectory(prefix).c_str(),
            counted(static_cast<int64_t>(moved), "tile name", "tile names").c_str(),
            listNames(taken).c_str(), nameIn(prefix, difference.firstInBytes).c_str(),
            nameIn(prefix, difference.firstInNatural).c_str());
    }

    std::vector<std::string> odd;
    for (const std::string& name : names) {
        // Hidden entries starting with '.' are odd even with a .tif or .tiff ending, which is
        // matched in any case.
        if (name[0] == '.' || !(endsWithNoCase(name, ".tif") || endsWithNoCase(name, ".tiff"))) {
            odd.push_back(name);
        }
    }
    if (!odd.empty()) {
        say(stderr, warning::kOddNames, shownDirectory(prefix).c_str(),
            counted(static_cast<int64_t>(odd.size()), "entry", "entries").c_str(),
            listNames(odd).c_str());
    }

    // With no tiles neither count warning is given.
    if (tiles.empty()) {
        return;
    }
    // The product is formed in long long before it is compared with the tile count.
    const long long cells = static_cast<long long>(grid.x_size) * grid.y_size;
    // A 3 x 2 grid has 6 cells. With 8 tiles the last 2 names are listed as left over; with 4
    // tiles the message says 2 cells stay empty.
    if (static_cast<long long>(tiles.size()) > cells) {
        const std::vector<std::string> left(names.begin() + cells, names.end());
        say(stderr, warning::kMoreTiles, shownDirectory(prefix).c_str(),
            tilesText(tiles.size()).c_str(), counted(cells, "grid cell", "grid cells").c_str(),
            grid.x_size, grid.y_size, std::to_string(left.size()).c_str(), listNames(left).c_str());
    } else if (static_cast<long long>(tiles.size()) < cells) {
        say(stderr, warning::kFewerTiles, shownDirectory(prefix).c_str(),
            tilesText(tiles.size()).c_str(), counted(cells, "grid cell", "grid cells").c_str(),
            grid.x_size, grid.y_size,
            counted(cells - static_cast<long long>(tiles.size()), "cell", "cells").c_str());
    }
}

void noteTileTraits(const std::string& name, const TileTraits& traits, TileWarnings& warnings) {
    // While the held reference has a page count of zero, each tile noted replaces it; after that,
    // every later tile is checked against it.
    if (warnings.first.pages == 0) {
        warnings.first = traits;
    } else if (traits.width != warnings.first.width || traits.height != warnings.first.height ||
               (traits.pages != warnings.first.pages && !traits.chainBroken &&
                !warnings.first.chainBroken)) {
        // A broken chain is named as damage: its page count is no mistake.
        warnings.otherSize.push_back(name + " (" + sizeText(traits) + ")");
    }
    // Page indices are zero-based and shown one-based: indices 0, 2, 5 and 7 give "name (pages 1,
    // 3, 6, ...)".
    if (!traits.reducedPages.empty()) {
        std::string pages;
        for (size_t i = 0; i < traits.reducedPages.size() && i < kNamesShown; ++i) {
            pages += (i == 0 ? "" : ", ") + std::to_string(traits.reducedPages[i] + 1);
        }
        if (traits.reducedPages.size() > kNamesShown) {
            pages += ", ...";
        }
        warnings.reducedPages.push_back(
            name + (traits.reducedPages.size() == 1 ? " (page " : " (pages ") + pages + ")");
    }
    if (traits.subIfds) {
        warnings.subIfds.push_back(name);
    }
    // Every sample format other than 1 is collected with its name spelled out.
    if (traits.sampleFormat != 1) {
        warnings.sampleFormat.push_back(name + " (" + sampleFormatName(traits.sampleFormat) + ")");
    }
}

// Prints each gathered kind once, in a fixed order, after the check pass; kinds with no names
// print nothing.
void printTileWarnings(const std::string& prefix, const TileWarnings& warnings) {
    const std::string directory = shownDirectory(prefix);
    // The message also gives the reference tile's size, so the listed sizes can be read against
    // it.
    if (!warnings.otherSize.empty()) {
        say(stderr, warning::kOtherSize, directory.c_str(),
            tilesText(warnings.otherSize.size()).c_str(), sizeText(warnings.first).c_str(),
            listNames(warnings.otherSize).c_str());
    }
    if (!warnings.reducedPages.empty()) {
        say(stderr, warning::kReducedPages, directory.c_str(),
            tilesText(warnings.reducedPages.size()).c_str(),
            listNames(warnings.reducedPages).c_str());
    }
    if (!warnings.subIfds.empty()) {
        say(stderr, warning::kSubIfds, directory.c_str(),
            tilesText(warnings.subIfds.size()).c_str(), listNames(warnings.subIfds).c_str());
    }
    if (!warnings.sampleFormat.empty()) {
        say(stderr, warning::kSampleFormat, directory.c_str(),
            tilesText(warnings.sampleFormat.size()).c_str(),
            listNames(warnings.sampleFormat).c_str());
    }
}
