// The local storage's directory listing (see local_storage.hpp).
#include "local_files.hpp"
#include "local_storage.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace webdav::local {

namespace {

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

} // namespace

std::unique_ptr<DirectoryListing> make_local_listing(DIR* dir, bool include_links) {
    return std::make_unique<LocalListing>(dir, include_links);
}

} // namespace webdav::local
