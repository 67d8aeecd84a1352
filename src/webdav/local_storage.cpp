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

constexpr unsigned statx_mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE |
                                STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME;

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

// The same entry, by device and inode.
bool same_entry(struct statx const& a, struct statx const& b) {
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

// The levels of a tree walk whose directories stay open: those further up are
// closed and reopened through ".." on the way back, checked to be the same
// directories, so that a deep tree costs a bounded number of descriptors.
constexpr std::size_t open_levels = 16;

// Reopens the directory above child (open) into to, when it is still the directory
// of identity id (it may have moved meanwhile); false otherwise.
bool reopen_above(int child, struct statx const& id, Fd& to) {
    Fd up(::openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statx now {};
    if (up.get() < 0 || ::statx(up.get(), "", AT_EMPTY_PATH, STATX_INO, &now) != 0 || !same_entry(now, id))
        return false;
    to = std::move(up);
    return true;
}

// An entry a walk removes or copies has been swapped for a link or a non-directory
// since it was read: O_NOFOLLOW | O_DIRECTORY refuses it with one of these.
bool not_a_directory_now(int err) { return err == ELOOP || err == ENOTDIR; }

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
    // The file's descriptor, for copies the kernel makes (copy_file_range), which
    // report what they wrote through add_written.
    int fd() const { return fd_.get(); }
    void add_written(std::uint64_t n) { written_ += n; }

    Result<WriteOutcome> commit() override {
        if (fd_.get() < 0) return make_error_code(StorageError::other);
        // The temporary file already has the usual bits unless told otherwise.
        if (mode_ != created_mode_ && ::fchmod(fd_.get(), mode_) != 0) return errno_error(errno);
        WriteOutcome out;
        bool placed = false;
        if (temp_.empty()) {
            // An unnamed file: linking it in refuses to replace, like the no-replace
            // rename below. A file that replaces one, or a target that appeared
            // since the write started, gets the general path, through a temporary
            // name that exists only from here to the rename.
            if (!target_seen_ && link_in(name_.c_str()) == 0) {
                out.created = placed = true;
            } else if (!target_seen_ && errno != EEXIST) {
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
            std::string temp = temporary_name();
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
    LocalStorage(Fd root, std::uint32_t umask, bool proc_fds, uid_t euid, std::vector<gid_t> groups)
        : root_(std::move(root)), umask_(umask), proc_fds_(proc_fds), euid_(euid), groups_(std::move(groups)) {
        ::statx(root_.get(), "", AT_EMPTY_PATH, STATX_INO, &root_id_);
        if (proc_fds_) proc_fd_dir_ = Fd(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }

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
        auto opened = open_checked(path, O_RDONLY, Access::read);
        if (!opened) return opened.error();
        return std::unique_ptr<FileReader>(std::make_unique<LocalReader>(std::move(opened->fd), to_stat(opened->sx)));
    }

    Result<std::unique_ptr<WriteStream>> open_write(std::string_view path,
                                                    TargetState known = TargetState::unknown) override {
        auto dir = open_parent(path);
        if (!dir) return dir.error();
        return open_write_at(std::move(dir->first), std::move(dir->second), known);
    }

    Result<std::unique_ptr<PatchStream>> open_patch(std::string_view path, std::uint64_t offset) override {
        auto opened = open_checked(path, O_WRONLY, Access::write);
        if (!opened) return opened.error();
        return std::unique_ptr<PatchStream>(std::make_unique<LocalPatchStream>(std::move(opened->fd), offset));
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
        if (::unlinkat(dir->first.get(), dir->second.c_str(), AT_REMOVEDIR) != 0) return rmdir_error(errno);
        return {};
    }

    Result<void> copy_file(std::string_view from, std::string_view to) override {
        auto src = open_checked(from, O_RDONLY, Access::read);
        if (!src) return src.error();
        auto dir = open_parent(to);
        if (!dir) return dir.error();
        return copy_contents(src->fd.get(), src->sx, std::move(dir->first), std::move(dir->second),
                             TargetState::unknown);
    }

    Result<void> rename(std::string_view from, std::string_view to) override {
        if (from.empty() || to.empty()) return make_error_code(StorageError::permission_denied);
        auto src = open_parent(from);
        if (!src) return src.error();
        auto dst = open_parent(to);
        if (!dst) return dst.error();
        if (::renameat2(src->first.get(), src->second.c_str(), dst->first.get(), dst->second.c_str(),
                        RENAME_NOREPLACE) != 0)
            return rename_error(errno);
        return {};
    }

    Result<void> exchange(std::string_view from, std::string_view to) override {
        if (from.empty() || to.empty()) return make_error_code(StorageError::permission_denied);
        auto src = open_parent(from);
        if (!src) return src.error();
        auto dst = open_parent(to);
        if (!dst) return dst.error();
        int const sfd = src->first.get(), dfd = dst->first.get();
        char const* sname = src->second.c_str();
        char const* dname = dst->second.c_str();
        if (::renameat2(sfd, sname, dfd, dname, RENAME_EXCHANGE) == 0) return {};
        int err = errno;
        // A file system that cannot swap (EINVAL for the flag): to moves aside
        // under a temporary name, from takes its place, and what was at to moves
        // to from. Should from not move, to comes back. Plain renames, since such
        // a file system may not know RENAME_NOREPLACE either; each target name has
        // just been vacated, or is fresh.
        if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return rename_error(err);
        std::string aside = temporary_name();
        if (::renameat(dfd, dname, dfd, aside.c_str()) != 0) return rename_error(errno);
        if (::renameat(sfd, sname, dfd, dname) != 0) {
            err = errno;
            ::renameat(dfd, aside.c_str(), dfd, dname);
            return rename_error(err);
        }
        // Should this last step fail, the old entry stays under its temporary name,
        // which no listing shows and a DELETE of the folder removes.
        ::renameat(dfd, aside.c_str(), sfd, sname);
        return {};
    }

    std::vector<TreeFailure> remove_tree(std::string_view path) override {
        std::vector<TreeFailure> failures;
        std::string rel(path);
        // The root itself is never removed.
        if (path.empty()) {
            failures.push_back({rel, true, make_error_code(StorageError::permission_denied)});
            return failures;
        }
        auto dir = open_parent(path);
        if (!dir) {
            failures.push_back({rel, false, dir.error()});
            return failures;
        }
        remove_at(dir->first.get(), dir->second, rel, failures);
        return failures;
    }

    std::vector<TreeFailure> copy_tree(std::string_view from, std::string_view to, bool recursive,
                                       Uncopyable uncopyable) override {
        std::vector<TreeFailure> failures;
        std::string rel(to);
        auto failed = [&](error_code ec) {
            failures.push_back({rel, true, ec});
            return failures;
        };
        auto src = open_beneath(from, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
        if (!src) return failed(src.error());
        auto dst = open_parent(to);
        if (!dst) return failed(dst.error());
        auto& [dparent, dname] = *dst;
        // A destination inside the source, reached through a link, would have the
        // walk copy its own copy without end: refused, as RFC 4918 §9.8.5 refuses a
        // collection copied into itself.
        struct statx src_id {};
        if (::statx(src->get(), "", AT_EMPTY_PATH, STATX_INO, &src_id) != 0) return failed(errno_error(errno));
        bool inside = false;
        if (auto err = is_below(dparent.get(), src_id, inside)) return failed(err);
        if (inside) return failed(make_error_code(StorageError::permission_denied));
        if (::mkdirat(dparent.get(), dname.c_str(), 0700) != 0) return failed(errno_error(errno));
        if (!recursive) return failures;
        Fd top(::openat(dparent.get(), dname.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct statx copy_id {};
        if (top.get() < 0 || ::statx(top.get(), "", AT_EMPTY_PATH, STATX_INO, &copy_id) != 0)
            return failed(errno_error(errno));

        // Each level: the source and copy directories (open in the innermost
        // levels) with their identities, and the source's subdirectories still to
        // copy (last name first).
        struct Level {
            Fd src;
            Fd dst;
            struct statx src_id, dst_id;
            std::string rel;
            std::vector<std::string> dirs;
        };
        std::vector<Level> levels;
        // Copies the files of a level at once and notes its subdirectories.
        auto enter = [&](Fd s, Fd d, std::string r) {
            Level level{std::move(s), std::move(d), {}, {}, std::move(r), {}};
            if (::statx(level.src.get(), "", AT_EMPTY_PATH, STATX_INO, &level.src_id) != 0 ||
                ::statx(level.dst.get(), "", AT_EMPTY_PATH, STATX_INO, &level.dst_id) != 0) {
                failures.push_back({level.rel, true, errno_error(errno)});
                return;
            }
            std::vector<std::string> names;
            if (auto err = read_names(level.src.get(), names, true)) failures.push_back({level.rel, true, err});
            std::sort(names.begin(), names.end());
            for (auto& n : names) {
                struct statx sx {};
                if (::statx(level.src.get(), n.c_str(), AT_SYMLINK_NOFOLLOW, statx_mask, &sx) != 0) {
                    if (errno != ENOENT) failures.push_back({child_path(level.rel, n), false, errno_error(errno)});
                    continue;
                }
                if (S_ISDIR(sx.stx_mode)) {
                    level.dirs.push_back(std::move(n));
                } else if (S_ISREG(sx.stx_mode)) {
                    if (auto r = copy_member(level.src.get(), level.dst.get(), n); !r)
                        failures.push_back({child_path(level.rel, n), false, r.error()});
                } else if (uncopyable == Uncopyable::fail) {
                    failures.push_back({child_path(level.rel, n), false, make_error_code(StorageError::not_supported)});
                }
                // Otherwise links, FIFOs, sockets and devices are left out.
            }
            std::reverse(level.dirs.begin(), level.dirs.end());
            levels.push_back(std::move(level));
            if (levels.size() > open_levels) {
                auto& far = levels[levels.size() - 1 - open_levels];
                far.src.reset();
                far.dst.reset();
            }
        };
        enter(std::move(*src), std::move(top), rel);
        while (!levels.empty()) {
            Level& level = levels.back();
            if (level.dirs.empty()) {
                Level done = std::move(level);
                levels.pop_back();
                if (levels.empty() || levels.back().src.get() >= 0) continue;
                auto& up = levels.back();
                if (!reopen_above(done.src.get(), up.src_id, up.src) || !reopen_above(done.dst.get(), up.dst_id, up.dst)) {
                    // A directory above moved away meanwhile: the walk ends here.
                    failures.push_back({up.rel, true, make_error_code(StorageError::other)});
                    break;
                }
                continue;
            }
            std::string n = std::move(level.dirs.back());
            level.dirs.pop_back();
            std::string r = child_path(level.rel, n);
            Fd s(::openat(level.src.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (s.get() < 0) {
                // Swapped for a link or removed since it was read: left out.
                if (!not_a_directory_now(errno) && errno != ENOENT) failures.push_back({r, true, errno_error(errno)});
                continue;
            }
            // The copy itself, should the walk come upon it: left out.
            struct statx id {};
            if (::statx(s.get(), "", AT_EMPTY_PATH, STATX_INO, &id) == 0 && same_entry(id, copy_id)) continue;
            // A directory the walk is already inside (a bind mount of it below
            // itself) would be copied without end.
            if (std::any_of(levels.begin(), levels.end(), [&](Level const& l) { return same_entry(id, l.src_id); })) {
                failures.push_back({r, true, make_error_code(StorageError::loop)});
                continue;
            }
            if (::mkdirat(level.dst.get(), n.c_str(), 0700) != 0) {
                failures.push_back({r, true, errno_error(errno)});
                continue;
            }
            Fd d(::openat(level.dst.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (d.get() < 0) {
                failures.push_back({r, true, errno_error(errno)});
                continue;
            }
            enter(std::move(s), std::move(d), std::move(r));   // level is not used past this
        }
        return failures;
    }

    Result<void> set_times(std::string_view path, std::optional<FileTime> atime, std::optional<FileTime> mtime) override {
        auto opened = open_checked(path, O_RDONLY, Access::times);
        if (!opened) return opened.error();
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
        if (::futimens(opened->fd.get(), ts) != 0) return errno_error(errno);
        return {};
    }

private:
    // What an entry is opened for: its contents (a regular file), writing them (a
    // regular file with a write bit for the server's user), or its times (a regular
    // file or a directory).
    enum class Access { read, write, times };

    struct Opened {
        Fd fd;
        struct statx sx;
    };

    static std::string child_path(std::string_view dir, std::string_view name) {
        std::string out(dir);
        if (!out.empty()) out.push_back('/');
        out.append(name);
        return out;
    }

    static error_code rmdir_error(int err) {
        // rmdir reports ENOTDIR for a file; EEXIST is another spelling of ENOTEMPTY.
        if (err == ENOTDIR) return make_error_code(StorageError::not_directory);
        if (err == EEXIST || err == ENOTEMPTY) return make_error_code(StorageError::not_empty);
        return errno_error(err);
    }

    static error_code rename_error(int err) {
        // Moving to another file system is not something rename can do.
        if (err == EXDEV) return make_error_code(StorageError::not_supported);
        // A directory cannot move below itself.
        if (err == EINVAL) return make_error_code(StorageError::permission_denied);
        return errno_error(err);
    }

    // The permission bits grant the server's user a write bit: the owner's bits
    // for the owner, the group's for a member of the group, the others' for anyone
    // else. Root, whom the kernel lets write anything, is held to any write bit at
    // all, so that a file made read-only (0444) stays read-only for it too.
    bool may_write(struct statx const& sx) const {
        if (euid_ == 0) return (sx.stx_mode & 0222) != 0;
        if (sx.stx_uid == euid_) return (sx.stx_mode & S_IWUSR) != 0;
        if (std::find(groups_.begin(), groups_.end(), sx.stx_gid) != groups_.end()) return (sx.stx_mode & S_IWGRP) != 0;
        return (sx.stx_mode & S_IWOTH) != 0;
    }

    // Why an entry may not be opened for access; nothing when it may.
    error_code refusal(struct statx const& sx, Access access) const {
        if (S_ISDIR(sx.stx_mode))
            return access == Access::times ? error_code{} : make_error_code(StorageError::is_directory);
        // FIFOs, sockets and devices: opening one can block or act on a device.
        if (!S_ISREG(sx.stx_mode)) return make_error_code(StorageError::permission_denied);
        if (access == Access::write && !may_write(sx)) return make_error_code(StorageError::permission_denied);
        return {};
    }

    // Opens the entry that where (an O_PATH descriptor) refers to with flags, once
    // its type allows access: nothing but a regular file (or a directory, for its
    // times) is ever opened for I/O, so a FIFO or device cannot stall the open or
    // be acted on. The reopening goes through the descriptor's entry in /proc, the
    // very same inode; without /proc, again() looks the name up once more, and an
    // entry that is not the one checked is taken as gone. O_NONBLOCK as a second
    // guard; it changes nothing for regular files.
    template <class Again>
    Result<Opened> reopen_checked(Fd where, int flags, Access access, Again again) const {
        flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        Opened out{};
        if (::statx(where.get(), "", AT_EMPTY_PATH, statx_mask, &out.sx) != 0) return errno_error(errno);
        if (auto refused = refusal(out.sx, access)) return refused;
        if (proc_fd_dir_.get() >= 0) {
            char number[16];
            std::snprintf(number, sizeof number, "%d", where.get());
            out.fd = Fd(::openat(proc_fd_dir_.get(), number, flags));
            if (out.fd.get() < 0) return errno_error(errno);
            return out;
        }
        auto fd = again(flags);
        if (!fd) return fd.error();
        struct statx now {};
        if (::statx(fd->get(), "", AT_EMPTY_PATH, statx_mask, &now) != 0) return errno_error(errno);
        if (!same_entry(now, out.sx)) return make_error_code(StorageError::not_found);
        out.fd = std::move(*fd);
        out.sx = now;
        return out;
    }

    // open_beneath for I/O, through reopen_checked.
    Result<Opened> open_checked(std::string_view path, int flags, Access access) const {
        auto where = open_beneath(path, O_PATH);
        if (!where) return where.error();
        return reopen_checked(std::move(*where), flags, access, [&](int f) { return open_beneath(path, f); });
    }

    // Starts a write of name in the directory dir (see open_write).
    Result<std::unique_ptr<WriteStream>> open_write_at(Fd dir, std::string name, TargetState known) const {
        std::uint32_t const created_mode = 0600 & ~umask_;
        std::uint32_t mode = created_mode;
        bool seen = false;
        if (known != TargetState::absent) {
            struct statx sx {};
            if (::statx(dir.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, statx_mask, &sx) == 0) {
                if (S_ISDIR(sx.stx_mode)) return make_error_code(StorageError::is_directory);
                if (S_ISREG(sx.stx_mode)) {
                    // A read-only file is not replaced, as it is not written in place.
                    if (!may_write(sx)) return make_error_code(StorageError::permission_denied);
                    mode = sx.stx_mode & 07777;
                } else if (!S_ISLNK(sx.stx_mode)) {
                    // Nor is a FIFO, socket or device (a link is replaced as itself).
                    return make_error_code(StorageError::permission_denied);
                }
                seen = true;
            }
        }
        // The file starts unnamed, so that no entry exists while it is written, and
        // a process killed meanwhile leaves nothing behind: a new file gains its
        // one entry at commit, a replacement a temporary name just before its
        // rename. Where that is not to be had (no O_TMPFILE on this file system, no
        // /proc to link it in through), a named temporary file serves, and its own
        // errors are the ones reported.
        if (proc_fds_) {
            int fd = ::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0)
                return std::unique_ptr<WriteStream>(std::make_unique<LocalWriteStream>(
                    std::move(dir), std::move(name), std::string{}, Fd(fd), mode, created_mode, seen));
        }
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string temp = temporary_name();
            int fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return errno_error(errno);
            }
            return std::unique_ptr<WriteStream>(std::make_unique<LocalWriteStream>(
                std::move(dir), std::move(name), std::move(temp), Fd(fd), mode, created_mode, seen));
        }
        return make_error_code(StorageError::other);
    }

    // Copies the open file src (of status sx) to name in dir, atomically as
    // open_write, with src's permission bits.
    Result<void> copy_contents(int src, struct statx const& sx, Fd dir, std::string name, TargetState known) const {
        auto out = open_write_at(std::move(dir), std::move(name), known);
        if (!out) return out.error();
        auto* stream = static_cast<LocalWriteStream*>(out->get());
        stream->set_mode(sx.stx_mode & 07777);
        // The kernel copies the bytes where it can (no trip through this process,
        // shared extents where the file system has them); from another file system
        // or where it cannot, they go through a buffer.
        loff_t offset = 0;
        for (;;) {
            ssize_t n = ::copy_file_range(src, &offset, stream->fd(), nullptr, std::size_t{1} << 30, 0);
            if (n > 0) {
                stream->add_written(static_cast<std::uint64_t>(n));
                continue;
            }
            if (n == 0) break;
            if (errno == EINTR) continue;
            bool unable = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF;
            if (!unable || offset != 0) return errno_error(errno);
            std::vector<char> buf(256 * 1024);
            for (;;) {
                ssize_t got = ::pread(src, buf.data(), buf.size(), offset);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    return errno_error(errno);
                }
                if (got == 0) break;
                if (auto w = stream->write({buf.data(), static_cast<std::size_t>(got)}); !w) return w.error();
                offset += got;
            }
            break;
        }
        auto done = stream->commit();
        if (!done) return done.error();
        return {};
    }

    // Copies the regular file name of the directory src into the directory dst.
    Result<void> copy_member(int src, int dst, std::string const& name) const {
        Fd where(::openat(src, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (where.get() < 0) return errno_error(errno);
        auto opened = reopen_checked(std::move(where), O_RDONLY, Access::read, [&](int f) -> Result<Fd> {
            int fd = ::openat(src, name.c_str(), f | O_NOFOLLOW);
            if (fd < 0) return errno_error(errno);
            return Fd(fd);
        });
        if (!opened) return opened.error();
        Fd dir(::fcntl(dst, F_DUPFD_CLOEXEC, 0));
        if (dir.get() < 0) return errno_error(errno);
        return copy_contents(opened->fd.get(), opened->sx, std::move(dir), name, TargetState::absent);
    }

    // Reads the names of the open directory dir (not "." and ".."; temporary
    // upload files too unless skip_temporaries); the error that cut the reading
    // short, if any.
    static error_code read_names(int dir, std::vector<std::string>& names, bool skip_temporaries) {
        int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return errno_error(errno);
        DIR* d = ::fdopendir(dup);
        if (!d) {
            int err = errno;
            ::close(dup);
            return errno_error(err);
        }
        errno = 0;
        while (struct dirent* de = ::readdir(d)) {
            std::string_view n = de->d_name;
            if (n != "." && n != ".." && !(skip_temporaries && is_temporary_name(n))) names.emplace_back(n);
            errno = 0;
        }
        int err = errno;
        ::closedir(d);
        return err ? errno_error(err) : error_code{};
    }

    // Removes name in the directory parent (rel its storage path), everything
    // beneath it first when it is a directory; see remove_tree.
    void remove_at(int parent, std::string const& name, std::string const& rel, std::vector<TreeFailure>& failures) {
        // Anything but a directory goes at once, a link as a link.
        if (::unlinkat(parent, name.c_str(), 0) == 0) return;
        if (errno != EISDIR) {
            failures.push_back({rel, false, errno_error(errno)});
            return;
        }
        // Each level: the directory (open in the innermost levels) with its
        // identity, and its subdirectories still to remove.
        struct Level {
            Fd fd;
            struct statx id;
            std::string rel;
            std::string name;   // in the level above
            std::vector<std::string> dirs;
            bool kept = false;   // a member stays, so the directory does too
        };
        std::vector<Level> levels;
        auto above = [&] { return levels.empty() ? parent : levels.back().fd.get(); };
        auto keep_above = [&] {
            if (!levels.empty()) levels.back().kept = true;
        };
        // Removes the name as itself when it is no longer a directory.
        auto unlink_swapped = [&](int dir, std::string const& n) {
            return ::unlinkat(dir, n.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
        };
        // Opens the directory n below the innermost level, removes everything in it
        // but directories, and makes it the innermost level.
        auto enter = [&](std::string n, std::string r) {
            int const up = above();
            Fd fd(::openat(up, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (fd.get() < 0) {
                int err = errno;
                if (err == ENOENT) return;
                // Swapped for a link or a file since it was read: removed as itself.
                if (not_a_directory_now(err) && (err = unlink_swapped(up, n)) == 0) return;
                failures.push_back({r, true, errno_error(err)});
                keep_above();
                return;
            }
            Level level{std::move(fd), {}, std::move(r), std::move(n), {}, false};
            if (::statx(level.fd.get(), "", AT_EMPTY_PATH, STATX_INO, &level.id) != 0) {
                failures.push_back({level.rel, true, errno_error(errno)});
                keep_above();
                return;
            }
            // A directory the walk is already inside (a bind mount of it below
            // itself) would be walked without end.
            if (std::any_of(levels.begin(), levels.end(), [&](Level const& l) { return same_entry(level.id, l.id); })) {
                failures.push_back({level.rel, true, make_error_code(StorageError::loop)});
                keep_above();
                return;
            }
            std::vector<std::string> names;
            if (auto err = read_names(level.fd.get(), names, false)) {
                failures.push_back({level.rel, true, err});
                level.kept = true;
            }
            for (auto& m : names) {
                if (::unlinkat(level.fd.get(), m.c_str(), 0) == 0 || errno == ENOENT) continue;
                if (errno == EISDIR) {
                    level.dirs.push_back(std::move(m));
                } else {
                    failures.push_back({child_path(level.rel, m), false, errno_error(errno)});
                    level.kept = true;
                }
            }
            levels.push_back(std::move(level));
            if (levels.size() > open_levels) levels[levels.size() - 1 - open_levels].fd.reset();
        };
        enter(name, rel);
        while (!levels.empty()) {
            Level& level = levels.back();
            if (!level.dirs.empty()) {
                std::string n = std::move(level.dirs.back());
                level.dirs.pop_back();
                std::string r = child_path(level.rel, n);
                enter(std::move(n), std::move(r));   // level is not used past this
                continue;
            }
            // Every member handled: the directory goes too, unless one stayed.
            Level done = std::move(level);
            levels.pop_back();
            if (!levels.empty() && levels.back().fd.get() < 0 &&
                !reopen_above(done.fd.get(), levels.back().id, levels.back().fd)) {
                // A directory above moved away meanwhile: the walk ends here, and
                // what it has not removed stays.
                failures.push_back({levels.back().rel, true, make_error_code(StorageError::other)});
                return;
            }
            done.fd.reset();
            int const up = above();
            if (!done.kept && ::unlinkat(up, done.name.c_str(), AT_REMOVEDIR) != 0) {
                int err = errno;
                if (err == ENOENT) err = 0;
                // Swapped for a link since it was emptied: the link goes as a link.
                if (err == ENOTDIR) err = unlink_swapped(up, done.name);
                if (err != 0) {
                    failures.push_back({done.rel, true, rmdir_error(err)});
                    done.kept = true;
                }
            }
            if (done.kept) keep_above();
        }
    }

    // Whether the directory dir is the directory of identity ancestor or lies below
    // it (in below), going up by ".." until the root; the error that stopped it.
    error_code is_below(int dir, struct statx const& ancestor, bool& below) const {
        below = false;
        Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        if (cur.get() < 0) return errno_error(errno);
        struct statx prev {};
        for (int level = 0; level < 4096; ++level) {
            struct statx id {};
            if (::statx(cur.get(), "", AT_EMPTY_PATH, STATX_INO, &id) != 0) return errno_error(errno);
            if (same_entry(id, ancestor)) {
                below = true;
                return {};
            }
            // The root, or the top of the file system tree ("/" is its own parent).
            if (same_entry(id, root_id_) || (level > 0 && same_entry(id, prev))) return {};
            prev = id;
            Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (up.get() < 0) return errno_error(errno);
            cur = std::move(up);
        }
        return {};
    }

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
    struct statx root_id_ {};
    std::uint32_t umask_;
    // A descriptor's entry in /proc leads to its file: new files may start unnamed
    // (O_TMPFILE) and be linked in through it, and entries are reopened through it.
    bool proc_fds_;
    Fd proc_fd_dir_;   // /proc/self/fd, where proc_fds_, to reopen entries through
    uid_t euid_;
    std::vector<gid_t> groups_;   // the effective group and the supplementary ones
};

} // namespace

Result<std::shared_ptr<Storage>> make_local_storage(std::string const& root) {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);
    Fd root_fd(fd);
    // The creation mask limits the bits of new files, which are set with fchmod at
    // commit; it is read once here, since reading it means setting it.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // An unnamed file is linked in through its descriptor's entry in /proc, which
    // needs no privilege (linkat with AT_EMPTY_PATH would): only where that entry
    // leads to the file itself, as it does for the root's descriptor.
    bool proc_fds = false;
    {
        char proc[32];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        struct stat via_proc {}, direct {};
        proc_fds = ::stat(proc, &via_proc) == 0 && ::fstat(fd, &direct) == 0 && via_proc.st_dev == direct.st_dev &&
                   via_proc.st_ino == direct.st_ino;
    }
    // The process's credentials, which never change once serving began.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(0, n)));
    groups.push_back(::getegid());
    return std::shared_ptr<Storage>(
        std::make_shared<LocalStorage>(std::move(root_fd), mask, proc_fds, ::geteuid(), std::move(groups)));
}

} // namespace webdav
