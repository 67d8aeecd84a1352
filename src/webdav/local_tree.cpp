// The tree walks of the local storage: removing and copying a directory with
// everything beneath it, one level of open directories at a time.
#include "local_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <new>
#include <memory>

namespace webdav::local {

namespace {

// The most tasks a folder's members are spread over besides the walk's own
// thread, and the members per share of the work: a folder of fewer than two shares
// is not spread.
constexpr unsigned spread_helpers = 3;
constexpr std::size_t unlink_share = 64;
constexpr std::size_t copy_share = 16;

// Calls each(i) for every i below n, in shares of share. With spread, the shares
// go to whichever threads take them first: this one, and tasks spread, which claim
// shares through one counter. This thread waits only for tasks that claimed a share
// (active counts them), never for one that has not started; a task that starts
// after the last share was claimed finds none and touches only the shared
// counters, which it keeps alive. each must be safe to call from several threads
// at once for different i.
template <class Each>
void for_each_spread(std::size_t n, std::size_t share, Spread const& spread, Each const& each) {
    struct Claims {
        std::size_t size;
        std::atomic<std::size_t> next{0};
        std::atomic<unsigned> active{0};
        std::atomic<bool> failed{false};   // a task's share threw (out of memory)
    };
    auto claims = std::make_shared<Claims>();
    claims->size = n;
    // each belongs to this thread, which waits while a share is out.
    auto work = [share, &each](Claims& c) {
        for (std::size_t i; (i = c.next.fetch_add(share)) < c.size;)
            for (std::size_t j = i, end = std::min(c.size, i + share); j < end; ++j) each(j);
    };
    std::size_t const shares = (n + share - 1) / share;
    if (spread && shares >= 2) {
        unsigned const helpers = static_cast<unsigned>(std::min<std::size_t>(spread_helpers, shares - 1));
        // A task that cannot be handed over leaves its shares to this thread.
        try {
            for (unsigned h = 0; h < helpers; ++h) {
                spread([claims, work] {
                    Claims& c = *claims;
                    c.active.fetch_add(1);
                    // Nothing may escape into the pool's thread; the walk reports it.
                    try {
                        work(c);
                    } catch (...) {
                        c.failed.store(true);
                    }
                    if (c.active.fetch_sub(1) == 1) c.active.notify_all();
                });
            }
        } catch (std::exception const&) {
        }
    }
    // each lives on this thread's stack: whatever happens here, the tasks that took
    // a share are waited for before it goes.
    std::exception_ptr failure;
    try {
        work(*claims);
    } catch (...) {
        failure = std::current_exception();
    }
    for (unsigned a; (a = claims->active.load()) != 0;) claims->active.wait(a);
    if (failure) std::rethrow_exception(failure);
    if (claims->failed.load()) throw std::bad_alloc();
}

} // namespace

std::string LocalStorage::child_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty()) out.push_back('/');
    out.append(name);
    return out;
}

std::vector<TreeFailure> LocalStorage::remove_tree(std::string_view path, Spread const& spread) {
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
    remove_at(dir->first.get(), dir->second, rel, failures, spread);
    return failures;
}

std::vector<TreeFailure> LocalStorage::copy_tree(std::string_view from, std::string_view to, bool recursive,
                                                 Uncopyable uncopyable, Spread const& spread) {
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
        std::vector<Name> names;
        if (auto err = read_names(level.src.get(), names, true)) failures.push_back({level.rel, true, err});
        std::sort(names.begin(), names.end(), [](Name const& a, Name const& b) { return a.name < b.name; });
        // What became of each member, in name order: its failure, if any.
        std::vector<error_code> outcome(names.size());
        std::vector<std::size_t> files;
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto const& [n, type] = names[i];
            // The type the directory gave spares a status call; only where it gave
            // none is the entry asked. A regular file is checked again as it is
            // opened, a directory as it is entered, so an entry swapped meanwhile
            // is never copied as what it was.
            mode_t kind = DTTOIF(type);
            if (type == DT_UNKNOWN) {
                struct statx sx {};
                if (::statx(level.src.get(), n.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) {
                    if (errno != ENOENT) outcome[i] = errno_error(errno);
                    continue;
                }
                kind = sx.stx_mode & S_IFMT;
            }
            if (S_ISDIR(kind))
                level.dirs.push_back(n);
            else if (S_ISREG(kind))
                files.push_back(i);
            else if (uncopyable == Uncopyable::fail)
                outcome[i] = make_error_code(StorageError::not_supported);
            // Otherwise links, FIFOs, sockets and devices are left out.
        }
        // The files, a large folder's spread over several threads: each copy mostly
        // waits on the file system.
        int const sdir = level.src.get(), ddir = level.dst.get();
        for_each_spread(files.size(), copy_share, spread, [&, sdir, ddir](std::size_t k) {
            auto const& n = names[files[k]].name;
            auto r = copy_member(sdir, ddir, n);
            // Gone since its name was read: left out, as a vanished entry is.
            struct statx sx {};
            if (!r && (r.error() != StorageError::not_found ||
                       ::statx(sdir, n.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0))
                outcome[files[k]] = r.error();
        });
        for (std::size_t i = 0; i < names.size(); ++i)
            if (outcome[i]) failures.push_back({child_path(level.rel, names[i].name), false, outcome[i]});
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

error_code LocalStorage::read_names(int dir, std::vector<Name>& names, bool skip_temporaries) {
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
        if (n != "." && n != ".." && !(skip_temporaries && is_temporary_name(n)))
            names.push_back({std::string(n), de->d_type});
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    return err ? errno_error(err) : error_code{};
}

void LocalStorage::remove_at(int parent, std::string const& name, std::string const& rel,
                             std::vector<TreeFailure>& failures, Spread const& spread) {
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
        std::vector<Name> names;
        if (auto err = read_names(level.fd.get(), names, false)) {
            failures.push_back({level.rel, true, err});
            level.kept = true;
        }
        // Every member is unlinked, never following a link; errs[i] is the errno of
        // names[i] (0 once removed; EISDIR for a directory). Each unlink mostly
        // waits on the file system's journal: a large folder is spread.
        std::vector<int> errs(names.size(), 0);
        int const dir = level.fd.get();
        for_each_spread(names.size(), unlink_share, spread, [dir, &names, &errs](std::size_t i) {
            if (::unlinkat(dir, names[i].name.c_str(), 0) != 0) errs[i] = errno;
        });
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto& m = names[i].name;
            if (errs[i] == 0 || errs[i] == ENOENT) continue;
            if (errs[i] == EISDIR) {
                level.dirs.push_back(std::move(m));
            } else {
                failures.push_back({child_path(level.rel, m), false, errno_error(errs[i])});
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

error_code LocalStorage::is_below(int dir, struct statx const& ancestor, bool& below) const {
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

} // namespace webdav::local
