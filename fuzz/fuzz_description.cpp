// The description file reader, its directive matcher and the command-line
// number rule, all on the same bytes.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/grid_settings.h"
#include "run/argument_number.h"
#include "run/montage_description.h"
#include "run/scan_directives.h"
#include "scratch_dir.h"

namespace {

// The two formats the description reader matches its lines against.
constexpr std::string_view kGridFormat = "%*[^(](%*d%*[^(]( %d by %d)";
constexpr std::string_view kOverlapFormat = "%*[^O]Overlap %d";

// Puts the input's first byte just before the reader's 64 KiB read boundary,
// behind one line that names no setting.
constexpr size_t kPaddingLine = 64 * 1024 - 1;

bool sameSettings(const GridSettings& a, const GridSettings& b) {
    return a.x_size == b.x_size && a.y_size == b.y_size && a.overlap == b.overlap;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_description: %s\n", what);
    std::abort();
}

GridSettings readDescription(const std::string& bytes) {
    writeScratchFile("montage.txt", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    GridSettings settings;
    readMontageDescription(scratchPrefix(), settings);
    return settings;
}

// The number rule against the C library's strtoll in the C locale.
void checkArgumentNumber(const std::string& text) {
    int32_t value = 12345;
    const bool taken = readArgumentNumber(text.c_str(), value);
    errno = 0;
    char* end = nullptr;
    const long long expected = std::strtoll(text.c_str(), &end, 10);
    const bool valid =
        end != text.c_str() && errno == 0 && expected >= INT32_MIN && expected <= INT32_MAX;
    if (taken != valid || (taken && value != expected) || (!taken && value != 12345)) {
        std::fprintf(stderr, "readArgumentNumber: taken %d value %d, strtoll %lld errno %d\n",
                     taken, value, expected, errno);
        fail("the number rule differs from strtoll");
    }
}

void checkDirectives(std::string_view text, std::string_view format) {
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;
    const int stored = scanDirectives(text, format, {&a, &b, &c});
    if (stored < 0 || stored > 3) {
        fail("scanDirectives stored more targets than it was given");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    scratchPrefix();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const GridSettings settings = readDescription(bytes);
    // A line with no marker ahead of the text changes nothing, wherever the
    // reads split the rest.
    const GridSettings padded = readDescription(std::string(kPaddingLine - 1, 'x') + '\n' + bytes);
    if (!sameSettings(settings, padded)) {
        std::fprintf(stderr, "settings %d %d %d, after a padding line %d %d %d\n", settings.x_size,
                     settings.y_size, settings.overlap, padded.x_size, padded.y_size,
                     padded.overlap);
        fail("a leading line without settings changed the settings");
    }

    checkArgumentNumber(bytes);  // std::string keeps a NUL after the bytes

    checkDirectives(bytes, kGridFormat);
    checkDirectives(bytes, kOverlapFormat);
    // Arbitrary formats too: the first half of the input against the second.
    const std::string_view view(bytes);
    checkDirectives(view.substr(size / 2), view.substr(0, size / 2));
    return 0;
}
