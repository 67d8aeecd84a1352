// The local storage's directory listing (see local_storage.hpp).
#include "local_files.hpp"
#include "local_storage.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace webdav::local {

namespace {

// Bytes of names asked of the kernel at a time: about one slice of a listing's
// members. A directory's names are read in order while the statuses of earlier
// ones are read on other threads, and reading names costs the kernel about half a
// microsecond each: readdir(3)'s 32 KiB (a thousand names, half a millisecond)
// held up every thread that waited for the next names.
constexpr std::size_t names_buffer = 4096;

// A directory read as it is listed: each batch of names from getdents64(2), each
// status through the directory's own descriptor when its batch is asked for.
class LocalListing final : public DirectoryListing {
public:
    LocalListing(Fd dir, bool include_links) : dir_(std::move(dir)), include_links_(include_links) {}

    Result<std::vector<DirEntry>> next_names(std::size_t max) override {
        std::vector<DirEntry> out;
        out.reserve(std::min<std::size_t>(max, 1024));
        while (out.size() < max && !done_) {
            if (at_ == filled_) {
                if (buffer_.empty()) buffer_.resize(names_buffer);
                ssize_t n = ::getdents64(dir_.get(), buffer_.data(), buffer_.size());
                if (n <= 0) {
                    done_ = true;
                    if (n < 0) return errno_error(errno);
                    break;
                }
                at_ = 0;
                filled_ = static_cast<std::size_t>(n);
            }
            auto const* de = reinterpret_cast<struct dirent64 const*>(buffer_.data() + at_);
            at_ += de->d_reclen;
            std::string_view name = de->d_name;
            if (name == "." || name == ".." || name.starts_with(temp_prefix)) continue;
            out.push_back({std::string(name), Stat{}});
        }
        return out;
    }

    void stat_entries(std::span<DirEntry> entries, std::span<char> keep) const override {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto st = stat_at(dir_.get(), entries[i].name.c_str(), AT_SYMLINK_NOFOLLOW);
            // An entry that vanished since its name was read is simply not listed,
            // nor a link unless asked for.
            keep[i] = st && (!st->symlink || include_links_);
            if (keep[i]) entries[i].stat = *st;
        }
    }

private:
    Fd dir_;
    bool include_links_;
    std::vector<char> buffer_;   // what the last getdents64 gave
    std::size_t at_ = 0;         // the next entry in buffer_
    std::size_t filled_ = 0;     // the bytes getdents64 gave
    bool done_ = false;
};

} // namespace

std::unique_ptr<DirectoryListing> make_local_listing(Fd dir, bool include_links) {
    return std::make_unique<LocalListing>(std::move(dir), include_links);
}

} // namespace webdav::local
