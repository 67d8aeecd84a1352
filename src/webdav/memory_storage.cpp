// Storage held in memory: a tree of nodes under one mutex. File contents are
// immutable shared strings, so a reader keeps the version it opened.
#include "webdav/storage.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace webdav {

namespace {

// The system clock may tick in another unit, so the time is cast to the nanoseconds that FileTime
// is assigned from.
FileTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// One file or directory. Parents own their children through shared pointers, so erasing an entry
// frees the node once no caller still holds it. A file node keeps children empty, because the
// methods that insert an entry first check that the parent is a directory.
struct Node {
    bool dir = false;
    // Starts as an empty string rather than null, so size() can be called on a node that was never
    // written. An edit replaces the pointer and leaves the string alone, since readers and copies
    // may share it.
    std::shared_ptr<std::string const> content = std::make_shared<std::string const>();
    // std::less<> lets find and count take a string_view without building a std::string. Inserting
    // still needs an owned key.
    std::map<std::string, std::shared_ptr<Node>, std::less<>> children;
    std::uint64_t inode = 0;
    FileTime mtime{}, atime{}, ctime{}, birth{};
    // The default suits a new file; directories are given 0700 where they are made.
    std::uint32_t mode = 0600;

    Stat stat() const {
        Stat st;
        st.inode = inode;
        st.size = dir ? 0 : content->size();
        st.mtime = mtime;
        st.atime = atime;
        st.ctime = ctime;
        st.birth = birth;
        st.type = dir ? EntryType::directory : EntryType::file;
        st.mode = mode;
        // One execute bit for owner, group or others is enough: mode 0744 leaves 0100 after the
        // mask, so the file counts as executable. A directory's search bits do not count.
        st.executable = !dir && (mode & 0111);
        return st;
    }
};

// Cuts a path at its slashes into views of the caller's text, which must outlive the result. "a/b"
// gives "a" and "b"; an empty path gives no segments, which find takes as the root. A slash at the
// very end adds no empty segment, but a doubled one in the middle does.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

class MemoryStorage;

// A snapshot of one file: the Stat and the content pointer are taken under the same lock, so size
// and bytes agree however the tree changes later. Reading needs no lock because the string never
// changes.
class MemoryReader final : public FileReader {
public:
    MemoryReader(Stat st, std::shared_ptr<std::string const> content) : st_(st), content_(std::move(content)) {}
    Stat const& stat() const override { return st_; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buf) override {
        // This test must come first, as the subtraction below would wrap for an offset past the
        // end. With 10 bytes, offset 8 and a buffer of 4, the read returns 2; at offset 10 it
        // returns 0.
        if (offset >= content_->size()) return std::size_t{0};
        std::size_t n = std::min<std::uint64_t>(buf.size(), content_->size() - offset);
        std::copy_n(content_->data() + offset, n, buf.data());
        return n;
    }

private:
    Stat st_;
    std::shared_ptr<std::string const> content_;
};

// The public operations take mutex_ themselves, while find and find_ends expect it to be held
// already. The mutex is not recursive, so a method holding it must not call another one that
// locks.
class MemoryStorage final : public Storage, public std::enable_shared_from_this<MemoryStorage> {
public:
    MemoryStorage() {
        root_ = std::make_shared<Node>();
        root_->dir = true;
        root_->mode = 0700;
        // The root takes inode 2 and the first node made after it 3. No lock is needed yet, since
        // no other thread can know the object.
        root_->inode = next_inode_++;
        root_->mtime = root_->atime = root_->ctime = root_->birth = now();
    }

    Result<Stat> stat(std::string_view path) const override {
        std::lock_guard lock(mutex_);
        auto n = find(path);
        if (!n) return n.error();
        return (*n)->stat();
    }

    // Lists one level, in the order of the map's keys. The flag has no effect here. The entries
    // are copies, so they stay valid after the lock is released.
    Result<std::vector<DirEntry>> list(std::string_view path, bool) const override {
        std::lock_guard lock(mutex_);
        auto n = find(path);
        if (!n) return n.error();
        if (!(*n)->dir) return make_error_code(StorageError::not_directory);
        std::vector<DirEntry> out;
        for (auto const& [name, child] : (*n)->children) out.push_back({name, child->stat()});
        return out;
    }

    Result<std::unique_ptr<FileReader>> open_read(std::string_view path) const override {
        std::lock_guard lock(mutex_);
        auto n = find(path);
        if (!n) return n.error();
        if ((*n)->dir) return make_error_code(StorageError::is_directory);
        (*n)->atime = now();
        return std::unique_ptr<FileReader>(std::make_unique<MemoryReader>((*n)->stat(), (*n)->content));
    }

    Result<std::unique_ptr<WriteStream>> open_write(std::string_view path,
                                                    TargetState known = TargetState::unknown) override;
    Result<std::unique_ptr<PatchStream>> open_patch(std::string_view path, std::uint64_t offset) override;

    // Makes the last segment only; a missing parent is an error and is not created.
    Result<void> make_directory(std::string_view path) override {
        std::lock_guard lock(mutex_);
        auto [parent, name] = split_parent(path);
        auto p = find(parent);
        if (!p) return p.error();
        if (!(*p)->dir) return make_error_code(StorageError::not_directory);
        // An empty name means the path was the root, which exists already.
        if (name.empty() || (*p)->children.count(name)) return make_error_code(StorageError::exists);
        auto n = std::make_shared<Node>();
        n->dir = true;
        n->mode = 0700;
        n->inode = next_inode_++;
        n->mtime = n->atime = n->ctime = n->birth = now();
        (*p)->children.emplace(std::string(name), n);
        (*p)->mtime = now();
        return {};
    }

    // Removes the entry, not the bytes: a reader opened earlier still holds the content and can
    // finish.
    Result<void> remove_file(std::string_view path) override {
        std::lock_guard lock(mutex_);
        auto [parent, name] = split_parent(path);
        auto p = find(parent);
        if (!p) return p.error();
        // The parent needs no directory check here: a file has no children, so the lookup ends in
        // not_found.
        auto it = (*p)->children.find(name);
        if (it == (*p)->children.end()) return make_error_code(StorageError::not_found);
        if (it->second->dir) return make_error_code(StorageError::is_directory);
        (*p)->children.erase(it);
        (*p)->mtime = now();
        return {};
    }

    // Removes an empty directory only; a directory with entries is refused with not_empty and left
    // untouched.
    Result<void> remove_directory(std::string_view path) override {
        std::lock_guard lock(mutex_);
        if (path.empty()) return make_error_code(StorageError::permission_denied);
        auto [parent, name] = split_parent(path);
        auto p = find(parent);
        if (!p) return p.error();
        auto it = (*p)->children.find(name);
        if (it == (*p)->children.end()) return make_error_code(StorageError::not_found);
        if (!it->second->dir) return make_error_code(StorageError::not_directory);
        if (!it->second->children.empty()) return make_error_code(StorageError::not_empty);
        (*p)->children.erase(it);
        (*p)->mtime = now();
        return {};
    }

    // Puts a new node at the destination, replacing a file that is there but refusing a directory.
    // The copy has its own inode and fresh times, and takes its permission bits from the source,
    // not from the file it replaces.
    Result<void> copy_file(std::string_view from, std::string_view to) override {
        std::lock_guard lock(mutex_);
        auto src = find(from);
        if (!src) return src.error();
        if ((*src)->dir) return make_error_code(StorageError::is_directory);
        auto [parent, name] = split_parent(to);
        auto p = find(parent);
        if (!p) return p.error();
        if (!(*p)->dir) return make_error_code(StorageError::not_directory);
        auto it = (*p)->children.find(name);
        if (it != (*p)->children.end() && it->second->dir) return make_error_code(StorageError::is_directory);
        auto n = std::make_shared<Node>();
        // Shares the string instead of copying the bytes. This is sound because a later write to
        // either file gives that node a new string and leaves the other's alone.
        n->content = (*src)->content;
        n->mode = (*src)->mode;
        n->inode = next_inode_++;
        n->mtime = n->atime = n->ctime = n->birth = now();
        (*p)->children[std::string(name)] = n;
        return {};
    }

    // Moves a node to a name that must be free; it does not overwrite. Contents, inode and
    // modification time go along, and only ctime changes. Without the check for moving below
    // itself, renaming "a" to "a/b" would make the node its own child: cut off from the root and
    // kept alive by its own pointer.
    Result<void> rename(std::string_view from, std::string_view to) override {
        std::lock_guard lock(mutex_);
        auto ends = find_ends(from, to);
        if (!ends) return ends.error();
        auto& [fp, fname, tp, tname] = *ends;
        auto it = fp->children.find(fname);
        if (it == fp->children.end()) return make_error_code(StorageError::not_found);
        if (!tp->dir) return make_error_code(StorageError::not_directory);
        if (tp->children.count(tname)) return make_error_code(StorageError::exists);
        // A directory cannot move below itself.
        if (is_below(to, from)) return make_error_code(StorageError::permission_denied);
        // Takes a reference before the erase, which invalidates the iterator and could otherwise
        // destroy the node.
        auto node = it->second;
        fp->children.erase(it);
        tp->children.emplace(std::string(tname), node);
        node->ctime = now();
        return {};
    }

    // Swaps two existing entries, files or directories alike, under a single lock, so no other
    // caller sees either name absent.
    Result<void> exchange(std::string_view from, std::string_view to) override {
        std::lock_guard lock(mutex_);
        auto ends = find_ends(from, to);
        if (!ends) return ends.error();
        auto& [fp, fname, tp, tname] = *ends;
        auto a = fp->children.find(fname);
        auto b = tp->children.find(tname);
        if (a == fp->children.end() || b == tp->children.end()) return make_error_code(StorageError::not_found);
        // Neither may end up below itself.
        if (is_below(to, from) || is_below(from, to)) return make_error_code(StorageError::permission_denied);
        // The names stay in their maps and only the node pointers change places. Each node thus
        // keeps its inode, mode and children under the other name.
        std::swap(a->second, b->second);
        a->second->ctime = b->second->ctime = now();
        return {};
    }

    Result<void> set_times(std::string_view path, std::optional<FileTime> atime, std::optional<FileTime> mtime) override {
        std::lock_guard lock(mutex_);
        auto n = find(path);
        if (!n) return n.error();
        if (atime) (*n)->atime = *atime;
        if (mtime) (*n)->mtime = *mtime;
        return {};
    }

    // Called by the streams under no lock of their own.
    Result<WriteOutcome> commit_content(std::string const& path, std::string data) {
        // The path is looked up again, because the tree may have changed since open_write checked
        // it: the parent may be gone, or a directory may now hold the name.
        std::lock_guard lock(mutex_);
        auto [parent, name] = split_parent(path);
        auto p = find(parent);
        if (!p) return p.error();
        if (!(*p)->dir) return make_error_code(StorageError::not_directory);
        auto it = (*p)->children.find(name);
        WriteOutcome out;
        std::shared_ptr<Node> n;
        if (it == (*p)->children.end()) {
            n = std::make_shared<Node>();
            n->inode = next_inode_++;
            n->birth = now();
            (*p)->children.emplace(std::string(name), n);
            (*p)->mtime = now();
            out.created = true;
        } else if (it->second->dir) {
            return make_error_code(StorageError::is_directory);
        } else {
            // A replacement is a new file under the old name (as rename(2) gives),
            // keeping the old permission bits.
            auto old = it->second;
            n = std::make_shared<Node>();
            n->inode = next_inode_++;
            n->birth = now();
            n->mode = old->mode;
            it->second = n;
        }
        n->content = std::make_shared<std::string const>(std::move(data));
        n->mtime = n->atime = n->ctime = now();
        out.stat = n->stat();
        return out;
    }

    // Writes data at offset into an existing file. Unlike commit_content it keeps the node, and so
    // the inode and birth time.
    Result<Stat> patch_content(std::string const& path, std::uint64_t offset, std::span<char const> data) {
        std::lock_guard lock(mutex_);
        auto n = find(path);
        if (!n) return n.error();
        if ((*n)->dir) return make_error_code(StorageError::is_directory);
        // Works on a full copy, so open readers keep the old bytes. The cost of each call
        // therefore grows with the size of the file, not of the data.
        std::string next = *(*n)->content;
        // Fills a gap with zero bytes. For "abcd" with offset 6 and data "xy", the string grows to
        // 6, then to 8, and ends as "abcd", two zeros, "xy". With offset 1 nothing grows and the
        // result is "axyd".
        if (offset > next.size()) next.resize(offset, '\0');
        if (offset + data.size() > next.size()) next.resize(offset + data.size());
        std::copy(data.begin(), data.end(), next.begin() + static_cast<std::ptrdiff_t>(offset));
        (*n)->content = std::make_shared<std::string const>(std::move(next));
        (*n)->mtime = (*n)->ctime = now();
        return (*n)->stat();
    }

    // An early check for opening a stream. It holds only until the lock is released, so the
    // streams' later calls test the path again.
    Result<void> check_writable(std::string_view path, bool must_exist) const {
        std::lock_guard lock(mutex_);
        auto [parent, name] = split_parent(path);
        auto p = find(parent);
        if (!p) return p.error();
        if (!(*p)->dir) return make_error_code(StorageError::not_directory);
        if (name.empty()) return make_error_code(StorageError::is_directory);
        auto it = (*p)->children.find(name);
        if (it == (*p)->children.end()) {
            if (must_exist) return make_error_code(StorageError::not_found);
            return {};
        }
        if (it->second->dir) return make_error_code(StorageError::is_directory);
        return {};
    }

private:
    // Cuts at the last slash: "a/b/c" gives "a/b" and "c". A lone "c" gives an empty parent, which
    // find resolves to the root. Both views point into path.
    static std::pair<std::string_view, std::string_view> split_parent(std::string_view path) {
        auto slash = path.rfind('/');
        if (slash == std::string_view::npos) return {std::string_view{}, path};
        return {path.substr(0, slash), path.substr(slash + 1)};
    }

    // Whether the path inner lies strictly below the path outer.
    static bool is_below(std::string_view inner, std::string_view outer) {
        // The slash test keeps siblings with a common prefix apart: "ab" is not below "a", but
        // "a/b" is.
        return inner.size() > outer.size() && inner.substr(0, outer.size()) == outer && inner[outer.size()] == '/';
    }

    // The two ends of a rename or an exchange: the node of each parent and each
    // final name. Neither end may be the root.
    struct Ends {
        std::shared_ptr<Node> from_parent;
        std::string_view from_name;
        std::shared_ptr<Node> to_parent;
        std::string_view to_name;
    };
    // The names returned are views into from and to, so those must outlive the result. Whether the
    // final names exist is left to the caller, as rename and exchange want different things there.
    Result<Ends> find_ends(std::string_view from, std::string_view to) const {
        if (from.empty() || to.empty()) return make_error_code(StorageError::permission_denied);
        auto [fparent, fname] = split_parent(from);
        auto [tparent, tname] = split_parent(to);
        auto fp = find(fparent);
        if (!fp) return fp.error();
        auto tp = find(tparent);
        if (!tp) return tp.error();
        return Ends{std::move(*fp), fname, std::move(*tp), tname};
    }

    // Walks from the root and returns the live node, not a copy. A file in the middle of the path
    // gives not_found; not_directory comes from callers that resolve the parent and then test it.
    // For a file "f", find("f/x") gives not_found, while make_directory("f/x") gives
    // not_directory.
    Result<std::shared_ptr<Node>> find(std::string_view path) const {
        auto n = root_;
        for (auto seg : split(path)) {
            if (!n->dir) return make_error_code(StorageError::not_found);
            auto it = n->children.find(seg);
            if (it == n->children.end()) return make_error_code(StorageError::not_found);
            n = it->second;
        }
        return n;
    }

    // Guards the whole tree and next_inode_. It is mutable because const operations lock it too.
    mutable std::mutex mutex_;
    std::shared_ptr<Node> root_;
    std::uint64_t next_inode_ = 2;
};

// Collects the whole upload in memory. The tree stays untouched until commit, so an aborted upload
// leaves no trace and readers never see half of one.
class MemoryWriteStream final : public WriteStream {
public:
    MemoryWriteStream(std::shared_ptr<MemoryStorage> storage, std::string path)
        : storage_(std::move(storage)), path_(std::move(path)) {}
    Result<void> write(std::span<char const> data) override {
        data_.append(data.data(), data.size());
        return {};
    }
    std::uint64_t written() const override { return data_.size(); }
    // Moves the buffer out, so commit is to be called once, and written() read before it.
    Result<WriteOutcome> commit() override { return storage_->commit_content(path_, std::move(data_)); }
    void abort() noexcept override { data_.clear(); }

private:
    // Keeps the storage alive for as long as the stream exists.
    std::shared_ptr<MemoryStorage> storage_;
    std::string path_;
    std::string data_;
};

// Writes straight through to the file, with no buffer and no way back: after each write the new
// bytes are visible to those who open the file next. The path is resolved anew on each call, so a
// rename in between affects the writes that follow.
class MemoryPatchStream final : public PatchStream {
public:
    MemoryPatchStream(std::shared_ptr<MemoryStorage> storage, std::string path, std::uint64_t offset)
        : storage_(std::move(storage)), path_(std::move(path)), offset_(offset) {}
    Result<void> write(std::span<char const> data) override {
        auto st = storage_->patch_content(path_, offset_, data);
        if (!st) return st.error();
        // Advances only after a successful write: starting at 10, a write of 5 bytes puts the next
        // one at 15, while a failed one leaves the offset at 10.
        offset_ += data.size();
        last_ = *st;
        return {};
    }
    Result<Stat> finish() override { return storage_->stat(path_); }

private:
    std::shared_ptr<MemoryStorage> storage_;
    std::string path_;
    std::uint64_t offset_;
    Stat last_;
};

// The target may be absent, since commit creates it. The hint about the target's state is not
// used. The path is copied because the stream outlives the caller's view.
Result<std::unique_ptr<WriteStream>> MemoryStorage::open_write(std::string_view path, TargetState) {
    if (auto ok = check_writable(path, false); !ok) return ok.error();
    return std::unique_ptr<WriteStream>(std::make_unique<MemoryWriteStream>(shared_from_this(), std::string(path)));
}

Result<std::unique_ptr<PatchStream>> MemoryStorage::open_patch(std::string_view path, std::uint64_t offset) {
    // Here the file must exist already, as patch_content does not create one.
    if (auto ok = check_writable(path, true); !ok) return ok.error();
    return std::unique_ptr<PatchStream>(
        std::make_unique<MemoryPatchStream>(shared_from_this(), std::string(path), offset));
}

} // namespace

// The object must be owned by a shared_ptr, because open_write and open_patch call
// shared_from_this.
std::shared_ptr<Storage> make_memory_storage() { return std::make_shared<MemoryStorage>(); }

} // namespace webdav
