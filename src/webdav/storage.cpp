// What every storage shares: file bodies, temporary names, and the tree walks written with the
// path-based functions, for storages that have nothing better (in-memory storage,
// the fault-injecting wrapper).
#include "webdav/storage.hpp"

#include <random>

namespace webdav {

namespace {

// A range of one open file.
class FileRangeSource final : public util::BodySource {
public:
    FileRangeSource(std::shared_ptr<FileReader> file, std::uint64_t offset, std::uint64_t length)
        : file_(std::move(file)), offset_(offset), left_(length) {}

    // Gives at most left_ bytes and moves offset_ and left_ on together, so a short read simply
    // continues at the next call. Zero tells the caller that the range is complete, which is why a
    // zero from the file before that point has to become an error.
    boost::system::result<std::size_t> read(std::span<char> buf) override {
        if (left_ == 0) return std::size_t{0};
        auto want = std::min<std::uint64_t>(buf.size(), left_);
        auto n = file_->read_at(offset_, buf.first(static_cast<std::size_t>(want)));
        if (!n) return n.error();
        // The file got shorter while being sent: the body cannot be completed.
        if (*n == 0) return make_error_code(StorageError::io_error);
        offset_ += *n;
        left_ -= *n;
        return *n;
    }

    // Describes the part not yet read, so bytes already handed out by read() are not in it. With a
    // negative descriptor there is no region, and the body has to go through read().
    std::optional<util::FileRegion> file_region() override {
        int fd = file_->native_fd();
        if (fd < 0) return std::nullopt;
        return util::FileRegion{fd, offset_, left_};
    }

private:
    std::shared_ptr<FileReader> file_;
    std::uint64_t offset_;
    std::uint64_t left_;
};

// An empty path adds no slash: "" and "a" give "a", while "a" and "b" give "a/b".
std::string join(std::string_view path, std::string_view name) {
    std::string out(path);
    if (!out.empty()) out.push_back('/');
    out.append(name);
    return out;
}

// Removes the tree at path (a directory when dir), depth first; true when it is gone.
bool remove_walk(Storage& s, std::string const& path, bool dir, std::vector<TreeFailure>& failures) {
    if (!dir) {
        if (auto r = s.remove_file(path); !r) {
            failures.push_back({path, false, r.error()});
            return false;
        }
        return true;
    }
    // Links are asked for as well, since one left behind would keep the directory from becoming
    // empty.
    auto entries = s.list(path, true);
    if (!entries) {
        failures.push_back({path, true, entries.error()});
        return false;
    }
    bool ok = true;
    // The recursive call stands before "&& ok", so one failed entry does not keep its siblings
    // from being removed. A link to a directory is passed on as a non-directory: the link itself
    // is removed and its target is not entered.
    for (auto const& e : *entries)
        ok = remove_walk(s, join(path, e.name), e.stat.is_directory() && !e.stat.symlink, failures) && ok;
    // The cause is already recorded further down, so the parents of a failed entry add no failures
    // of their own.
    if (!ok) return false;
    if (auto r = s.remove_directory(path); !r) {
        failures.push_back({path, true, r.error()});
        return false;
    }
    return true;
}

// Failures are listed under the destination path, even when reading the source failed. A directory
// that cannot be made costs its whole subtree, while a failed file does not stop its siblings.
void copy_walk(Storage& s, std::string const& from, std::string const& to, bool recursive,
               std::vector<TreeFailure>& failures) {
    if (auto r = s.make_directory(to); !r) {
        failures.push_back({to, true, r.error()});
        return;
    }
    if (!recursive) return;
    auto entries = s.list(from);
    if (!entries) {
        failures.push_back({to, true, entries.error()});
        return;
    }
    for (auto const& e : *entries) {
        if (e.stat.is_directory()) {
            copy_walk(s, join(from, e.name), join(to, e.name), true, failures);
        } else if (e.stat.type == EntryType::file) {
            if (auto r = s.copy_file(join(from, e.name), join(to, e.name)); !r)
                failures.push_back({join(to, e.name), false, r.error()});
        }
    }
}

} // namespace

// Each thread seeds its own generator once, so no lock is needed. Nothing here checks whether the
// name is already taken.
std::string temporary_name() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name(temp_prefix);
    for (int i = 0; i < 16; ++i) name.push_back(digits[rng() % 36]);
    return name;
}

// For "a/b.txt" the name lands in "a"; for "b.txt", which has no slash, it is the bare temporary
// name.
std::string temporary_path_beside(std::string_view path) {
    auto slash = path.rfind('/');
    return join(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash), temporary_name());
}

// An empty result means the whole tree is gone. A path whose stat() fails counts as a failure too.
std::vector<TreeFailure> Storage::remove_tree(std::string_view path, Spread const&) {
    std::vector<TreeFailure> failures;
    std::string p(path);
    auto st = stat(p);
    if (!st) {
        failures.push_back({p, false, st.error()});
        return failures;
    }
    remove_walk(*this, p, st->is_directory(), failures);
    return failures;
}

// The source has to be a directory, because the walk begins by making one at the destination.
std::vector<TreeFailure> Storage::copy_tree(std::string_view from, std::string_view to, bool recursive,
                                            Uncopyable, Spread const&) {
    // The path-based walk meets no links or special files: list() leaves them out.
    std::vector<TreeFailure> failures;
    copy_walk(*this, std::string(from), std::string(to), recursive, failures);
    return failures;
}

// The body shares ownership of the reader, which therefore lives at least as long as the body.
std::unique_ptr<util::BodySource> file_body(std::shared_ptr<FileReader> file, std::uint64_t offset,
                                            std::uint64_t length) {
    return std::make_unique<FileRangeSource>(std::move(file), offset, length);
}

} // namespace webdav
