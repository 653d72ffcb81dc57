#include "run/natural_order.h"

#include <algorithm>
#include <cstddef>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

unsigned char byteOf(char c) {
    return static_cast<unsigned char>(c);
}

// The end of the digit run that starts at `from`.
size_t digitRunEnd(std::string_view text, size_t from) {
    while (from < text.size() && isDigit(text[from])) {
        ++from;
    }
    return from;
}

size_t skipZeros(std::string_view text, size_t from, size_t end) {
    while (from < end && text[from] == '0') {
        ++from;
    }
    return from;
}

// Steps 1 and 2 of the order: negative when a comes first, positive when b
// does, 0 when the names differ at most in bytes that byte order must settle.
int naturalCompare(std::string_view a, std::string_view b) {
    int zerosVerdict = 0;  // step 2, from the first run whose zeros differ
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            const size_t aEnd = digitRunEnd(a, i);
            const size_t bEnd = digitRunEnd(b, j);
            const size_t aFirst = skipZeros(a, i, aEnd);
            const size_t bFirst = skipZeros(b, j, bEnd);
            // Without leading zeros the longer run is the larger number, and
            // runs of one length compare digit by digit.
            const size_t aLength = aEnd - aFirst;
            const size_t bLength = bEnd - bFirst;
            if (aLength != bLength) {
                return aLength < bLength ? -1 : 1;
            }
            const int digits = a.substr(aFirst, aLength).compare(b.substr(bFirst, bLength));
            if (digits != 0) {
                return digits;
            }
            const size_t aZeros = aFirst - i;
            const size_t bZeros = bFirst - j;
            if (zerosVerdict == 0 && aZeros != bZeros) {
                zerosVerdict = aZeros < bZeros ? -1 : 1;
            }
            i = aEnd;
            j = bEnd;
            continue;
        }
        // A byte against a byte, or against a digit run's first digit.
        if (a[i] != b[j]) {
            return byteOf(a[i]) < byteOf(b[j]) ? -1 : 1;
        }
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size()) {
        return i < a.size() ? 1 : -1;
    }
    return zerosVerdict;
}

}  // namespace

bool parseNameOrder(std::string_view text, NameOrder& out) {
    if (text == "bytes") {
        out = NameOrder::kBytes;
        return true;
    }
    if (text == "natural") {
        out = NameOrder::kNatural;
        return true;
    }
    return false;
}

bool naturalLess(std::string_view a, std::string_view b) {
    const int verdict = naturalCompare(a, b);
    if (verdict != 0) {
        return verdict < 0;
    }
    return a < b;
}

void sortTiles(TileList& tiles, NameOrder order) {
    if (order == NameOrder::kNatural) {
        std::sort(tiles.begin(), tiles.end(),
                  [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
    } else {
        std::sort(tiles.begin(), tiles.end());
    }
}

OrderDifference compareNameOrders(const TileList& tiles) {
    // Both orders are total, so they list the tiles alike exactly when the
    // byte-sorted list is also in natural order.
    TileList inBytes = tiles;
    std::sort(inBytes.begin(), inBytes.end());
    OrderDifference difference;
    for (size_t n = 1; n < inBytes.size(); ++n) {
        if (naturalLess(inBytes[n], inBytes[n - 1])) {
            difference.differs = true;
            difference.firstInBytes = inBytes[n - 1];
            difference.firstInNatural = inBytes[n];
            break;
        }
    }
    return difference;
}
