// Storage on the local file system. Every path is opened relative to a descriptor
// of the root with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): the kernel
// refuses any resolution, through ".." or a symbolic link, that would leave the
// root. Operations on a final name (create, remove, rename) work on a descriptor
// of the parent directory opened the same way, with calls that do not follow a
// final link.
#include "webdav/storage.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>

namespace webdav {

namespace {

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

FileTime to_time(struct statx_timestamp const& ts) {
    return FileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

constexpr unsigned statx_mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_ATIME | STATX_MTIME |
                                STATX_CTIME | STATX_BTIME;

Stat to_stat(struct statx const& sx) {
    Stat st;
    st.inode = sx.stx_ino;
    st.size = sx.stx_size;
    st.mtime = to_time(sx.stx_mtime);
    st.atime = to_time(sx.stx_atime);
    st.ctime = to_time(sx.stx_ctime);
    if (sx.stx_mask & STATX_BTIME) st.birth = to_time(sx.stx_btime);
    if (S_ISDIR(sx.stx_mode))
        st.type = EntryType::directory;
    else if (S_ISREG(sx.stx_mode))
        st.type = EntryType::file;
    else
        st.type = EntryType::other;
    st.symlink = S_ISLNK(sx.stx_mode);
    st.mode = sx.stx_mode & 07777;
    st.executable = st.type == EntryType::file && (sx.stx_mode & 0111);
    return st;
}

Result<Stat> stat_at(int dirfd, char const* name, int flags) {
    struct statx sx {};
    if (::statx(dirfd, name, flags, statx_mask, &sx) != 0) return errno_error(errno);
    return to_stat(sx);
}

// A directory read as it is listed: each batch of names from readdir(3), each
// status through the directory's own descriptor when its batch is asked for.
class LocalListing final : public DirectoryListing {
public:
    LocalListing(DIR* dir, bool include_links) : dir_(dir), include_links_(include_links) {}
    ~LocalListing() override { ::closedir(dir_); }
    LocalListing(LocalListing const&) = delete;
    LocalListing& operator=(LocalListing const&) = delete;

    Result<std::vector<DirEntry>> next_names(std::size_t max) override {
        std::vector<DirEntry> out;
        if (done_) return out;
        out.reserve(std::min<std::size_t>(max, 1024));
        while (out.size() < max) {
            errno = 0;
            struct dirent* de = ::readdir(dir_);
            if (!de) {
                done_ = true;
                if (errno != 0) return errno_error(errno);
                break;
            }
            std::string_view name = de->d_name;
            if (name == "." || name == ".." || name.starts_with(temp_prefix)) continue;
            out.push_back({std::string(name), Stat{}});
        }
        return out;
    }

    void stat_entries(std::span<DirEntry> entries, std::span<char> keep) const override {
        int fd = ::dirfd(dir_);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto st = stat_at(fd, entries[i].name.c_str(), AT_SYMLINK_NOFOLLOW);
            // An entry that vanished since its name was read is simply not listed,
            // nor a link unless asked for.
            keep[i] = st && (!st->symlink || include_links_);
            if (keep[i]) entries[i].stat = *st;
        }
    }

private:
    DIR* dir_;
    bool include_links_;
    bool done_ = false;
};


std::pair<std::string, std::string> split_parent(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string{}, std::string(path)};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string temp_name() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name(temp_prefix);
    for (int i = 0; i < 16; ++i) name.push_back(digits[rng() % 36]);
    return name;
}

class LocalReader final : public FileReader {
public:
    LocalReader(Fd fd, Stat st) : fd_(std::move(fd)), st_(st) {}
    Stat const& stat() const override { return st_; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buf) override {
        for (;;) {
            ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return errno_error(errno);
        }
    }
    int native_fd() const override { return fd_.get(); }

private:
    Fd fd_;
    Stat st_;
};

// Writes everything or fails.
Result<void> write_all(int fd, std::span<char const> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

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

    Result<void> write(std::span<char const> data) override {
        if (fd_.get() < 0) return make_error_code(StorageError::other);
        auto r = write_all(fd_.get(), data);
        if (r) written_ += data.size();
        return r;
    }
    std::uint64_t written() const override { return written_; }
    void set_mode(std::uint32_t mode) { mode_ = mode; }

    Result<WriteOutcome> commit() override {
        if (fd_.get() < 0) return make_error_code(StorageError::other);
        // The temporary file already has the usual bits unless told otherwise.
        if (mode_ != created_mode_ && ::fchmod(fd_.get(), mode_) != 0) return errno_error(errno);
        WriteOutcome out;
        bool placed = false;
        if (temp_.empty()) {
            // An unnamed file: linking it in refuses to replace, like the no-replace
            // rename below. A target that appeared since the write started gets the
            // general path, through a temporary name.
            if (link_in(name_.c_str()) == 0) {
                out.created = placed = true;
            } else if (errno != EEXIST) {
                return errno_error(errno);
            } else if (auto named = link_temporary(); !named) {
                return named.error();
            } else {
                target_seen_ = true;
            }
        }
        // Nothing was there when the write started: a rename that refuses to replace
        // settles both the move and whether it created the file in one call. Any
        // failure (a target that appeared since, a file system without the flag)
        // takes the general path below.
        if (!placed && !target_seen_ &&
            ::renameat2(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str(), RENAME_NOREPLACE) == 0) {
            out.created = placed = true;
        }
        if (!placed) {
            struct statx sx {};
            out.created = ::statx(dir_.get(), name_.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0;
            if (!out.created && S_ISDIR(sx.stx_mode)) return make_error_code(StorageError::is_directory);
            if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) return errno_error(errno);
        }
        temp_.clear();
        auto st = stat_at(fd_.get(), "", AT_EMPTY_PATH);
        // The creation was not bound by the creation mask alone (a default ACL on
        // the directory): set the bits now.
        if (st && st->mode != mode_) {
            if (::fchmod(fd_.get(), mode_) != 0) {
                fd_.reset();
                return errno_error(errno);
            }
            st = stat_at(fd_.get(), "", AT_EMPTY_PATH);
        }
        fd_.reset();
        if (!st) return st.error();
        out.stat = *st;
        return out;
    }

    void abort() noexcept override {
        // An unnamed file vanishes with its descriptor.
        if (!temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
        temp_.clear();
        fd_.reset();
    }

private:
    // Gives the unnamed file the name name in dir_ (fails with EEXIST when taken).
    // The descriptor's entry in /proc links the file itself; name is one segment in
    // a directory already opened beneath the root.
    int link_in(char const* name) const {
        char proc[32];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_.get());
        return ::linkat(AT_FDCWD, proc, dir_.get(), name, AT_SYMLINK_FOLLOW);
    }

    // Gives the unnamed file a fresh temporary name, kept in temp_.
    Result<void> link_temporary() {
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string temp = temp_name();
            if (link_in(temp.c_str()) == 0) {
                temp_ = std::move(temp);
                return {};
            }
            if (errno != EEXIST) return errno_error(errno);
        }
        return make_error_code(StorageError::other);
    }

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
    Result<void> write(std::span<char const> data) override {
        while (!data.empty()) {
            ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset_));
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno_error(errno);
            }
            offset_ += static_cast<std::uint64_t>(n);
            data = data.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }
    Result<Stat> finish() override { return stat_at(fd_.get(), "", AT_EMPTY_PATH); }

private:
    Fd fd_;
    std::uint64_t offset_;
};

class LocalStorage final : public Storage {
public:
    LocalStorage(Fd root, std::uint32_t umask, bool unnamed_files)
        : root_(std::move(root)), umask_(umask), unnamed_files_(unnamed_files) {}

    Result<Stat> stat(std::string_view path) const override {
        // A name directly in the root needs no lookup of its own: asked about
        // without following, the entry answers for itself unless it is a link,
        // which takes the confined path below.
        if (!path.empty() && path.find('/') == std::string_view::npos) {
            std::string name(path);
            auto st = stat_at(root_.get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
            if (!st || !st->symlink) return st;
        }
        auto fd = open_beneath(path, O_PATH);
        if (!fd) return fd.error();
        return stat_at(fd->get(), "", AT_EMPTY_PATH);
    }

    Result<std::vector<DirEntry>> list(std::string_view path, bool include_links) const override {
        auto listing = open_listing(path, include_links);
        if (!listing) return listing.error();
        auto entries = (*listing)->next(std::numeric_limits<std::size_t>::max());
        if (!entries) return entries.error();
        std::sort(entries->begin(), entries->end(), [](DirEntry const& a, DirEntry const& b) { return a.name < b.name; });
        return entries;
    }

    Result<std::unique_ptr<DirectoryListing>> open_listing(std::string_view path, bool include_links) const override {
        // O_NONBLOCK: whatever stands at the path, the open cannot wait (O_DIRECTORY
        // refuses anything but a directory).
        auto fd = open_beneath(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
        if (!fd) return fd.error();
        DIR* dir = ::fdopendir(fd->get());
        if (!dir) return errno_error(errno);
        fd->release();   // the DIR owns the descriptor now
        return std::unique_ptr<DirectoryListing>(std::make_unique<LocalListing>(dir, include_links));
    }

    Result<std::unique_ptr<FileReader>> open_read(std::string_view path) const override {
        // O_NONBLOCK so that a FIFO in the tree cannot stall the open.
        auto fd = open_beneath(path, O_RDONLY | O_NONBLOCK);
        if (!fd) return fd.error();
        auto st = stat_at(fd->get(), "", AT_EMPTY_PATH);
        if (!st) return st.error();
        if (st->is_directory()) return make_error_code(StorageError::is_directory);
        if (st->type != EntryType::file) return make_error_code(StorageError::not_supported);
        return std::unique_ptr<FileReader>(std::make_unique<LocalReader>(std::move(*fd), *st));
    }

    Result<std::unique_ptr<WriteStream>> open_write(std::string_view path,
                                                    TargetState known = TargetState::unknown) override {
        auto dir = open_parent(path);
        if (!dir) return dir.error();
        auto& [dfd, name] = *dir;
        std::uint32_t const created_mode = 0600 & ~umask_;
        std::uint32_t mode = created_mode;
        bool seen = false;
        if (known != TargetState::absent) {
            if (auto old = stat_at(dfd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW)) {
                if (old->is_directory()) return make_error_code(StorageError::is_directory);
                if (old->type == EntryType::file) mode = old->mode;
                seen = true;
            }
        }
        // A new file starts unnamed, so the directory gains one entry, at commit,
        // instead of a temporary one renamed later. Where that is not to be had (no
        // O_TMPFILE on this file system, no /proc to link it in through), a named
        // temporary file serves, and its own errors are the ones reported.
        if (!seen && unnamed_files_) {
            int fd = ::openat(dfd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0)
                return std::unique_ptr<WriteStream>(std::make_unique<LocalWriteStream>(
                    std::move(dfd), std::move(name), std::string{}, Fd(fd), mode, created_mode, false));
        }
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string temp = temp_name();
            int fd = ::openat(dfd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return errno_error(errno);
            }
            return std::unique_ptr<WriteStream>(
                std::make_unique<LocalWriteStream>(std::move(dfd), std::move(name), std::move(temp), Fd(fd), mode,
                                                   created_mode, seen));
        }
        return make_error_code(StorageError::other);
    }

    Result<std::unique_ptr<PatchStream>> open_patch(std::string_view path, std::uint64_t offset) override {
        auto fd = open_beneath(path, O_WRONLY | O_NONBLOCK);
        if (!fd) return fd.error();
        auto st = stat_at(fd->get(), "", AT_EMPTY_PATH);
        if (!st) return st.error();
        if (st->type != EntryType::file) return make_error_code(StorageError::not_supported);
        return std::unique_ptr<PatchStream>(std::make_unique<LocalPatchStream>(std::move(*fd), offset));
    }

    Result<void> make_directory(std::string_view path) override {
        if (path.empty()) return make_error_code(StorageError::exists);
        auto dir = open_parent(path);
        if (!dir) return dir.error();
        if (::mkdirat(dir->first.get(), dir->second.c_str(), 0700) != 0) return errno_error(errno);
        return {};
    }

    Result<void> remove_file(std::string_view path) override {
        if (path.empty()) return make_error_code(StorageError::is_directory);
        auto dir = open_parent(path);
        if (!dir) return dir.error();
        if (::unlinkat(dir->first.get(), dir->second.c_str(), 0) != 0) return errno_error(errno);
        return {};
    }

    Result<void> remove_directory(std::string_view path) override {
        // The root itself is never removed.
        if (path.empty()) return make_error_code(StorageError::permission_denied);
        auto dir = open_parent(path);
        if (!dir) return dir.error();
        if (::unlinkat(dir->first.get(), dir->second.c_str(), AT_REMOVEDIR) != 0) {
            int err = errno;
            // rmdir reports ENOTDIR for a file; EEXIST is another spelling of ENOTEMPTY.
            if (err == ENOTDIR) return make_error_code(StorageError::not_directory);
            if (err == EEXIST || err == ENOTEMPTY) return make_error_code(StorageError::not_empty);
            return errno_error(err);
        }
        return {};
    }

    Result<void> copy_file(std::string_view from, std::string_view to) override {
        auto src = open_read(from);
        if (!src) return src.error();
        auto const& st = (*src)->stat();
        auto out = open_write(to);
        if (!out) return out.error();
        auto* stream = static_cast<LocalWriteStream*>(out->get());
        // The copy takes the source's permission bits.
        stream->set_mode(st.mode);
        std::vector<char> buf(256 * 1024);
        std::uint64_t offset = 0;
        for (;;) {
            auto n = (*src)->read_at(offset, buf);
            if (!n) return n.error();
            if (*n == 0) break;
            if (auto w = stream->write({buf.data(), *n}); !w) return w.error();
            offset += *n;
        }
        auto done = stream->commit();
        if (!done) return done.error();
        return {};
    }

    Result<void> rename(std::string_view from, std::string_view to) override {
        if (from.empty() || to.empty()) return make_error_code(StorageError::permission_denied);
        auto src = open_parent(from);
        if (!src) return src.error();
        auto dst = open_parent(to);
        if (!dst) return dst.error();
        if (::renameat2(src->first.get(), src->second.c_str(), dst->first.get(), dst->second.c_str(),
                        RENAME_NOREPLACE) != 0) {
            int err = errno;
            // Moving to another file system is not something rename can do.
            if (err == EXDEV) return make_error_code(StorageError::not_supported);
            // A directory cannot move below itself.
            if (err == EINVAL) return make_error_code(StorageError::other);
            return errno_error(err);
        }
        return {};
    }

    Result<void> set_times(std::string_view path, std::optional<FileTime> atime, std::optional<FileTime> mtime) override {
        auto fd = open_beneath(path, O_RDONLY);
        if (!fd) return fd.error();
        struct timespec ts[2];
        auto fill = [](struct timespec& t, std::optional<FileTime> v) {
            if (!v) {
                t.tv_sec = 0;
                t.tv_nsec = UTIME_OMIT;
                return;
            }
            auto ns = v->time_since_epoch().count();
            t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            if (t.tv_nsec < 0) {
                t.tv_nsec += 1'000'000'000;
                t.tv_sec -= 1;
            }
        };
        fill(ts[0], atime);
        fill(ts[1], mtime);
        if (::futimens(fd->get(), ts) != 0) return errno_error(errno);
        return {};
    }

private:
    // Opens path beneath the root; "" is the root itself.
    Result<Fd> open_beneath(std::string_view path, int flags) const {
        std::string p = path.empty() ? std::string(".") : std::string(path);
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0;; ++attempt) {
            long fd = ::syscall(SYS_openat2, root_.get(), p.c_str(), &how, sizeof how);
            if (fd >= 0) return Fd(static_cast<int>(fd));
            int err = errno;
            // EAGAIN: a concurrent rename raced the lookup; try again a few times.
            if ((err == EAGAIN || err == EINTR) && attempt < 16) continue;
            if (err == EXDEV) return make_error_code(StorageError::escapes_root);
            return errno_error(err);
        }
    }

    // The parent directory of path, opened beneath the root, and the final name.
    Result<std::pair<Fd, std::string>> open_parent(std::string_view path) const {
        auto [parent, name] = split_parent(path);
        auto fd = open_beneath(parent, O_PATH | O_DIRECTORY);
        if (!fd) return fd.error();
        return std::pair<Fd, std::string>(std::move(*fd), std::move(name));
    }

    Fd root_;
    std::uint32_t umask_;
    bool unnamed_files_;   // new files may start as unnamed (O_TMPFILE) files
};

} // namespace

Result<std::shared_ptr<Storage>> make_local_storage(std::string const& root) {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);
    // The creation mask limits the bits of new files, which are set with fchmod at
    // commit; it is read once here, since reading it means setting it.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // An unnamed file is linked in through its descriptor's entry in /proc, which
    // needs no privilege (linkat with AT_EMPTY_PATH would): only where that entry
    // leads to the file itself, as it does for the root's descriptor.
    bool unnamed_files = false;
    {
        char proc[32];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        struct stat via_proc {}, direct {};
        unnamed_files = ::stat(proc, &via_proc) == 0 && ::fstat(fd, &direct) == 0 &&
                        via_proc.st_dev == direct.st_dev && via_proc.st_ino == direct.st_ino;
    }
    return std::shared_ptr<Storage>(std::make_shared<LocalStorage>(Fd(fd), mask, unnamed_files));
}

} // namespace webdav
