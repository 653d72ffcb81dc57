// The plain text of the plan and the parts' records: words and unsigned
// numbers separated by spaces and newlines, and byte strings as LENGTH:BYTES,
// so that any path or edge byte goes through unchanged. The reader never
// reads past its text: a cut or damaged file is just a failed read.
#pragma once

#include <cstdint>
#include <string>

struct PlanTextWriter {
    std::string text;
    void word(const char* w);
    void number(uint64_t n);
    void signedNumber(int64_t n);
    void bytes(const std::string& b);
    void bytes(const void* data, size_t count);
    void endLine() { text += '\n'; }
};

class PlanTextReader {
public:
    explicit PlanTextReader(const std::string& text, size_t from = 0) : text_(text), at_(from) {}
    bool word(const char* expected);
    bool number(uint64_t& n);
    bool signedNumber(int64_t& n);
    // A number that must fit the type's range.
    template <typename T>
    bool boundedNumber(T& n, uint64_t most) {
        uint64_t v = 0;
        if (!number(v) || v > most) {
            return false;
        }
        n = static_cast<T>(v);
        return true;
    }
    bool bytes(std::string& b, uint64_t most);
    size_t position() const { return at_; }
    bool atEnd();

private:
    void skipSpace();
    const std::string& text_;
    size_t at_;
};

// XXH3 (64 bits) of the bytes, as 16 hex digits.
std::string hashText(const std::string& bytes);
