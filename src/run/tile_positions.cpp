/*
 * Reads a tile configuration, a "dim = 2" line followed by "name; ; (x, y)" lines, into
 * TilePositions, computes the mosaic's extent from those positions and the tiles' sizes, and
 * writes such a file back. readTilePositionsFile loads the whole file and hands it to
 * parseTilePositions. That function splits the text into lines and feeds each one to a Parser,
 * which remembers whether the dim line was seen and which line first used each name. Numbers are
 * checked byte by byte before any conversion, and every error records the line it was found on.
 * The spread of the positions and the extent of the mosaic are checked against kLargestMosaicSide,
 * and the later-listed tile is blamed.
 */
#include "run/tile_positions.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// A trimmed line that starts with this byte is skipped, and formatTilePositions refuses names that
// start with it.
constexpr char kCommentMark = '#';
// Any line holding this byte is taken as a tile line.
constexpr char kFieldSeparator = ';';
// 256 MiB, the most readTilePositionsFile will read.
constexpr size_t kLargestFile = size_t{256} << 20;
// Above 2^53 doubles skip whole samples, so "the nearest sample" means nothing.
constexpr double kLargestCoordinate = 9007199254740992.0;

// Every byte from 0 to 32 counts, controls included; the cast keeps bytes above 127 from counting
// as blank.
bool isBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

// Java's String.trim: every byte up to space goes, controls included.
std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Empty fields are kept: "a;;b" gives three fields with an empty middle one, and text with no
// separator gives one field.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        if (at == std::string_view::npos) {
            fields.push_back(text.substr(from));
            return fields;
        }
        fields.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

// Returns the index of the first non-digit at or after from, or the size when all the rest are
// digits.
size_t skipDigits(std::string_view text, size_t from) {
    while (from < text.size() && isDigit(text[from])) {
        ++from;
    }
    return from;
}

// The C locale's strtod, whatever locale a caller may have set: the text is
// checked beforehand, so only the decimal point could differ. Without a
// locale object, plain strtod, since the tool itself never sets a locale.
double strtodInCLocale(const char* text, char** end) {
    // The locale object is created once, on the first call, and kept for the life of the process.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    if (cLocale == locale_t{}) {
        return std::strtod(text, end);
    }
    return strtod_l(text, end, cLocale);
}

// A coordinate as Double.parseDouble reads a decimal number, rounded as
// Math.round rounds it. False with the reason otherwise.
bool readCoordinate(std::string_view field, int64_t& value, std::string& reason) {
    // The text must have an optional sign, digits with an optional point, an optional exponent and
    // an optional one-byte f, F, d or D suffix, checked before any conversion. Example: "12.5e1d"
    // passes, and 12.5e1 converts to 125.
    const std::string_view text = trim(field);
    const std::string shown = "\"" + std::string(text) + "\"";
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        ++at;
    }
    const std::string_view unsignedPart = text.substr(at);
    // Only these exact spellings are named as non-finite; any other word fails the digit check
    // below.
    if (unsignedPart == "NaN" || unsignedPart == "Infinity") {
        reason = shown + " is not a finite number";
        return false;
    }
    const size_t integerEnd = skipDigits(text, at);
    // Digits on either side of the point are enough: "5." and ".5" pass, "." alone does not.
    bool digits = integerEnd > at;
    size_t end = integerEnd;
    if (end < text.size() && text[end] == '.') {
        const size_t fractionEnd = skipDigits(text, end + 1);
        digits = digits || fractionEnd > end + 1;
        end = fractionEnd;
    }
    if (!digits) {
        reason = shown + " is not a number";
        return false;
    }
    // An 'e' needs at least one digit after its optional sign, so "1e" and "1e+" fail.
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        size_t exponent = end + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) {
            ++exponent;
        }
        const size_t exponentEnd = skipDigits(text, exponent);
        if (exponentEnd == exponent) {
            reason = shown + " is not a number";
            return false;
        }
        end = exponentEnd;
    }
    // The suffix is left out of what strtod sees.
    const size_t numberEnd = end;
    if (end < text.size() && std::strchr("fFdD", text[end]) != nullptr) {
        ++end;
    }
    if (end != text.size()) {
        reason = shown + " is not a number";
        return false;
    }
    // Only the checked bytes reach strtod, so it cannot read hexadecimal,
    // "inf" or a locale's decimal comma.
    const std::string number(text.substr(0, numberEnd));
    char* parsedEnd = nullptr;
    const double parsed = strtodInCLocale(number.c_str(), &parsedEnd);
    // Text that passed the checks can still overflow to infinity, such as 1e400.
    if (parsedEnd != number.c_str() + number.size() || !std::isfinite(parsed)) {
        reason = shown + " is not a finite number";
        return false;
    }
    if (std::fabs(parsed) > kLargestCoordinate) {
        reason = shown + " is too far from the origin (more than 2^53 samples)";
        return false;
    }
    // Math.round: the nearest integer, halves toward +infinity. x - floor(x)
    // is exact for these magnitudes, so no bias creeps in (0.49999999999999994
    // stays 0).
    const double below = std::floor(parsed);
    // Example: 2.5 has floor 2 and a fraction of 0.5, giving 3; -2.5 has floor -3 and a fraction
    // of 0.5, giving -2.
    value = static_cast<int64_t>(below) + (parsed - below >= 0.5 ? 1 : 0);
    return true;
}

// Integer.parseInt's form: an optional sign and digits. Nine digits at most,
// which is plenty for a dimension count.
bool readInteger(std::string_view field, int64_t& value) {
    // With nine digits at most the value stays below 10^9, so the loop cannot overflow; empty text
    // or a lone sign fails at the first test.
    const std::string_view text = trim(field);
    const size_t at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (at == text.size() || skipDigits(text, at) != text.size() || text.size() - at > 9) {
        return false;
    }
    value = 0;
    for (size_t n = at; n < text.size(); ++n) {
        value = value * 10 + (text[n] - '0');
    }
    value = text[0] == '-' ? -value : value;
    return true;
}

// Always returns false, so callers can return its result directly.
bool fail(PositionsError& error, int64_t line, std::string reason) {
    error.line = line;
    error.reason = std::move(reason);
    return false;
}

// "key = value" for a header line, or false.
bool headerValue(std::string_view line, std::string_view key, std::string_view& value) {
    // The key is matched as a prefix, so "dimension = 2" is not a dim line: what follows "dim"
    // does not start with '='. White space is allowed between the key and '=' and around the
    // value.
    if (!startsWith(line, key)) {
        return false;
    }
    const std::string_view rest = trim(line.substr(key.size()));
    if (rest.empty() || rest.front() != '=') {
        return false;
    }
    value = trim(rest.substr(1));
    return true;
}

// Empty when the name is usable; otherwise the reason for the first of these checks that fails.
std::string nameReason(std::string_view name) {
    if (name.empty()) {
        return "the line names no tile";
    }
    const std::string shown = "\"" + std::string(name) + "\"";
    if (name.find('/') != std::string_view::npos) {
        return "tile " + shown +
               " is not a plain file name: tiles are read from INPUTDIR itself, "
               "without '/'";
    }
    if (name == "." || name == "..") {
        return "tile " + shown + " is not a file name";
    }
    if (name.find('\0') != std::string_view::npos) {
        return "the tile name holds a zero byte";
    }
    return {};
}

// State for one parse: tiles and error belong to the caller, and lineOfName maps each name to the
// line it first appeared on, so duplicates can be found.
struct Parser {
    std::vector<TilePosition>& tiles;
    PositionsError& error;
    bool haveDim = false;
    std::unordered_map<std::string, int64_t> lineOfName;

    bool tileLine(std::string_view line, int64_t number) {
        // The dim header must come before any tile line.
        if (!haveDim) {
            return fail(error, number, "no \"dim = 2\" line before the first tile");
        }
        const std::vector<std::string_view> fields = split(line, kFieldSeparator);
        // Exactly two separators are expected: the name, an empty series field and the position.
        if (fields.size() != 3) {
            return fail(error, number, "expected \"name; ; (x, y)\"");
        }
        TilePosition tile;
        tile.line = number;
        tile.name = std::string(trim(fields[0]));
        std::string reason = nameReason(tile.name);
        if (!reason.empty()) {
            return fail(error, number, reason);
        }
        if (!trim(fields[1]).empty()) {
            return fail(error, number,
                        "series numbers are not supported: the middle field must be empty");
        }
        std::string_view point = trim(fields[2]);
        if (point.size() < 2 || point.front() != '(' || point.back() != ')') {
            return fail(error, number, "expected the position as \"(x, y)\"");
        }
        const std::vector<std::string_view> coordinates =
            split(point.substr(1, point.size() - 2), ',');
        // Three coordinates get their own message before the general count check.
        if (coordinates.size() == 3) {
            return fail(error, number, "a 3-D position: only 2-D positions (x, y) are supported");
        }
        if (coordinates.size() != 2) {
            return fail(error, number, "expected the position as \"(x, y)\"");
        }
        if (!readCoordinate(coordinates[0], tile.x, reason) ||
            !readCoordinate(coordinates[1], tile.y, reason)) {
            return fail(error, number, reason);
        }
        // Names are compared byte for byte after trimming, and the first line a name appeared on
        // is kept for the message.
        const auto [entry, added] = lineOfName.emplace(tile.name, number);
        if (!added) {
            return fail(error, number,
                        "tile \"" + tile.name + "\" is listed twice (first on line " +
                            std::to_string(entry->second) + ")");
        }
        tiles.push_back(std::move(tile));
        return true;
    }

    bool otherLine(std::string_view line, int64_t number) {
        std::string_view value;
        if (headerValue(line, "dim", value)) {
            int64_t dim = 0;
            if (haveDim) {
                return fail(error, number, "a second \"dim\" line");
            }
            if (!readInteger(value, dim)) {
                return fail(error, number, "expected \"dim = 2\"");
            }
            if (dim == 3) {
                return fail(error, number, "3-D tile configurations (dim = 3) are not supported");
            }
            if (dim != 2) {
                return fail(error, number, "only dim = 2 is supported");
            }
            haveDim = true;
            return true;
        }
        if (headerValue(line, "multiseries", value)) {
            if (value == "false") {
                return true;
            }
            return fail(error, number, "multiseries files are not supported");
        }
        return fail(error, number, "expected \"dim = 2\" or a tile \"name; ; (x, y)\"");
    }

    bool line(std::string_view raw, int64_t number) {
        const std::string_view text = trim(raw);
        // The line is trimmed first, so a '#' after leading white space still marks a comment.
        if (text.empty() || text.front() == kCommentMark) {
            return true;
        }
        // A ';' anywhere in the line, even where a header value would be, makes it a tile line.
        if (text.find(kFieldSeparator) != std::string_view::npos) {
            return tileLine(text, number);
        }
        return otherLine(text, number);
    }
};

// Of the tiles holding the low and the high extreme, the one listed later:
// the earlier ones were fine together.
size_t blamed(size_t low, size_t high) {
    return low > high ? low : high;
}

// Finds the first tile holding the smallest and the first holding the largest coordinate on the
// axis the member pointer picks. Ties keep the earlier tile. Needs at least one tile, which
// parseTilePositions checks beforehand.
bool checkSpread(const std::vector<TilePosition>& tiles, int64_t TilePosition::*axis,
                 const char* axisName, PositionsError& error) {
    size_t low = 0;
    size_t high = 0;
    for (size_t n = 1; n < tiles.size(); ++n) {
        if (tiles[n].*axis < tiles[low].*axis) {
            low = n;
        }
        if (tiles[n].*axis > tiles[high].*axis) {
            high = n;
        }
    }
    // Coordinates are within 2^53, so the difference cannot overflow.
    if (tiles[high].*axis - tiles[low].*axis <= kLargestMosaicSide) {
        return true;
    }
    // The tile at the other extreme is named in the message as well.
    const size_t later = blamed(low, high);
    const TilePosition& tile = tiles[later];
    const TilePosition& other = tiles[later == low ? high : low];
    return fail(error, tile.line,
                "tile \"" + tile.name + "\" lies " +
                    std::to_string(tiles[high].*axis - tiles[low].*axis) + " samples in " +
                    axisName + " from tile \"" + other.name + "\": more than a stack can hold (" +
                    std::to_string(kLargestMosaicSide) + ")");
}

}  // namespace

bool parseTilePositions(std::string_view text, std::vector<TilePosition>& tiles,
                        PositionsError& error) {
    // Both outputs are reset on entry; after a failure tiles keeps the tiles read before the
    // failing line.
    tiles.clear();
    error = PositionsError{};
    if (startsWith(text, kByteOrderMark)) {
        text.remove_prefix(kByteOrderMark.size());
    }
    Parser parser{tiles, error, false, {}};
    int64_t number = 0;
    size_t from = 0;
    while (from < text.size()) {
        ++number;
        // A lone CR, a lone LF and a CRLF each end one line; the LF of a CRLF is skipped below so
        // it does not count as another line. Text that ends in a newline gives no empty last line,
        // as the loop stops once from reaches the end.
        const size_t end = text.find_first_of("\r\n", from);
        const std::string_view line =
            text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        if (!parser.line(line, number)) {
            return false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        from = end + 1;
        if (text[end] == '\r' && from < text.size() && text[from] == '\n') {
            ++from;
        }
    }
    if (tiles.empty()) {
        return fail(error, 0, "lists no tiles");
    }
    // x is checked first, so when both axes are too wide only the x error is reported.
    return checkSpread(tiles, &TilePosition::x, "x", error) &&
           checkSpread(tiles, &TilePosition::y, "y", error);
}

bool readTilePositionsFile(const std::string& path, std::vector<TilePosition>& tiles,
                           PositionsError& error) {
    tiles.clear();
    // O_CLOEXEC keeps the descriptor out of any child process.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(error, 0, std::string("cannot open: ") + std::strerror(errno));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // errno is saved before close, which may change it.
            const int readError = errno;
            close(fd);
            return fail(error, 0, std::string("cannot read: ") + std::strerror(readError));
        }
        if (got == 0) {
            break;
        }
        // Checked before appending, so the text never grows past kLargestFile.
        if (text.size() + static_cast<size_t>(got) > kLargestFile) {
            close(fd);
            return fail(error, 0, "larger than 256 MiB: not a tile configuration");
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return parseTilePositions(text, tiles, error);
}

std::string positionsErrorMessage(const std::string& path, const PositionsError& error) {
    std::string message = "quiltra: " + path + ": ";
    if (error.line > 0) {
        message += "line " + std::to_string(error.line) + ": ";
    }
    return message + error.reason + "\n";
}

bool mosaicExtentOf(const std::vector<TilePosition>& tiles, const std::vector<TileSize>& sizes,
                    PositionsExtent& extent, PositionsError& error) {
    extent = PositionsExtent{};
    // Each edge remembers which tile set it, so the error can blame a tile.
    struct Edge {
        int64_t value = 0;
        size_t tile = 0;
    };
    bool any = false;
    Edge left, right, top, bottom;
    for (size_t n = 0; n < tiles.size() && n < sizes.size(); ++n) {
        // Tiles without a positive size, and positions beyond the end of sizes, have no part in
        // the extent.
        if (sizes[n].width <= 0 || sizes[n].height <= 0) {
            continue;
        }
        int64_t tileRight = 0;
        int64_t tileBottom = 0;
        // The sum of a position and a size can exceed int64 only near its limit; an overflow is
        // reported instead of wrapping.
        if (__builtin_add_overflow(tiles[n].x, sizes[n].width, &tileRight) ||
            __builtin_add_overflow(tiles[n].y, sizes[n].height, &tileBottom)) {
            return fail(error, tiles[n].line,
                        "tile \"" + tiles[n].name + "\" reaches past any stack a TIFF can hold");
        }
        if (!any || tiles[n].x < left.value) {
            left = Edge{tiles[n].x, n};
        }
        if (!any || tileRight > right.value) {
            right = Edge{tileRight, n};
        }
        if (!any || tiles[n].y < top.value) {
            top = Edge{tiles[n].y, n};
        }
        if (!any || tileBottom > bottom.value) {
            bottom = Edge{tileBottom, n};
        }
        any = true;
    }
    // With no sized tile, extent stays default-constructed and no error is set.
    if (!any) {
        return true;
    }
    int64_t width = 0;
    int64_t height = 0;
    // Example: tiles at x 0 and 900, each 100 wide, give left 0, right 1000 and a width of 1000.
    const bool wideOverflow = __builtin_sub_overflow(right.value, left.value, &width);
    const bool highOverflow = __builtin_sub_overflow(bottom.value, top.value, &height);
    if (wideOverflow || width > kLargestMosaicSide) {
        // The tile blamed is the later-listed of the tile that set the left edge and the tile that
        // set the right edge.
        const TilePosition& tile = tiles[blamed(left.tile, right.tile)];
        return fail(error, tile.line,
                    "tile \"" + tile.name + "\" makes the mosaic " +
                        (wideOverflow ? std::string("too") : std::to_string(width) + " samples") +
                        " wide: a stack holds at most " + std::to_string(kLargestMosaicSide));
    }
    if (highOverflow || height > kLargestMosaicSide) {
        const TilePosition& tile = tiles[blamed(top.tile, bottom.tile)];
        return fail(error, tile.line,
                    "tile \"" + tile.name + "\" makes the mosaic " +
                        (highOverflow ? std::string("too") : std::to_string(height) + " samples") +
                        " high: a stack holds at most " + std::to_string(kLargestMosaicSide));
    }
    extent.minX = left.value;
    extent.minY = top.value;
    extent.mosaicWidth = width;
    extent.mosaicHeight = height;
    return true;
}

// Subtracting the minimum puts the leftmost and topmost positions at 0, so each tile that counted
// toward extent gets a non-negative origin.
TileOrigin shiftedOrigin(const TilePosition& tile, const PositionsExtent& extent) {
    TileOrigin origin;
    origin.x = tile.x - extent.minX;
    origin.y = tile.y - extent.minY;
    return origin;
}

// A name written here must parse back unchanged. That rules out a leading or trailing blank that
// trim would remove, a leading '#', and any '/', ';', CR, LF or zero byte. The explicit length 5
// lets the view hold the zero byte.
bool writableTileName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.front() == kCommentMark ||
        isBlank(name.front()) || isBlank(name.back())) {
        return false;
    }
    return name.find_first_of(std::string_view("/;\r\n\0", 5)) == std::string_view::npos;
}

// Stops at the first name that cannot round-trip and puts it in unwritable; text then holds only
// the lines before that tile.
bool formatTilePositions(const PositionsHeader& header, const std::vector<TilePosition>& tiles,
                         std::string& text, std::string& unwritable) {
    text =
        "# Tile positions from quiltra, in samples, in the tiles' own frame (before the "
        "turn)\n";
    text += "# turn = " + std::string(turnName(header.turn)) +
            ", stack width = " + std::to_string(header.stackWidth) +
            ", stack length = " + std::to_string(header.stackLength) + "\n";
    // The header parseTilePositions needs before any tile; the two comment lines above it are
    // skipped when the file is read.
    text += "dim = 2\n";
    for (const TilePosition& tile : tiles) {
        if (!writableTileName(tile.name)) {
            unwritable = tile.name;
            return false;
        }
        // Coordinates are written as integers, which readCoordinate reads back unchanged.
        text +=
            tile.name + "; ; (" + std::to_string(tile.x) + ", " + std::to_string(tile.y) + ")\n";
    }
    return true;
}
