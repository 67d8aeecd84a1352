/*
 * Wraps another storage and makes chosen operations fail on demand. The plan is kept under one
 * mutex; an operation first looks for a fault matching its kind and path, and otherwise goes on to
 * the wrapped storage. Faults that depend on a byte count work inside the streams: opening a file
 * copies the current plan into a wrapper around the inner stream, so later planning or clearing
 * does not change streams already open. Patch streams are handed out unwrapped, so byte-count
 * faults do not reach them.
 */
#include "webdav/faulty_storage.hpp"

namespace webdav {

namespace {

class FaultyWriter final : public WriteStream {
public:
    FaultyWriter(std::unique_ptr<WriteStream> inner, std::optional<std::pair<std::uint64_t, error_code>> fault,
                 error_code commit_fault)
        : inner_(std::move(inner)), fault_(fault), commit_fault_(commit_fault) {}
    Result<void> write(std::span<char const> data) override {
        // A write that would cross the limit is refused whole: with limit 10 and 8 bytes written,
        // 3 more fail and none of them reach the inner stream, while 2 pass.
        if (fault_ && inner_->written() + data.size() > fault_->first) return fault_->second;
        return inner_->write(data);
    }
    std::uint64_t written() const override { return inner_->written(); }
    Result<WriteOutcome> commit() override {
        // The inner commit is not run in this case, so the data stays uncommitted.
        if (commit_fault_) return commit_fault_;
        return inner_->commit();
    }
    void abort() noexcept override { inner_->abort(); }

private:
    std::unique_ptr<WriteStream> inner_;
    std::optional<std::pair<std::uint64_t, error_code>> fault_;
    error_code commit_fault_;
};

class FaultyReader final : public FileReader {
public:
    FaultyReader(std::unique_ptr<FileReader> inner, std::pair<std::uint64_t, error_code> fault)
        : inner_(std::move(inner)), fault_(fault) {}
    Stat const& stat() const override { return inner_->stat(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buf) override {
        if (offset >= fault_.first) return fault_.second;
        // The read is cut at the limit, so the bytes before it still arrive: with limit 100, a
        // 64-byte read at offset 80 asks for 20, and a read at 100 fails.
        return inner_->read_at(offset, buf.first(std::min<std::uint64_t>(buf.size(), fault_.first - offset)));
    }
    // No descriptor: sendfile would bypass the planned fault.
    int native_fd() const override { return -1; }

private:
    std::unique_ptr<FileReader> inner_;
    std::pair<std::uint64_t, error_code> fault_;
};

} // namespace

// A fault stays planned until clear() and is not used up by matching. path_part may occur anywhere
// in the path.
void FaultyStorage::fail(Op op, error_code ec, std::string path_part) {
    std::lock_guard lock(mutex_);
    faults_.push_back({op, ec, std::move(path_part)});
}

void FaultyStorage::fail_writes_after(std::uint64_t bytes, error_code ec) {
    std::lock_guard lock(mutex_);
    // One write limit exists at a time, so a new call replaces the earlier one.
    write_fault_ = {bytes, ec};
}

void FaultyStorage::fail_reads_after(std::uint64_t bytes, error_code ec) {
    std::lock_guard lock(mutex_);
    read_fault_ = {bytes, ec};
}

void FaultyStorage::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    write_fault_.reset();
    read_fault_.reset();
}

// Takes mutex_ itself, so callers ask before locking. When several faults match, the one added
// first wins; a default error code, which tests false, means none.
error_code FaultyStorage::planned(Op op, std::string_view path) const {
    std::lock_guard lock(mutex_);
    for (auto const& f : faults_)
        if (f.op == op && path.find(f.path_part) != std::string_view::npos) return f.ec;
    return {};
}

Result<Stat> FaultyStorage::stat(std::string_view path) const {
    if (auto ec = planned(Op::stat, path)) return ec;
    return inner_->stat(path);
}

Result<std::vector<DirEntry>> FaultyStorage::list(std::string_view path, bool include_links) const {
    if (auto ec = planned(Op::list, path)) return ec;
    return inner_->list(path, include_links);
}

Result<std::unique_ptr<FileReader>> FaultyStorage::open_read(std::string_view path) const {
    if (auto ec = planned(Op::open_read, path)) return ec;
    auto r = inner_->open_read(path);
    if (!r) return r;
    std::lock_guard lock(mutex_);
    // Without a read fault the inner reader goes out unwrapped and keeps its own native_fd().
    if (!read_fault_) return r;
    return std::unique_ptr<FileReader>(std::make_unique<FaultyReader>(std::move(*r), *read_fault_));
}

Result<std::unique_ptr<WriteStream>> FaultyStorage::open_write(std::string_view path, TargetState known) {
    if (auto ec = planned(Op::open_write, path)) return ec;
    auto w = inner_->open_write(path, known);
    if (!w) return w;
    // The commit fault is looked up now, while the path is known, and travels with the stream
    // until commit().
    auto commit_fault = planned(Op::commit, path);
    std::lock_guard lock(mutex_);
    return std::unique_ptr<WriteStream>(std::make_unique<FaultyWriter>(std::move(*w), write_fault_, commit_fault));
}

Result<std::unique_ptr<PatchStream>> FaultyStorage::open_patch(std::string_view path, std::uint64_t offset) {
    if (auto ec = planned(Op::open_patch, path)) return ec;
    return inner_->open_patch(path, offset);
}

Result<void> FaultyStorage::make_directory(std::string_view path) {
    if (auto ec = planned(Op::make_directory, path)) return ec;
    return inner_->make_directory(path);
}

Result<void> FaultyStorage::remove_file(std::string_view path) {
    if (auto ec = planned(Op::remove_file, path)) return ec;
    return inner_->remove_file(path);
}

Result<void> FaultyStorage::remove_directory(std::string_view path) {
    if (auto ec = planned(Op::remove_directory, path)) return ec;
    return inner_->remove_directory(path);
}

Result<void> FaultyStorage::copy_file(std::string_view from, std::string_view to) {
    // Two-path operations match their faults against the destination, not the source.
    if (auto ec = planned(Op::copy_file, to)) return ec;
    {
        std::lock_guard lock(mutex_);
        if (!read_fault_ && !write_fault_) return inner_->copy_file(from, to);
    }
    // Planned read or write faults: the copy goes through this wrapper's streams,
    // so they apply to it as to a download or an upload.
    auto src = open_read(from);
    if (!src) return src.error();
    // Both opens check the plan again, so on this route faults for open_read on the source, or
    // open_write and commit on the destination, fail the copy too.
    auto out = open_write(to);
    if (!out) return out.error();
    std::vector<char> buf(64 * 1024);
    for (std::uint64_t offset = 0;;) {
        // Short reads are fine, as offset advances by what arrived and zero ends the loop. With a
        // read limit of 100000, full reads give 65536 and then 34464 bytes, and the third fails
        // before commit().
        auto n = (*src)->read_at(offset, buf);
        if (!n) return n.error();
        if (*n == 0) break;
        if (auto w = (*out)->write({buf.data(), *n}); !w) return w.error();
        offset += *n;
    }
    auto done = (*out)->commit();
    if (!done) return done.error();
    return {};
}

Result<void> FaultyStorage::rename(std::string_view from, std::string_view to) {
    if (auto ec = planned(Op::rename, to)) return ec;
    return inner_->rename(from, to);
}

Result<void> FaultyStorage::exchange(std::string_view from, std::string_view to) {
    if (auto ec = planned(Op::exchange, to)) return ec;
    return inner_->exchange(from, to);
}

Result<void> FaultyStorage::set_times(std::string_view path, std::optional<FileTime> atime,
                                      std::optional<FileTime> mtime) {
    if (auto ec = planned(Op::set_times, path)) return ec;
    return inner_->set_times(path, atime, mtime);
}

} // namespace webdav
