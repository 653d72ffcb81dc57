#include "montage_pattern.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int64_t kCentreX = 420;
constexpr int64_t kCentreY = 300;
// Far beyond any montage; keeps the squared distance well inside 64 bits.
constexpr int64_t kReach = int64_t{1} << 20;

constexpr int64_t kMid = 32768;
constexpr int64_t kRingAmplitude = 30000;
constexpr int64_t kSwellAmplitude = 6000;
constexpr int64_t kGridDepth = 2500;

// Ring radius is measured in 1/256 sample; one ring is 128 samples wide.
constexpr uint64_t kRingPeriodMask = (uint64_t{128} << 8) - 1;
constexpr uint64_t kPageShift = (uint64_t{128} << 8) / 5;
// The swell runs along x + 2y with a period of 4096 samples; where it adds
// to a ring's crest or trough the sum clips at 65535 or 0.
constexpr uint64_t kSwellPeriodMask = 4095;

// A sine-like wave built from two parabolas: continuous with a continuous
// slope, exact in integers. `phase` is one period in 0..65535.
int64_t wave(uint64_t phase, int64_t amplitude) {
    const auto u = static_cast<int64_t>(phase);
    if (u < 32768) {
        return (amplitude * 16 * u * (32768 - u)) >> 32;
    }
    return -((amplitude * 16 * (u - 32768) * (65536 - u)) >> 32);
}

// What a position looks like before the page is known.
struct Point {
    uint64_t radius;  // 1/256 sample
    int64_t base;     // everything but the ring
};

Point point(int64_t x, int64_t y) {
    const int64_t dx = std::clamp(x, -kReach, kReach) - kCentreX;
    const int64_t dy = std::clamp(y, -kReach, kReach) - kCentreY;
    // dx*dx + dy*dy is exact in a double, sqrt is correctly rounded and the
    // scale is a power of two, so this is the same everywhere.
    const double distance = std::sqrt(static_cast<double>(dx * dx + dy * dy));
    // Unsigned arithmetic wraps, which is the modulo wanted for the phases.
    const uint64_t along = static_cast<uint64_t>(x) + 2 * static_cast<uint64_t>(y);
    int64_t base = kMid + wave((along & kSwellPeriodMask) << 4, kSwellAmplitude);
    if ((static_cast<uint64_t>(x) & 63) == 0 || (static_cast<uint64_t>(y) & 63) == 0) {
        base -= kGridDepth;
    }
    return {static_cast<uint64_t>(distance * 256.0), base};
}

uint16_t sample(const Point& at, int64_t page) {
    const uint64_t ring = (at.radius + static_cast<uint64_t>(page) * kPageShift) & kRingPeriodMask;
    const int64_t value = at.base + wave(ring << 1, kRingAmplitude);
    return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 65535));
}

}  // namespace

uint16_t montageSample(int64_t x, int64_t y, int32_t page) {
    return sample(point(x, y), page);
}

void montageRows(int64_t x, int64_t y, int32_t firstPage, int32_t pageCount, uint16_t* const* rows,
                 size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Point at = point(x + static_cast<int64_t>(i), y);
        for (int32_t p = 0; p < pageCount; ++p) {
            rows[p][i] = sample(at, int64_t{firstPage} + p);
        }
    }
}
