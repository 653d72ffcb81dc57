/*
 * Builds the standard-error explanations that follow a refusal's fixed message, for tiles the
 * check pass refused and for grid settings that cannot be used. It also formats page traits and
 * byte counts for these and other messages. Each explanation fills one of the reason format
 * strings with the path, the page counted from 1, and a description of what was found.
 */
#include "run/refusal_reasons.h"

#include <cstdio>

#include "common/console.h"
#include "common/exit_status.h"

namespace {

const char* sampleFormatName(uint16_t format) {
    switch (format) {
        case SAMPLEFORMAT_UINT:
            return "unsigned integer";
        case SAMPLEFORMAT_INT:
            return "signed integer";
        case SAMPLEFORMAT_IEEEFP:
            return "floating point";
        case SAMPLEFORMAT_VOID:
            return "untyped";
        case SAMPLEFORMAT_COMPLEXINT:
            return "complex integer";
        case SAMPLEFORMAT_COMPLEXIEEEFP:
            return "complex floating point";
        default:
            return "unknown sample format";
    }
}

std::string photometricName(uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
            return "grey, white is zero";
        case PHOTOMETRIC_MINISBLACK:
            return "grey";
        case PHOTOMETRIC_RGB:
            return "RGB";
        case PHOTOMETRIC_PALETTE:
            return "palette";
        case PHOTOMETRIC_MASK:
            return "mask";
        case PHOTOMETRIC_SEPARATED:
            return "CMYK";
        case PHOTOMETRIC_YCBCR:
            return "YCbCr";
        case PHOTOMETRIC_CIELAB:
            return "CIE L*a*b*";
        default:
            return "photometric " + std::to_string(photometric);
    }
}

// Any tag other than the width and the length is named BitsPerSample.
const char* tagName(int tag) {
    switch (tag) {
        case TIFFTAG_IMAGEWIDTH:
            return "ImageWidth";
        case TIFFTAG_IMAGELENGTH:
            return "ImageLength";
        default:
            return "BitsPerSample";
    }
}

// What is out of range: "X_SIZE 0, OVERLAP 120".
std::string badSettings(const GridSettings& grid) {
    std::string text;
    const auto add = [&text](const char* name, int32_t value) {
        text += (text.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(value);
    };
    // Sizes below 1 and an overlap above 100 are listed. Each name after the first gets a comma
    // before it.
    if (grid.x_size < 1) {
        add("X_SIZE", grid.x_size);
    }
    if (grid.y_size < 1) {
        add("Y_SIZE", grid.y_size);
    }
    if (grid.overlap > 100) {
        add("OVERLAP", grid.overlap);
    }
    return text;
}

}  // namespace

std::string describePage(const PageTraits& page) {
    // Example: 16 bits, unsigned, 1 sample, grey and contiguous gives "16-bit unsigned integer, 1
    // sample per pixel (grey)".
    std::string text = page.haveBitsPerSample ? std::to_string(page.bitsPerSample) + "-bit "
                                              : std::string("no BitsPerSample, ");
    text += sampleFormatName(page.sampleFormat);
    text += ", " + std::to_string(page.samplesPerPixel) +
            (page.samplesPerPixel == 1 ? " sample per pixel" : " samples per pixel");
    std::string kind = page.havePhotometric ? photometricName(page.photometric) : "";
    // Planar is named only when a pixel has more than one sample.
    if (page.planarConfig == PLANARCONFIG_SEPARATE && page.samplesPerPixel > 1) {
        kind += kind.empty() ? "planar" : ", planar";
    }
    if (!kind.empty()) {
        text += " (" + kind + ")";
    }
    return text;
}

void explainTileRefusal(const std::string& path, const TileCheck& check) {
    // Pages are counted from 1 in the message.
    const long long page = static_cast<long long>(check.page + 1);
    switch (check.problem) {
        case TileProblem::kNone:
        // A tile short of memory gets no line here, because its fixed message stands alone.
        case TileProblem::kNoMemory:
            break;
        case TileProblem::kCannotOpen:
            say(stderr, reason::kTileNotOpened, path.c_str(), check.whyNotOpened.c_str());
            break;
        case TileProblem::kMissingTag:
            // check.value holds the missing tag's number, and the rule is given with no hint.
            say(stderr, reason::kPageFormat, path.c_str(), page,
                (std::string("no ") + tagName(check.value) + " tag").c_str(), reason::kTileRule,
                "");
            break;
        case TileProblem::kBitsPerSample:
        case TileProblem::kSamplesPerPixel: {
            const PageTraits& traits = check.pageTraits;
            // The hint stays empty unless the case below applies; snprintf keeps it within 256
            // bytes.
            char hint[256] = "";
            const int samples = traits.samplesPerPixel;
            // tifffile writes a stack of 3 or 4 slices as one colour image
            // unless told otherwise: RGB, or planar when the slices are large.
            if ((samples == 3 || samples == 4) &&
                ((traits.havePhotometric && traits.photometric == PHOTOMETRIC_RGB) ||
                 traits.planarConfig == PLANARCONFIG_SEPARATE)) {
                std::snprintf(hint, sizeof hint, reason::kSlicesHint, samples, samples);
            }
            say(stderr, reason::kPageFormat, path.c_str(), page, describePage(traits).c_str(),
                reason::kTileRule, hint);
            break;
        }
        case TileProblem::kStackSize:
            say(stderr, reason::kStackTooLarge, path.c_str(),
                static_cast<long long>(check.stackWidth), static_cast<long long>(check.stackLength),
                (std::to_string(check.pageCount) + (check.pageCount == 1 ? " page" : " pages"))
                    .c_str());
            break;
    }
}

void explainGridRefusal(const GridSettings& grid, bool fromArguments, const DescriptionRead& read,
                        const std::string& prefix) {
    const std::string bad = badSettings(grid);
    // There are three cases: all three numbers came from the command line, no description file was
    // found in the input directory, or a file gave the settings.
    if (fromArguments) {
        say(stderr, reason::kGridFromArguments, bad.c_str(), reason::kGridRule);
    } else if (read.path.empty()) {
        // An empty prefix means the current directory and is shown as ./.
        say(stderr, reason::kNoDescription, prefix.empty() ? "./" : prefix.c_str());
    } else {
        // The missing grid line is mentioned only when the file gave no grid and a size is still
        // below 1.
        const bool gridMissing = !read.gaveGrid && (grid.x_size < 1 || grid.y_size < 1);
        say(stderr, reason::kGridFromFile, read.path.c_str(), bad.c_str(), reason::kGridRule,
            gridMissing ? reason::kNoGridLine : "");
    }
}

std::string readableBytes(uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Below 1 KiB the exact count is given.
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // Divides by 1024 until the value is below 1024 or the unit is EiB, the largest: 13107200
    // bytes is 12800 KiB, then 12.5 MiB.
    while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}
