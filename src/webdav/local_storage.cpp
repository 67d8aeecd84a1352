// Storage on the local file system. Every path is opened relative to a descriptor
// of the root with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): the kernel
// refuses any resolution, through ".." or a symbolic link, that would leave the
// root. Operations on a final name (create, remove, rename) work on a descriptor
// of the parent directory opened the same way, with calls that do not follow a
// final link.
#include "local_storage.hpp"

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

namespace local {

namespace {

std::pair<std::string, std::string> split_parent(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string{}, std::string(path)};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

} // namespace

LocalStorage::LocalStorage(Fd root, std::uint32_t umask, bool proc_fds, uid_t euid, std::vector<gid_t> groups)
    : root_(std::move(root)), umask_(umask), proc_fds_(proc_fds), euid_(euid), groups_(std::move(groups)) {
    ::statx(root_.get(), "", AT_EMPTY_PATH, STATX_INO, &root_id_);
    if (proc_fds_) proc_fd_dir_ = Fd(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

Result<Stat> LocalStorage::stat(std::string_view path) const {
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

Result<std::vector<DirEntry>> LocalStorage::list(std::string_view path, bool include_links) const {
    auto listing = open_listing(path, include_links);
    if (!listing) return listing.error();
    auto entries = (*listing)->next(std::numeric_limits<std::size_t>::max());
    if (!entries) return entries.error();
    std::sort(entries->begin(), entries->end(), [](DirEntry const& a, DirEntry const& b) { return a.name < b.name; });
    return entries;
}

Result<std::unique_ptr<DirectoryListing>> LocalStorage::open_listing(std::string_view path, bool include_links) const {
    // O_NONBLOCK: whatever stands at the path, the open cannot wait (O_DIRECTORY
    // refuses anything but a directory).
    auto fd = open_beneath(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd) return fd.error();
    return make_local_listing(std::move(*fd), include_links);
}

Result<std::unique_ptr<FileReader>> LocalStorage::open_read(std::string_view path) const {
    auto opened = open_checked(path, O_RDONLY, Access::read);
    if (!opened) return opened.error();
    return std::unique_ptr<FileReader>(std::make_unique<LocalReader>(std::move(opened->fd), to_stat(opened->sx)));
}

Result<std::unique_ptr<WriteStream>> LocalStorage::open_write(std::string_view path, TargetState known) {
    auto dir = open_parent(path);
    if (!dir) return dir.error();
    return open_write_at(std::move(dir->first), std::move(dir->second), known);
}

Result<std::unique_ptr<PatchStream>> LocalStorage::open_patch(std::string_view path, std::uint64_t offset) {
    auto opened = open_checked(path, O_WRONLY, Access::write);
    if (!opened) return opened.error();
    return std::unique_ptr<PatchStream>(std::make_unique<LocalPatchStream>(std::move(opened->fd), offset));
}

Result<void> LocalStorage::make_directory(std::string_view path) {
    if (path.empty()) return make_error_code(StorageError::exists);
    auto dir = open_parent(path);
    if (!dir) return dir.error();
    if (::mkdirat(dir->first.get(), dir->second.c_str(), 0700) != 0) return errno_error(errno);
    return {};
}

Result<void> LocalStorage::remove_file(std::string_view path) {
    if (path.empty()) return make_error_code(StorageError::is_directory);
    auto dir = open_parent(path);
    if (!dir) return dir.error();
    if (::unlinkat(dir->first.get(), dir->second.c_str(), 0) != 0) return errno_error(errno);
    return {};
}

Result<void> LocalStorage::remove_directory(std::string_view path) {
    // The root itself is never removed.
    if (path.empty()) return make_error_code(StorageError::permission_denied);
    auto dir = open_parent(path);
    if (!dir) return dir.error();
    if (::unlinkat(dir->first.get(), dir->second.c_str(), AT_REMOVEDIR) != 0) return rmdir_error(errno);
    return {};
}

Result<void> LocalStorage::copy_file(std::string_view from, std::string_view to) {
    auto src = open_checked(from, O_RDONLY, Access::read);
    if (!src) return src.error();
    auto dir = open_parent(to);
    if (!dir) return dir.error();
    return copy_contents(src->fd.get(), src->sx, std::move(dir->first), std::move(dir->second),
                         TargetState::unknown);
}

Result<void> LocalStorage::rename(std::string_view from, std::string_view to) {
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

Result<void> LocalStorage::exchange(std::string_view from, std::string_view to) {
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

Result<void> LocalStorage::set_times(std::string_view path, std::optional<FileTime> atime,
                                     std::optional<FileTime> mtime) {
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

error_code LocalStorage::rmdir_error(int err) {
    // rmdir reports ENOTDIR for a file; EEXIST is another spelling of ENOTEMPTY.
    if (err == ENOTDIR) return make_error_code(StorageError::not_directory);
    if (err == EEXIST || err == ENOTEMPTY) return make_error_code(StorageError::not_empty);
    return errno_error(err);
}

error_code LocalStorage::rename_error(int err) {
    // Moving to another file system is not something rename can do.
    if (err == EXDEV) return make_error_code(StorageError::not_supported);
    // A directory cannot move below itself.
    if (err == EINVAL) return make_error_code(StorageError::permission_denied);
    return errno_error(err);
}

bool LocalStorage::may_write(struct statx const& sx) const {
    if (euid_ == 0) return (sx.stx_mode & 0222) != 0;
    if (sx.stx_uid == euid_) return (sx.stx_mode & S_IWUSR) != 0;
    if (std::find(groups_.begin(), groups_.end(), sx.stx_gid) != groups_.end()) return (sx.stx_mode & S_IWGRP) != 0;
    return (sx.stx_mode & S_IWOTH) != 0;
}

error_code LocalStorage::refusal(struct statx const& sx, Access access) const {
    if (S_ISDIR(sx.stx_mode))
        return access == Access::times ? error_code{} : make_error_code(StorageError::is_directory);
    // FIFOs, sockets and devices: opening one can block or act on a device.
    if (!S_ISREG(sx.stx_mode)) return make_error_code(StorageError::permission_denied);
    if (access == Access::write && !may_write(sx)) return make_error_code(StorageError::permission_denied);
    return {};
}

template <class Again>
Result<LocalStorage::Opened> LocalStorage::reopen_checked(Fd where, int flags, Access access, Again again) const {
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

Result<LocalStorage::Opened> LocalStorage::open_checked(std::string_view path, int flags, Access access) const {
    auto where = open_beneath(path, O_PATH);
    if (!where) return where.error();
    return reopen_checked(std::move(*where), flags, access, [&](int f) { return open_beneath(path, f); });
}

Result<std::unique_ptr<WriteStream>> LocalStorage::open_write_at(Fd dir, std::string name, TargetState known) const {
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

Result<void> LocalStorage::copy_contents(int src, struct statx const& sx, Fd dir, std::string name,
                                         TargetState known) const {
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

Result<void> LocalStorage::copy_member(int src, int dst, std::string const& name) const {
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

Result<Fd> LocalStorage::open_beneath(std::string_view path, int flags) const {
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

Result<std::pair<Fd, std::string>> LocalStorage::open_parent(std::string_view path) const {
    auto [parent, name] = split_parent(path);
    auto fd = open_beneath(parent, O_PATH | O_DIRECTORY);
    if (!fd) return fd.error();
    return std::pair<Fd, std::string>(std::move(*fd), std::move(name));
}

} // namespace local

Result<std::shared_ptr<Storage>> make_local_storage(std::string const& root) {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);
    local::Fd root_fd(fd);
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
        std::make_shared<local::LocalStorage>(std::move(root_fd), mask, proc_fds, ::geteuid(), std::move(groups)));
}

} // namespace webdav

