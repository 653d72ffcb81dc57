/*
 * Matches text against a small scanf-like format and stores parsed integers through the given
 * pointers in order. Matcher walks format and text with one cursor each, and every step consumes
 * one directive. The first failure ends the match, and values stored before it are kept. A space
 * in the format skips space in the text, %% matches a percent sign, %d and %*d read a decimal
 * number, %*[...] skips a nonempty run from a set, and any other character must appear as is. The
 * result counts values stored, not directives matched.
 */
#include "run/scan_directives.h"

#include <cstddef>
#include <limits>

#include "run/ascii_number.h"

namespace {

// The low 32 bits as a two's-complement int32, spelled out so no narrowing
// conversion of an out-of-range value is involved.
int32_t low32Bits(int64_t value) {
    // 4294967295 keeps the bits 0xFFFFFFFF, which exceed the int32 maximum, so 2^32 is taken off
    // and -1 results; 2147483648 likewise becomes -2147483648.
    const uint32_t bits = static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
    int64_t low = bits;
    if (low > std::numeric_limits<int32_t>::max()) {
        low -= int64_t{1} << 32;
    }
    return static_cast<int32_t>(low);
}

class Matcher {
public:
    // Holds iterators into targets, so a Matcher must not outlive the call that built the list;
    // scanDirectives creates and runs it in one expression.
    Matcher(std::string_view text, std::string_view format, std::initializer_list<int32_t*> targets)
        : text_(text), format_(format), next_target_(targets.begin()), end_target_(targets.end()) {}

    int run() {
        while (f_ < format_.size() && step()) {
        }
        return stored_;
    }

private:
    // Matches one directive; false when it fails and the match is over.
    bool step() {
        const char c = format_[f_];
        if (isAsciiSpace(c)) {
            ++f_;
            skipTextSpace();
            return true;
        }
        if (c != '%') {
            ++f_;
            return literal(c);
        }
        ++f_;
        const bool discard = f_ < format_.size() && format_[f_] == '*';
        if (discard) {
            ++f_;
        }
        if (f_ >= format_.size()) {
            return false;
        }
        const char kind = format_[f_++];
        if (kind == '%' && !discard) {
            return literal('%');
        }
        if (kind == 'd') {
            return number(discard);
        }
        // Only a discarded scanset is supported; %[ without '*', %*% and any other conversion end
        // the match.
        if (kind == '[' && discard) {
            return scanset();
        }
        return false;
    }

    bool literal(char c) {
        if (t_ < text_.size() && text_[t_] == c) {
            ++t_;
            return true;
        }
        return false;
    }

    void skipTextSpace() { t_ = skipAsciiSpace(text_, t_); }

    bool number(bool discard) {
        // With no target left, a %d that would store fails before any text is read; a discarded
        // one still reads.
        if (!discard && next_target_ == end_target_) {
            return false;
        }
        const DecimalPrefix number = scanDecimalPrefix(text_, t_);
        t_ = number.end;
        if (!number.found) {
            return false;
        }
        // A magnitude at the cap saturates to the 64-bit limit of its sign.
        int64_t value = 0;
        if (number.negative) {
            value = number.magnitude == kDecimalMagnitudeCap
                        ? std::numeric_limits<int64_t>::min()
                        : -static_cast<int64_t>(number.magnitude);
        } else {
            value = number.magnitude == kDecimalMagnitudeCap
                        ? std::numeric_limits<int64_t>::max()
                        : static_cast<int64_t>(number.magnitude);
        }
        // The saturated 64-bit value is narrowed to its low 32 bits, so out-of-range numbers wrap
        // rather than clamp.
        if (!discard) {
            **next_target_++ = low32Bits(value);
            ++stored_;
        }
        return true;
    }

    // The set runs to the next ']', except that a ']' right after '[' or '[^'
    // is a member, as in scanf.
    bool scanset() {
        bool negated = false;
        if (f_ < format_.size() && format_[f_] == '^') {
            negated = true;
            ++f_;
        }
        const std::size_t first = f_;
        // For "%*[]a]" the set is "]a": the first ']' is a member and the second closes the set.
        if (f_ < format_.size() && format_[f_] == ']') {
            ++f_;
        }
        const std::size_t close = format_.find(']', f_);
        if (close == std::string_view::npos) {
            f_ = format_.size();
            return false;
        }
        const std::string_view members = format_.substr(first, close - first);
        f_ = close + 1;
        const std::size_t start = t_;
        while (t_ < text_.size() &&
               (members.find(text_[t_]) != std::string_view::npos) != negated) {
            ++t_;
        }
        // An empty run fails, so at least one character must match the set.
        return t_ > start;
    }

    std::string_view text_;
    std::string_view format_;
    std::size_t t_ = 0;
    std::size_t f_ = 0;
    int32_t* const* next_target_;
    int32_t* const* end_target_;
    int stored_ = 0;
};

}  // namespace

int scanDirectives(std::string_view text, std::string_view format,
                   std::initializer_list<int32_t*> targets) {
    return Matcher(text, format, targets).run();
}
