#include "run/montage_description.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/directory_entries.h"
#include "run/scan_directives.h"

namespace {

constexpr std::string_view kPositionsMarker = "Montage Positions - ";
constexpr std::string_view kOverlapMarker = "Montage=";
constexpr std::string_view kGridFormat = "%*[^(](%*d%*[^(]( %d by %d)";
constexpr std::string_view kOverlapFormat = "%*[^O]Overlap %d";

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
// Description files may be DOS text, where Ctrl-Z marks the end of the data.
constexpr char kEndOfText = '\x1A';

// The lexically first match by bytes, so repeated runs on the same directory
// always read the same file.
void findDescription(const std::string& prefix, DescriptionRead& read) {
    std::vector<std::string> names;
    // An unreadable directory has no description; the tile search reports it.
    if (!matchingEntryNames(prefix, kDescriptionPattern, names) || names.empty()) {
        return;
    }
    std::sort(names.begin(), names.end());
    read.path = prefix + names.front();
    read.others.assign(names.begin() + 1, names.end());
}

void applyLine(const std::string& line, GridSettings& settings, DescriptionRead& read) {
    // The markers may sit anywhere in the line, but the line is parsed as
    // text, which ends at its first zero byte.
    std::string_view text(line);
    text = text.substr(0, text.find('\0'));
    if (line.find(kPositionsMarker) != std::string::npos) {
        if (scanDirectives(text, kGridFormat, {&settings.x_size, &settings.y_size}) > 0) {
            read.gaveGrid = true;
        }
    }
    if (line.find(kOverlapMarker) != std::string::npos) {
        if (scanDirectives(text, kOverlapFormat, {&settings.overlap}) > 0) {
            read.gaveOverlap = true;
        }
    }
}

// Splits the bytes into lines as DOS text mode would: CR LF reads as LF, a
// lone CR stays, Ctrl-Z ends the data.
class LineSplitter {
public:
    LineSplitter(GridSettings& settings, DescriptionRead& read)
        : settings_(settings), read_(read) {}

    // False once Ctrl-Z has ended the data.
    bool feed(const char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const char c = bytes[i];
            if (c == kEndOfText) {
                return false;
            }
            if (pending_cr_) {
                pending_cr_ = false;
                if (c == kLineFeed) {
                    endLine();
                    continue;
                }
                line_ += kCarriageReturn;
            }
            if (c == kCarriageReturn) {
                pending_cr_ = true;
            } else if (c == kLineFeed) {
                endLine();
            } else {
                line_ += c;
            }
        }
        return true;
    }

    void finish() {
        if (pending_cr_) {
            line_ += kCarriageReturn;
            pending_cr_ = false;
        }
        endLine();
    }

private:
    void endLine() {
        if (!line_.empty()) {
            applyLine(line_, settings_, read_);
        }
        line_.clear();
    }

    GridSettings& settings_;
    DescriptionRead& read_;
    std::string line_;
    bool pending_cr_ = false;
};

}  // namespace

DescriptionRead readMontageDescription(const std::string& prefix, GridSettings& settings) {
    DescriptionRead found;
    findDescription(prefix, found);
    const std::string& path = found.path;
    if (path.empty()) {
        return found;
    }
    // Only a regular file is a description: a FIFO, a device such as
    // /dev/zero or a directory named like one is not read. Non-blocking so
    // that opening a FIFO cannot stall the run waiting for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return found;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return found;
    }
    LineSplitter lines(settings, found);
    char chunk[64 * 1024];
    bool more = true;
    while (more) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A directory, a read error or the end: what was read so far counts.
        if (got <= 0) {
            break;
        }
        more = lines.feed(chunk, static_cast<std::size_t>(got));
    }
    lines.finish();
    close(fd);
    return found;
}
