// The file primitives of the local storage (see local_files.hpp).
#include "local_files.hpp"

#include <cerrno>
#include <cstdio>

namespace webdav::local {

namespace {

FileTime to_time(struct statx_timestamp const& ts) {
    return FileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

} // namespace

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

bool same_entry(struct statx const& a, struct statx const& b) {
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

bool reopen_above(int child, struct statx const& id, Fd& to) {
    Fd up(::openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statx now {};
    if (up.get() < 0 || ::statx(up.get(), "", AT_EMPTY_PATH, STATX_INO, &now) != 0 || !same_entry(now, id))
        return false;
    to = std::move(up);
    return true;
}

Result<std::size_t> LocalReader::read_at(std::uint64_t offset, std::span<char> buf) {
    for (;;) {
        ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return errno_error(errno);
    }
}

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

Result<void> LocalWriteStream::write(std::span<char const> data) {
    if (fd_.get() < 0) return make_error_code(StorageError::other);
    auto r = write_all(fd_.get(), data);
    if (r) written_ += data.size();
    return r;
}

Result<WriteOutcome> LocalWriteStream::commit() {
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

void LocalWriteStream::abort() noexcept {
    // An unnamed file vanishes with its descriptor.
    if (!temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
    temp_.clear();
    fd_.reset();
}

int LocalWriteStream::link_in(char const* name) const {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_.get());
    return ::linkat(AT_FDCWD, proc, dir_.get(), name, AT_SYMLINK_FOLLOW);
}

Result<void> LocalWriteStream::link_temporary() {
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

Result<void> LocalPatchStream::write(std::span<char const> data) {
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

} // namespace webdav::local
