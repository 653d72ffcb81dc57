// An output that is a directory, made whole beside its final name and put
// in place by rename, as the stack file is: a hidden directory in the
// target's parent (".quiltra-" and 16 hex digits, never taken for a tile or
// a description file) holds the new content until it is complete.
//
// Replacing an existing directory: where the file system can, the two are
// exchanged in one rename (renameat2 RENAME_EXCHANGE), so the target always
// names a whole output, then the old one is removed under the hidden name.
// Elsewhere the old one is first renamed away to a second hidden name and
// the new one renamed in; a crash between the two renames leaves no target,
// the old output under ".quiltra-...-old" and the new under ".quiltra-...".
// A crash after the swap, or a run killed before it, leaves only a hidden
// directory behind; nothing removes it on a signal, as no directory tree can
// be removed safely from a signal handler.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>

// The start of every hidden name made here: the new directory's, and a
// file's that writeWholeFileAtomically has not yet renamed into place.
inline constexpr char kHiddenOutputPrefix[] = ".quiltra-";

struct OutputDirectory {
    std::string target;  // as given, trailing slashes dropped
    std::string hiddenPath;
};

// Creates the hidden directory for `path`; false with "why" in `reason`.
bool openOutputDirectory(const std::string& path, OutputDirectory& out, std::string& reason);

// Puts the hidden directory in the target's place, replacing what is there
// (which the caller has checked it may replace); false with the reason, the
// target then untouched and the new directory still hidden.
bool commitOutputDirectory(OutputDirectory& out, std::string& reason);

// Removes the hidden directory and everything in it.
void abandonOutputDirectory(OutputDirectory& out);

// The parent directory of `path` ("." for a bare name).
std::string parentDirectory(const std::string& path);

// `path` without trailing slashes ("/" stays).
std::string withoutTrailingSlashes(const std::string& path);

// Writes `bytes` to `directory`/`name` whole: into a hidden name beside it
// first, renamed over `name` once written and closed, so a reader never
// sees half of it. False with the reason; nothing is left behind then.
bool writeWholeFileAtomically(const std::string& directory, const std::string& name,
                              const void* bytes, size_t count, std::string& reason);
// The same for a file gathered from `count` pieces, in order.
bool writeWholeFileAtomically(const std::string& directory, const std::string& name,
                              const struct iovec* pieces, size_t count, std::string& reason);

// Creates each missing directory of `relative` under `root` ("a/b/c" makes
// a, a/b and a/b/c). False with the reason.
bool makeDirectories(const std::string& root, const std::string& relative, std::string& reason);
