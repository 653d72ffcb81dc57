/*
 * Plain-text encoding used by the plan and part records. The writer joins words with single spaces
 * and starts each line without one. The reader matches the same words and numbers in the same
 * order, skipping any spaces and newlines between them. Raw bytes travel with a length prefix, so
 * they can contain any byte.
 */
#include "run/plan_text.h"

#include <xxhash.h>

#include <cstdio>
#include <cstring>

void PlanTextWriter::word(const char* w) {
    // No space is added at the start of the text or right after a newline, so every word is
    // separated by exactly one space.
    if (!text.empty() && text.back() != '\n') {
        text += ' ';
    }
    text += w;
}

void PlanTextWriter::number(uint64_t n) {
    word(std::to_string(n).c_str());
}

void PlanTextWriter::signedNumber(int64_t n) {
    word(std::to_string(n).c_str());
}

void PlanTextWriter::bytes(const std::string& b) {
    bytes(b.data(), b.size());
}

void PlanTextWriter::bytes(const void* data, size_t count) {
    // The raw bytes follow the colon directly. The next word then adds the space that ends them.
    word((std::to_string(count) + ":").c_str());
    text.append(static_cast<const char*>(data), count);
}

void PlanTextReader::skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n')) {
        ++at_;
    }
}

bool PlanTextReader::atEnd() {
    skipSpace();
    return at_ == text_.size();
}

bool PlanTextReader::word(const char* expected) {
    skipSpace();
    const size_t length = std::strlen(expected);
    if (text_.compare(at_, length, expected) != 0) {
        return false;
    }
    const size_t after = at_ + length;
    // A match must end at a space, a newline or the end of the text, so "part" does not match the
    // start of "parts".
    if (after < text_.size() && text_[after] != ' ' && text_[after] != '\n') {
        return false;
    }
    at_ = after;
    return true;
}

bool PlanTextReader::number(uint64_t& n) {
    skipSpace();
    n = 0;
    size_t digits = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        const uint64_t digit = static_cast<uint64_t>(text_[at_] - '0');
        // Overflow is caught before the multiply: 18446744073709551615 is accepted, but one more
        // is refused. Parsing stops at the first non-digit without needing a separator, which lets
        // bytes() find the colon right after the count.
        if (n > (UINT64_MAX - digit) / 10) {
            return false;
        }
        n = n * 10 + digit;
        ++at_;
        ++digits;
    }
    return digits > 0;
}

bool PlanTextReader::signedNumber(int64_t& n) {
    skipSpace();
    const bool negative = at_ < text_.size() && text_[at_] == '-';
    if (negative) {
        ++at_;
    }
    uint64_t magnitude = 0;
    // "-0" reads as 0. INT64_MIN is refused, because its magnitude is greater than INT64_MAX.
    if (!number(magnitude) || magnitude > uint64_t{INT64_MAX}) {
        return false;
    }
    n = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

bool PlanTextReader::bytes(std::string& b, uint64_t most) {
    uint64_t count = 0;
    if (!number(count) || count > most || at_ >= text_.size() || text_[at_] != ':') {
        return false;
    }
    ++at_;
    // After the colon, at_ is at most the size of the text, so this subtraction cannot wrap. A
    // count larger than the bytes that remain is refused.
    if (count > text_.size() - at_) {
        return false;
    }
    b.assign(text_, at_, static_cast<size_t>(count));
    at_ += static_cast<size_t>(count);
    return true;
}

std::string hashText(const std::string& bytes) {
    char hex[17];
    // The hash is written as 16 lowercase hex digits, zero-padded, and hex has room for the
    // terminating NUL.
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(bytes.data(), bytes.size())));
    return hex;
}
