#pragma once
// Internal to the local storage: the storage itself, whose members live in
// local_storage.cpp (single entries) and local_tree.cpp (the tree walks), and the
// directory listing of local_listing.cpp.
#include "local_files.hpp"

#include "webdav/storage.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webdav::local {

// A listing of the open directory dir, which it owns from here on; links are left
// out unless include_links.
std::unique_ptr<DirectoryListing> make_local_listing(Fd dir, bool include_links);

class LocalStorage final : public Storage {
public:
    LocalStorage(Fd root, std::uint32_t umask, bool proc_fds, uid_t euid, std::vector<gid_t> groups);

    Result<Stat> stat(std::string_view path) const override;
    Result<std::vector<DirEntry>> list(std::string_view path, bool include_links) const override;
    Result<std::unique_ptr<DirectoryListing>> open_listing(std::string_view path, bool include_links) const override;
    Result<std::unique_ptr<FileReader>> open_read(std::string_view path) const override;
    Result<std::unique_ptr<WriteStream>> open_write(std::string_view path,
                                                    TargetState known = TargetState::unknown) override;
    Result<std::unique_ptr<PatchStream>> open_patch(std::string_view path, std::uint64_t offset) override;
    Result<void> make_directory(std::string_view path) override;
    Result<void> remove_file(std::string_view path) override;
    Result<void> remove_directory(std::string_view path) override;
    Result<void> copy_file(std::string_view from, std::string_view to) override;
    Result<void> rename(std::string_view from, std::string_view to) override;
    Result<void> exchange(std::string_view from, std::string_view to) override;
    std::vector<TreeFailure> remove_tree(std::string_view path, Spread const& spread = {}) override;
    std::vector<TreeFailure> copy_tree(std::string_view from, std::string_view to, bool recursive,
                                       Uncopyable uncopyable = Uncopyable::leave_out,
                                       Spread const& spread = {}) override;
    Result<void> set_times(std::string_view path, std::optional<FileTime> atime, std::optional<FileTime> mtime) override;

private:
    // What an entry is opened for: its contents (a regular file), writing them (a
    // regular file with a write bit for the server's user), or its times (a regular
    // file or a directory).
    enum class Access { read, write, times };

    struct Opened {
        Fd fd;
        struct statx sx;
    };

    static std::string child_path(std::string_view dir, std::string_view name);

    static error_code rmdir_error(int err);

    static error_code rename_error(int err);

    // The permission bits grant the server's user a write bit: the owner's bits
    // for the owner, the group's for a member of the group, the others' for anyone
    // else. Root, whom the kernel lets write anything, is held to any write bit at
    // all, so that a file made read-only (0444) stays read-only for it too.
    bool may_write(struct statx const& sx) const;

    // Why an entry may not be opened for access; nothing when it may.
    error_code refusal(struct statx const& sx, Access access) const;

    // Opens the entry that where (an O_PATH descriptor) refers to with flags, once
    // its type allows access: nothing but a regular file (or a directory, for its
    // times) is ever opened for I/O, so a FIFO or device cannot stall the open or
    // be acted on. The reopening goes through the descriptor's entry in /proc, the
    // very same inode; without /proc, again() looks the name up once more, and an
    // entry that is not the one checked is taken as gone. O_NONBLOCK as a second
    // guard; it changes nothing for regular files.
    template <class Again>
    Result<Opened> reopen_checked(Fd where, int flags, Access access, Again again) const;

    // open_beneath for I/O, through reopen_checked.
    Result<Opened> open_checked(std::string_view path, int flags, Access access) const;

    // Starts a write of name in the directory dir (see open_write).
    Result<std::unique_ptr<WriteStream>> open_write_at(Fd dir, std::string name, TargetState known) const;

    // Copies the open file src (of status sx) to name in dir, atomically as
    // open_write, with src's permission bits.
    Result<void> copy_contents(int src, struct statx const& sx, Fd dir, std::string name, TargetState known) const;

    // Copies the regular file name of the directory src into the directory dst.
    Result<void> copy_member(int src, int dst, std::string const& name) const;

    // Reads the names of the open directory dir (not "." and ".."; temporary
    // upload files too unless skip_temporaries); the error that cut the reading
    // short, if any.
    // Each name comes with its type as the directory gives it (DT_UNKNOWN where the
    // file system does not say).
    struct Name {
        std::string name;
        unsigned char type;
    };
    static error_code read_names(int dir, std::vector<Name>& names, bool skip_temporaries);

    // Removes name in the directory parent (rel its storage path), everything
    // beneath it first when it is a directory; see remove_tree.
    void remove_at(int parent, std::string const& name, std::string const& rel, std::vector<TreeFailure>& failures,
                   Spread const& spread);

    // Whether the directory dir is the directory of identity ancestor or lies below
    // it (in below), going up by ".." until the root; the error that stopped it.
    error_code is_below(int dir, struct statx const& ancestor, bool& below) const;

    // Opens path beneath the root; "" is the root itself.
    Result<Fd> open_beneath(std::string_view path, int flags) const;

    // The parent directory of path, opened beneath the root, and the final name.
    Result<std::pair<Fd, std::string>> open_parent(std::string_view path) const;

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

} // namespace webdav::local
