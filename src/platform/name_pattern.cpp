/*
 * Matches a name against a '*' pattern, folding only ASCII letters, in one loop that remembers
 * just the last star seen and backtracks to it.
 */
#include "platform/name_pattern.h"

#include <cstddef>

namespace {

unsigned char foldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool sameByte(char a, char b) {
    return foldAscii(static_cast<unsigned char>(a)) == foldAscii(static_cast<unsigned char>(b));
}

}  // namespace

bool nameMatchesPattern(std::string_view name, std::string_view pattern) {
    // Greedy match with backtracking to the last '*': linear-ish, no recursion.
    size_t n = 0;
    size_t p = 0;
    size_t starP = std::string_view::npos;
    size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && sameByte(pattern[p], name[n])) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Leftover stars match the empty run, so "*.txt*" accepts "a.txt".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}
