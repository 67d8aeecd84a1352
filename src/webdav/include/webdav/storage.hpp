#pragma once
// The engine's only view of the disk. Paths are relative resource paths ("a/b/c",
// "" for the root), made only of segments already checked by resolve_target: no
// empty segment, no "." or "..", no "/" or NUL inside a segment. Implementations
// must still refuse to leave the root, whatever the tree holds (symbolic links).
#include "util/body.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace webdav {

template <class T>
using Result = boost::system::result<T>;
using boost::system::error_code;

// The kinds of storage failure; the status table turns each into an answer.
enum class StorageError {
    not_found = 1,       // ENOENT, and a path through a non-directory (ENOTDIR)
    permission_denied,   // EACCES, EPERM, EROFS
    exists,              // EEXIST, ENOTEMPTY where a target must not exist
    not_directory,       // an entry that must be a collection is not one
    is_directory,        // a file operation on a directory (EISDIR)
    not_empty,           // ENOTEMPTY removing a directory
    no_space,            // ENOSPC, EDQUOT
    name_too_long,       // ENAMETOOLONG
    loop,                // ELOOP: too many links
    escapes_root,        // a link or path that would leave the root (EXDEV from openat2)
    not_supported,       // EOPNOTSUPP, ENOSYS, cross-device moves (EXDEV from rename)
    io_error,            // EIO
    timed_out,           // ETIMEDOUT
    other,               // any other errno
};

error_code make_error_code(StorageError e) noexcept;
boost::system::error_category const& storage_category() noexcept;

// The one mapping from errno to a storage error kind.
StorageError storage_error_from_errno(int err) noexcept;
inline error_code errno_error(int err) noexcept { return make_error_code(storage_error_from_errno(err)); }

// Time stamps with the file system's precision (nanoseconds since 1970-01-01 UTC).
using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class EntryType { file, directory, other };

struct Stat {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    FileTime mtime{};
    FileTime atime{};
    FileTime ctime{};
    std::optional<FileTime> birth;   // only where the file system records it
    EntryType type = EntryType::file;
    bool executable = false;         // any execute bit set (files)
    bool symlink = false;            // the entry itself is a symbolic link (list only)
    std::uint32_t mode = 0;          // permission bits

    bool is_directory() const { return type == EntryType::directory; }
};

struct DirEntry {
    std::string name;
    Stat stat;
};

// A directory being listed a batch at a time, so that a caller never holds all its
// entries at once.
class DirectoryListing {
public:
    virtual ~DirectoryListing() = default;
    // The next names of the listing (at most max), in its order, their status not
    // read yet (stat_entries reads it); fewer than max only when no name is left
    // after them, and empty once every name was given. Fails: io_error, ... (the
    // listing is then over). Not thread-safe: one caller at a time, from any thread;
    // stat_entries may run meanwhile, for entries given before.
    virtual Result<std::vector<DirEntry>> next_names(std::size_t max) = 0;
    // Reads the status of each entry next_names gave, and sets keep[i] to 0 for an
    // entry that is not to be listed (it vanished since its name was read, or it is
    // a link and links were not asked for), to 1 otherwise. Thread-safe: any number
    // of callers at once, each with entries of its own.
    virtual void stat_entries(std::span<DirEntry> entries, std::span<char> keep) const = 0;

    // The next entries with their status (at most max, at least one while any are
    // left); empty once every entry was given.
    Result<std::vector<DirEntry>> next(std::size_t max);
};

// What a caller of Storage::open_write already knows about the target.
enum class TargetState { unknown, absent };

// An open file for reading. Offsets are absolute; read_at may be called from any
// one thread at a time.
class FileReader {
public:
    virtual ~FileReader() = default;
    // The status taken when the file was opened (used for etag and length).
    virtual Stat const& stat() const = 0;
    // Reads up to buf.size() bytes at offset; 0 only at the end of the file.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buf) = 0;
    // A descriptor the connection may sendfile from, or -1 (in-memory storage).
    virtual int native_fd() const { return -1; }
};

// A response body of length bytes of file from offset, read as the connection
// takes it, or sent with sendfile when the file has a descriptor. The body fails
// with StorageError::io_error when the file turns out shorter. Not thread-safe.
std::unique_ptr<util::BodySource> file_body(std::shared_ptr<FileReader> file, std::uint64_t offset,
                                            std::uint64_t length);

struct WriteOutcome {
    bool created = false;   // no entry existed at the path before the commit
    Stat stat;              // the file's status after the commit
};

// A write in progress. Nothing reaches the target path until commit succeeds; abort
// (and destruction without commit) removes every trace of the write. Not
// thread-safe: one writer per stream.
class WriteStream {
public:
    virtual ~WriteStream() = default;
    // Appends bytes. Fails with no_space, io_error, ...; after a failure only abort is
    // meaningful.
    virtual Result<void> write(std::span<char const> data) = 0;
    // Bytes accepted so far.
    virtual std::uint64_t written() const = 0;
    // Makes the write visible: replaces (or creates) the target in one step.
    virtual Result<WriteOutcome> commit() = 0;
    // Discards the write; the target keeps its old content.
    virtual void abort() noexcept = 0;
};

// An in-place write into an existing file (partial update). Writes land at once;
// there is nothing to undo. Not thread-safe.
class PatchStream {
public:
    virtual ~PatchStream() = default;
    // Writes data at the current position and advances it.
    virtual Result<void> write(std::span<char const> data) = 0;
    // Flushes and reports the file's new status.
    virtual Result<Stat> finish() = 0;
};

// A member of a tree walk that could not be handled: its storage path, whether it
// is a directory, and why.
struct TreeFailure {
    std::string path;
    bool directory = false;
    error_code error;
};

// Runs a task on some other thread, at some later time (a blocking pool's post).
using Spread = std::function<void(std::function<void()>)>;

// What a tree copy does with the entries it cannot make (links, FIFOs, sockets,
// devices): leave them out, or fail on them.
enum class Uncopyable { leave_out, fail };

// Every function is thread-safe: any number of requests may call them at once. The
// file system resolves races between concurrent writers (last writer wins).
class Storage {
public:
    virtual ~Storage() = default;

    // Status of the entry at path, following links that stay beneath the root.
    // Fails: not_found, permission_denied, escapes_root, loop, ...
    virtual Result<Stat> stat(std::string_view path) const = 0;

    // The entries of the directory at path, each with its status, in one pass; the
    // names of temporary upload files never appear. Symbolic links are left out
    // unless include_links, in which case they come with symlink set and the
    // status of the link itself. Order unspecified (local storage gives name
    // order, which callers that sort find already done). Fails: not_found,
    // not_directory...
    virtual Result<std::vector<DirEntry>> list(std::string_view path, bool include_links = false) const = 0;

    // The same entries as list, handed out a batch at a time as the directory is
    // read (local storage: in the order the file system gives, no name held beyond
    // its batch). Fails as list. The default takes list's result and hands it out
    // in name order.
    virtual Result<std::unique_ptr<DirectoryListing>> open_listing(std::string_view path,
                                                                   bool include_links = false) const;

    // Opens the file at path for reading. Fails: not_found, is_directory, ...
    virtual Result<std::unique_ptr<FileReader>> open_read(std::string_view path) const = 0;

    // Starts writing a whole new content for the file at path: a temporary file in
    // the same directory, put in place of the target on commit. A new file gets mode
    // 0600, a replaced one keeps its mode. Fails at once when the parent is missing
    // (not_found) or not a directory, or the target is a directory (is_directory).
    // known: TargetState::absent when the caller has just found no entry at path
    // (stat failed with not_found), which spares the storage its own probe; an
    // entry that appears in between is still handled as one that existed.
    virtual Result<std::unique_ptr<WriteStream>> open_write(std::string_view path,
                                                            TargetState known = TargetState::unknown) = 0;

    // Opens the existing file at path for an in-place write starting at offset
    // (offset <= size; offset == size appends). Fails: not_found, is_directory, ...
    virtual Result<std::unique_ptr<PatchStream>> open_patch(std::string_view path, std::uint64_t offset) = 0;

    // Creates a directory with mode 0700. Fails: exists, not_found (parent missing),
    // not_directory (parent is a file), ...
    virtual Result<void> make_directory(std::string_view path) = 0;

    // Removes a file or symbolic link (never follows it). Fails: not_found,
    // is_directory, permission_denied, ...
    virtual Result<void> remove_file(std::string_view path) = 0;

    // Removes an empty directory. Fails: not_found, not_empty, not_directory, ...
    virtual Result<void> remove_directory(std::string_view path) = 0;

    // Copies the content of file from into a new or replaced file to (atomically, as
    // open_write), with from's mode. Fails as open_read and open_write.
    virtual Result<void> copy_file(std::string_view from, std::string_view to) = 0;

    // Renames from to to in one step; to must not exist (exists otherwise).
    // Fails: not_found, exists, not_supported (another file system),
    // permission_denied (a directory moved below itself), ...
    virtual Result<void> rename(std::string_view from, std::string_view to) = 0;

    // Puts the entry at from in place of the existing entry at to and leaves the
    // entry that was at to under the name from, for the caller to remove: in one
    // step where the file system can swap two names, else by moving to aside first
    // and back should the second rename fail. Neither name is followed if it is a
    // link. On failure both entries are where they were. Fails: not_found,
    // not_supported (another file system), ...
    virtual Result<void> exchange(std::string_view from, std::string_view to) = 0;

    // Removes the entry at path, never following a link: a file, link or special
    // file as itself; a directory with everything beneath it, depth first,
    // temporary upload files included. Each level is opened relative to its
    // parent's descriptor without following links, so an entry swapped for a link
    // meanwhile is removed as a link. Returns the members that could not be
    // removed; a directory that kept one is left in place and not reported itself
    // (RFC 4918 §9.6.1). Empty when everything is gone.
    // spread, when set, runs parts of the work on other threads (a blocking pool's
    // post): the walk may hand a share of a large folder's members to tasks it
    // spreads, does the rest itself, and waits only for tasks that took a share,
    // so a task that starts late, or never, holds nothing up. The default walks
    // with the path-based functions above and ignores spread.
    virtual std::vector<TreeFailure> remove_tree(std::string_view path, Spread const& spread = {});

    // Creates the directory to (which must not exist) and, when recursive, copies
    // every directory and regular file beneath the directory from into it, level by
    // level, never through a link and never into the copy being made; links,
    // special files and temporary upload files are left out, and a directory the
    // walk is already inside (a bind mount below itself) fails with loop. Returns
    // the entries that could not be made, by their path under to; empty when all
    // went well. With Uncopyable::fail, a link or special file met on the way is
    // a failure (not_supported) instead of being left out: a MOVE that copies must
    // carry everything, since it removes the source afterwards.
    // spread as for remove_tree. The default walks with the path-based functions
    // above and ignores spread.
    virtual std::vector<TreeFailure> copy_tree(std::string_view from, std::string_view to, bool recursive,
                                               Uncopyable uncopyable = Uncopyable::leave_out,
                                               Spread const& spread = {});

    // Sets the access and/or modification time of the entry at path (absent values
    // are left as they are). Fails: not_found, permission_denied, ...
    virtual Result<void> set_times(std::string_view path, std::optional<FileTime> atime,
                                   std::optional<FileTime> mtime) = 0;
};

// Production storage: the local file system beneath root (an existing directory).
// Every path is resolved with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) on a
// descriptor of the root, so neither ".." nor a symbolic link can lead outside.
// FIFOs, sockets and device files are never opened: reading, writing, copying
// onto them or setting their times fails with permission_denied; a file whose
// permission bits grant the server's user no write bit (0444) is not written or
// replaced, even when the user could (root), failing with permission_denied.
Result<std::shared_ptr<Storage>> make_local_storage(std::string const& root);

// Storage held in memory, for engine tests, fuzzing and benchmarks. Starts empty
// (the root collection only).
std::shared_ptr<Storage> make_memory_storage();

// The prefix of temporary upload files; listings never show such names, and the
// engine refuses every request that names one.
inline constexpr std::string_view temp_prefix = ".tarn-upload-";

inline bool is_temporary_name(std::string_view segment) { return segment.starts_with(temp_prefix); }

// A fresh temporary name: the prefix and 16 random letters and digits. Thread-safe.
std::string temporary_name();
// A storage path with a fresh temporary name in the directory of path.
std::string temporary_path_beside(std::string_view path);

} // namespace webdav

namespace boost::system {
template <>
struct is_error_code_enum<webdav::StorageError> : std::true_type {};
} // namespace boost::system
