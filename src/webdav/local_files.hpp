#pragma once
// Internal to the local storage: the file primitives it is built from. An owned
// descriptor, status through statx, the reader, the write and patch streams, and
// the helpers that work relative to an open directory.
#include "webdav/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace webdav::local {

// Owns one descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

inline constexpr unsigned statx_mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE |
                                       STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME;

Stat to_stat(struct statx const& sx);

Result<Stat> stat_at(int dirfd, char const* name, int flags);

// The same entry, by device and inode.
bool same_entry(struct statx const& a, struct statx const& b);

// The levels of a tree walk whose directories stay open: those further up are
// closed and reopened through ".." on the way back, checked to be the same
// directories, so that a deep tree costs a bounded number of descriptors.
inline constexpr std::size_t open_levels = 16;

// Reopens the directory above child (open) into to, when it is still the directory
// of identity id (it may have moved meanwhile); false otherwise.
bool reopen_above(int child, struct statx const& id, Fd& to);

// An entry a walk removes or copies has been swapped for a link or a non-directory
// since it was read: O_NOFOLLOW | O_DIRECTORY refuses it with one of these.
inline bool not_a_directory_now(int err) { return err == ELOOP || err == ENOTDIR; }

class LocalReader final : public FileReader {
public:
    LocalReader(Fd fd, Stat st) : fd_(std::move(fd)), st_(st) {}
    Stat const& stat() const override { return st_; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buf) override;
    int native_fd() const override { return fd_.get(); }

private:
    Fd fd_;
    Stat st_;
};

// Writes everything or fails.
Result<void> write_all(int fd, std::span<char const> data);

class LocalWriteStream final : public WriteStream {
public:
    // temp: the name of the temporary file in dir, or empty for an unnamed file
    // (O_TMPFILE) that has no entry until commit links it in. created_mode: the bits
    // the temporary file was created with; target_seen: whether an entry existed at
    // the target when the write started.
    LocalWriteStream(Fd dir, std::string name, std::string temp, Fd fd, std::uint32_t mode,
                     std::uint32_t created_mode, bool target_seen)
        : dir_(std::move(dir)), name_(std::move(name)), temp_(std::move(temp)), fd_(std::move(fd)), mode_(mode),
          created_mode_(created_mode), target_seen_(target_seen) {}
    ~LocalWriteStream() override { abort(); }

    Result<void> write(std::span<char const> data) override;
    std::uint64_t written() const override { return written_; }
    void set_mode(std::uint32_t mode) { mode_ = mode; }
    // The file's descriptor, for copies the kernel makes (copy_file_range), which
    // report what they wrote through add_written.
    int fd() const { return fd_.get(); }
    void add_written(std::uint64_t n) { written_ += n; }

    Result<WriteOutcome> commit() override;
    void abort() noexcept override;

private:
    // Gives the unnamed file the name name in dir_ (fails with EEXIST when taken).
    // The descriptor's entry in /proc links the file itself; name is one segment in
    // a directory already opened beneath the root.
    int link_in(char const* name) const;

    // Gives the unnamed file a fresh temporary name, kept in temp_.
    Result<void> link_temporary();

    Fd dir_;
    std::string name_;
    std::string temp_;
    Fd fd_;
    std::uint32_t mode_;
    std::uint32_t created_mode_;
    bool target_seen_;
    std::uint64_t written_ = 0;
};

class LocalPatchStream final : public PatchStream {
public:
    LocalPatchStream(Fd fd, std::uint64_t offset) : fd_(std::move(fd)), offset_(offset) {}
    Result<void> write(std::span<char const> data) override;
    Result<Stat> finish() override { return stat_at(fd_.get(), "", AT_EMPTY_PATH); }

private:
    Fd fd_;
    std::uint64_t offset_;
};

} // namespace webdav::local
