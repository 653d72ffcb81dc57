/*
 * Does a store's filesystem work: creating it with its metadata, checking that its metadata files
 * match the text the layout generates now, deleting hidden leftover chunk files of unfinished
 * pages, syncing, and hashing one page's chunk files. readInto is the shared reader: with text it
 * collects a capped metadata file for exact comparison, otherwise it feeds chunk bytes and the
 * file's length into an XXH3 state. Paths are opened without following symbolic links, and only
 * regular files count as read.
 */
#include "stack/zarr_parts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/output_directory.h"
#include "stack/zarr_metadata.h"
#include "stack/zarr_store.h"

namespace {

// Far above any metadata file the store has.
constexpr size_t kMostMetadataBytes = size_t{1} << 20;
// Read buffer size for hashing chunk files.
constexpr size_t kReadBytes = size_t{1} << 20;

// Owns an XXH3 state for one hashing run; XXH3_createState can return null, which hashZarrPage
// checks before use.
struct HashState {
    XXH3_state_t* state = XXH3_createState();
    ~HashState() { XXH3_freeState(state); }
};

// Reads the regular file `path` whole into `hash`, or into `text` when
// `text` is given; false when it cannot be read.
bool readInto(const std::string& path, XXH3_state_t* hash, std::vector<char>& buffer,
              std::string* text) {
    // O_NONBLOCK lets opening a FIFO return at once, so fstat can reject it as not a regular file
    // instead of blocking.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    uint64_t length = 0;
    // EINTR is retried, 0 bytes ends the file successfully, and any other error fails it.
    while (read) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            read = got == 0;
            break;
        }
        length += uint64_t(got);
        if (text != nullptr) {
            // Text mode gives up past kMostMetadataBytes, so an oversized file reads as a
            // mismatch.
            if (length > kMostMetadataBytes) {
                read = false;
                break;
            }
            text->append(buffer.data(), size_t(got));
        } else {
            XXH3_64bits_update(hash, buffer.data(), size_t(got));
        }
    }
    close(fd);
    // The file's length goes in as 8 little-endian bytes, so the same bytes split differently
    // between chunks hash differently: "ab" then "c" differs from "a" then "bc".
    if (read && hash != nullptr) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<unsigned char>(length >> (8 * i));
        }
        XXH3_64bits_update(hash, bytes, sizeof bytes);
    }
    return read;
}

// Exact byte comparison: any difference in whitespace or key order means the store is not intact.
bool holds(const std::string& path, const std::string& expected) {
    std::vector<char> buffer(4096);
    std::string text;
    return readInto(path, nullptr, buffer, &text) && text == expected;
}

bool syncPath(const std::string& path, bool directory) {
    const int fd =
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0));
    if (fd < 0) {
        return false;
    }
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

}  // namespace

// mkdir fails when the path already exists, so an existing directory is never written into; when
// the metadata fails, the new directory is removed, ignoring errors.
bool createZarrStore(const std::string& path, const ZarrLayout& layout, std::string& reason) {
    if (mkdir(path.c_str(), 0777) != 0) {
        reason = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!writeZarrMetadata(path, layout, reason)) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        return false;
    }
    return true;
}

// Intact only when the group file, the root attributes and every level's array file equal the text
// generated for this layout; a change such as another zstd level makes the store not intact.
bool zarrStoreIntact(const std::string& path, const ZarrLayout& layout) {
    if (!holds(path + "/" + zarr_metadata::kGroupFile, zarrGroupJson()) ||
        !holds(path + "/" + zarr_metadata::kAttributesFile, zarrAttributesJson(layout))) {
        return false;
    }
    for (int32_t level = 0; level < layout.levels; ++level) {
        if (!holds(path + "/" + std::to_string(level) + "/" + zarr_metadata::kArrayFile,
                   zarrArrayJson(layout, level))) {
            return false;
        }
    }
    return true;
}

// For every level, page in [firstPage, endPage) and chunk row, deletes entries whose names start
// with kHiddenOutputPrefix; missing directories are skipped and unlink failures are ignored.
void removeUnfinishedChunks(const std::string& path, const ZarrLayout& layout, int64_t firstPage,
                            int64_t endPage) {
    const size_t prefix = std::strlen(kHiddenOutputPrefix);
    for (int32_t level = 0; level < layout.levels; ++level) {
        const ZarrLevel shape = zarrLevel(layout, level);
        for (int64_t page = firstPage; page < endPage; ++page) {
            for (int64_t row = 0; row < shape.chunkRowCount; ++row) {
                const std::string directory =
                    path + "/" + zarrChunkRowDirectory(layout, level, page, row);
                DIR* dir = opendir(directory.c_str());
                if (dir == nullptr) {
                    continue;
                }
                while (const dirent* entry = readdir(dir)) {
                    if (std::strncmp(entry->d_name, kHiddenOutputPrefix, prefix) == 0) {
                        unlink((directory + "/" + entry->d_name).c_str());
                    }
                }
                closedir(dir);
            }
        }
    }
}

// Syncs both root metadata files, then each level's array file followed by its directory, and the
// store root last (the empty suffix); the first failure stops with errno's reason.
bool syncZarrMetadata(const std::string& path, const ZarrLayout& layout, std::string& reason) {
    std::vector<std::pair<std::string, bool>> paths = {
        {std::string("/") + zarr_metadata::kGroupFile, false},
        {std::string("/") + zarr_metadata::kAttributesFile, false}};
    for (int32_t level = 0; level < layout.levels; ++level) {
        const std::string name = "/" + std::to_string(level);
        paths.push_back({name + "/" + zarr_metadata::kArrayFile, false});
        paths.push_back({name, true});
    }
    paths.push_back({"", true});
    for (const auto& [name, directory] : paths) {
        if (!syncPath(path + name, directory)) {
            reason = "cannot sync " + path + name + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// syncfs flushes the whole filesystem holding the store, not only its files.
bool syncZarrStore(const std::string& path, std::string& reason) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) {
        reason = "cannot sync " + path + ": " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    close(fd);
    return true;
}

// Hashes every chunk file of the page across all levels in level, chunk row, chunk column order;
// the first missing or unreadable file fails with its path.
bool hashZarrPage(const std::string& path, const ZarrLayout& layout, int64_t page, uint64_t& hash,
                  std::string& failed) {
    HashState state;
    if (state.state == nullptr || XXH3_64bits_reset(state.state) == XXH_ERROR) {
        failed = path;
        return false;
    }
    std::vector<char> buffer(kReadBytes);
    for (int32_t level = 0; level < layout.levels; ++level) {
        const ZarrLevel shape = zarrLevel(layout, level);
        for (int64_t row = 0; row < shape.chunkRowCount; ++row) {
            for (int64_t column = 0; column < shape.chunkColumnCount; ++column) {
                const std::string file =
                    path + "/" + zarrChunkKey(layout, level, page, row, column);
                if (!readInto(file, state.state, buffer, nullptr)) {
                    failed = file;
                    return false;
                }
            }
        }
    }
    hash = XXH3_64bits_digest(state.state);
    return true;
}
