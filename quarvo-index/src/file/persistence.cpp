// The index file's save and load entry points: the file written beside its
// destination and renamed into place, and the record read compressed or else
// as stored.
#include "file/persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include "file/byte_source.h"
#include "file/gzip_member_writer.h"
#include "file/gzip_source.h"
#include "file/os_error_text.h"
#include "file/record_codec.h"
#include "file/termination_cleanup.h"

namespace quarvo_index {
namespace {

// The file being written is named after the destination and the writing
// process: ".NAME.tmp-PID-RANDOM" in the destination's directory.
std::string temporary_prefix(const std::filesystem::path& path) {
    std::string prefix = ".";
    prefix += path.filename().string();
    prefix += ".tmp-";
    return prefix;
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

std::filesystem::path temporary_path_beside(const std::filesystem::path& path) {
    std::random_device entropy;
    return directory_of(path) /
           (temporary_prefix(path) + std::to_string(::getpid()) + "-" + std::to_string(entropy()));
}

// The writing process named in a temporary file's name, or 0 for other names.
pid_t writer_of(const std::string& name, const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0) return 0;
    const size_t start = prefix.size();
    const size_t dash = name.find('-', start);
    if (dash == std::string::npos || dash == start || dash - start > 9) return 0;
    long pid = 0;
    for (size_t i = start; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return static_cast<pid_t>(pid);
}

// Removes the temporary files that saves to `path` by processes no longer
// running left behind (a save killed mid-write). Files of running processes,
// this one included, may be saves in progress and stay.
void remove_leftovers_of_dead_writers(const std::filesystem::path& path) {
    const std::filesystem::path dir = directory_of(path);
    const std::string prefix = temporary_prefix(path);
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        const pid_t pid = writer_of(name, prefix);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlinkat(::dirfd(listing), name.c_str(), 0);
    }
    ::closedir(listing);
}

// Makes a rename in the directory durable. Best effort: the file is in place
// whether or not the file system supports syncing its directory.
void sync_directory_of(const std::filesystem::path& path) {
    const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

Expected<void> save_index(const HnswIndex& index, const std::filesystem::path& path,
                          int compression_level) {
    using Result = Expected<void>;
    if (compression_level < kMinCompressionLevel || compression_level > kMaxCompressionLevel) {
        return Result::failure("Invalid compression level: " + std::to_string(compression_level) +
                               " (expected 0 to 9)");
    }
    RecordSource source(index);
    if (!source.failure().empty())
        return Result::failure("Serialization failed: " + source.failure());

    // Written beside the destination and renamed into place once complete.
    remove_leftovers_of_dead_writers(path);
    const std::filesystem::path temp = temporary_path_beside(path);
    // Registered before it exists, so that no moment of the save leaves it
    // behind when Ctrl-C or a SIGTERM ends the process.
    const RemovedOnTermination removed_if_interrupted(temp);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Result::failure("Failed to create file: " + os_error_text(errno));
    FileSink sink(fd);
    Result saved = write_gzip_member(source, sink, compression_level);
    if (saved && ::fsync(fd) != 0 && errno != EINVAL) {
        saved = Result::failure("Serialization failed: " + os_error_text(errno));
    }
    if (::close(fd) != 0 && saved) {
        saved = Result::failure("Serialization failed: " + os_error_text(errno));
    }
    if (saved && ::rename(temp.c_str(), path.c_str()) != 0) {
        saved = Result::failure("Failed to create file: " + os_error_text(errno));
    }
    if (!saved) {
        ::unlink(temp.c_str());
        return saved;
    }
    sync_directory_of(path);
    return saved;
}

Expected<std::vector<std::byte>> save_index_to_memory(const HnswIndex& index) {
    using Result = Expected<std::vector<std::byte>>;
    RecordSource source(index);
    if (!source.failure().empty())
        return Result::failure("Serialization failed: " + source.failure());
    std::vector<std::byte> bytes;
    MemorySink sink(bytes);
    if (auto written = write_gzip_member(source, sink, kDefaultCompressionLevel); !written) {
        return Result::failure(written.error());
    }
    return bytes;
}

namespace {

// Files below this size are decoded on the calling thread alone: starting the
// read-ahead's thread would cost more than the overlap saves.
constexpr uint64_t kReadAheadFrom = uint64_t{1} << 20;

// How an attempt reads the file: as a gzip member, inflated in pieces where
// it can be (gzip_source.h) or by zlib alone, or as the record stored as it is.
enum class Form { gzip_in_pieces, gzip_by_zlib, stored };

using Attempted = Expected<std::unique_ptr<HnswIndex>, RecordFault>;

// One attempt at the record in `raw` (`size` bytes); with `walk_codes`, the
// index keeps walk codes. `took_pieces`: whether libdeflate inflated any of it.
Attempted decode_attempt(ByteSource& raw, uint64_t size, Form form, bool walk_codes,
                         bool& took_pieces) {
    std::optional<GzipSource> inflated;
    if (form != Form::stored) inflated.emplace(raw, form == Form::gzip_in_pieces);
    ByteSource& record = inflated ? static_cast<ByteSource&>(*inflated) : raw;
    const bool compressed = inflated.has_value();
    std::optional<Attempted> result;
    if (size < kReadAheadFrom) {
        result.emplace(decode_index_record(record, compressed, walk_codes));
    } else {
        ReadAheadSource ahead(record);  // its thread has ended when it is gone
        result.emplace(decode_index_record(ahead, compressed, walk_codes));
    }
    took_pieces = inflated && inflated->took_pieces();
    return std::move(*result);
}

// One attempt at the file; `refused` tells whether the system failed to open
// or read it.
Attempted load_attempt(const std::filesystem::path& path, Form form, bool walk_codes, bool& refused,
                       bool& took_pieces) {
    refused = false;
    took_pieces = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        refused = true;
        return Attempted::failure(
            {RecordFault::Kind::damaged, "Failed to open file: " + os_error_text(errno)});
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    const uint64_t size =
        ::fstat(fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : kReadAheadFrom;
    FileSource file(fd);
    auto result = decode_attempt(file, size, form, walk_codes, took_pieces);
    refused = !result.ok() && file.refused();
    return result;
}

// The record compressed, or else stored as it is: `attempt(form, took_pieces)`
// makes one attempt. A compressed attempt that failed after inflating pieces
// is made again with zlib alone, whose outcome counts. The uncompressed
// attempt's failure is the outcome, unless the whole record came out of the
// gzip member: then the data is compressed, and cut short or damaged at its end.
template <typename Attempt>
Expected<std::unique_ptr<HnswIndex>> load_either_form(Attempt&& attempt) {
    using Result = Expected<std::unique_ptr<HnswIndex>>;
    bool took_pieces = false;
    auto first = attempt(Form::gzip_in_pieces, took_pieces);
    if (!first && took_pieces) first = attempt(Form::gzip_by_zlib, took_pieces);
    if (first) return std::move(*first);
    if (first.error().kind == RecordFault::Kind::trailer) {
        return Result::failure("Failed to load index: " + first.error().message);
    }
    auto second = attempt(Form::stored, took_pieces);
    if (second) return std::move(*second);
    return Result::failure("Failed to load index: " + second.error().message);
}

}  // namespace

Expected<std::unique_ptr<HnswIndex>> load_index(const std::filesystem::path& path,
                                                LoadFailure* failure, bool walk_codes) {
    bool refused = false;
    auto loaded = load_either_form([&](Form form, bool& took_pieces) {
        return load_attempt(path, form, walk_codes, refused, took_pieces);
    });
    if (failure != nullptr) {
        *failure = loaded.ok() ? LoadFailure::none
                   : refused   ? LoadFailure::system
                               : LoadFailure::content;
    }
    return loaded;
}

Expected<std::unique_ptr<HnswIndex>> load_index_from_memory(std::span<const std::byte> bytes) {
    return load_either_form([&](Form form, bool& took_pieces) {
        MemorySource raw(bytes);
        return decode_attempt(raw, bytes.size(), form, false, took_pieces);
    });
}

}  // namespace quarvo_index
