// The output file, replaced whole or not at all. The new content goes into a
// file of its own in the target's directory: an unnamed one (O_TMPFILE) where
// the file system allows it, so even SIGKILL leaves nothing behind, otherwise
// a hidden name that SIGINT, SIGTERM and SIGHUP remove. It is renamed over
// the target only once every byte is written and the file closed. A target
// reached through symbolic links is replaced where the links lead, and the
// links stay. Targets that are not regular files (a device, a FIFO, the
// standard output) are written directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_writes.h"
#include "platform/write_behind.h"
#include "platform/write_lanes.h"

struct OutputFile {
    int fd = -1;
    std::string target;      // the file that is replaced: the path with its links followed
    std::string hiddenPath;  // the new file's name beside the target, while it has one
    bool direct = false;     // written in place: the target is no regular file
    bool keepMode = false;   // a regular file is replaced: its permission bits carry over
    mode_t mode = 0;
    UncachedWrites uncached;  // open for a stack far larger than memory
    // Threads that share each write of a regular file; none for one lane.
    std::unique_ptr<WriteLanes> lanes;
    // Past the cache, with two writes in flight: the writes that run behind.
    std::unique_ptr<WriteBehind> behind;
};

// How many threads write a regular file at once: past the cache two, so that
// the disk always has a write to go on with; through the page cache or tmpfs,
// where a write is a copy by the CPU into pages the kernel hands out, two
// from four usable CPUs on (more gained nothing: the kernel's page
// allocation is then the bound) and one below that, where the stitch's
// workers need the CPUs more.
int writeLanesFor(bool uncached, int cpus);

enum class OutputOpen { kOpened, kCannotCreate, kNoRoom };

// The final target of `path` as (device, inode), false when there is none yet.
bool outputIdentity(const std::string& path, dev_t& device, ino_t& inode);

// Whether an existing output could be replaced by this user, checked before
// any work is done: false, with "what: why" in `reason`, when it is a file the
// user may not write (the access check an open for writing meets; root
// passes it), a symbolic-link loop or a chain longer than the system follows,
// or a file in a sticky directory that the rename may not take away. A new
// output, and one written in place, are left to their open.
bool outputReplaceable(const std::string& path, std::string& reason);

// Creates the new file and reserves `size` bytes for it, where the file system
// can reserve; nothing is left behind when it fails.
OutputOpen openOutput(const std::string& path, uint64_t size, OutputFile& out);

// Writes all of `count` bytes at `offset`, spread over the output's lanes;
// false on any failure. One caller at a time.
bool writeOutputAt(OutputFile& out, const void* bytes, uint64_t count, uint64_t offset);

// Closes the new file and puts it in the target's place; on failure the
// target is untouched and the new file removed.
bool commitOutput(OutputFile& out);

// Closes and removes the new file, touching nothing else.
void abandonOutput(OutputFile& out);

// The file `path` leads to, its links followed; `direct` when that is no
// regular file (nor a new one). What a stack made in parts replaces.
std::string outputTarget(const std::string& path, bool& direct);

// Puts the finished file `prepared` (in the target's directory) in the
// place of the output `path`: an existing target's permission bits carry
// over, the rename is atomic and the directory is synced. False with errno
// set on failure, and then the target is untouched.
bool replaceOutputWith(const std::string& prepared, const std::string& path);

// For tests: the lanes of every output opened from now on (0: as
// writeLanesFor picks).
void setWriteLanes(int lanes);

// For tests: whether unnamed files are tried at all. On by default.
void allowUnnamedOutput(bool allowed);
