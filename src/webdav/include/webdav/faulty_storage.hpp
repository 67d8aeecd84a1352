#pragma once
// A Storage wrapper that fails on demand, for tests: an operation by name, or a
// write or read stream after a number of bytes.
#include "webdav/storage.hpp"

#include <mutex>

namespace webdav {

class FaultyStorage final : public Storage {
public:
    enum class Op { stat, list, open_read, open_write, open_patch, make_directory, remove_file, remove_directory,
                    copy_file, rename, exchange, set_times, commit };

    explicit FaultyStorage(std::shared_ptr<Storage> inner) : inner_(std::move(inner)) {}

    // Makes op fail with ec for paths that contain path_part ("" matches every path).
    void fail(Op op, error_code ec, std::string path_part = {});
    // Makes every write stream fail with ec once it holds more than bytes.
    void fail_writes_after(std::uint64_t bytes, error_code ec);
    // Makes every file reader fail with ec at offsets at or past bytes.
    void fail_reads_after(std::uint64_t bytes, error_code ec);
    // Removes every planned fault.
    void clear();

    Result<Stat> stat(std::string_view path) const override;
    Result<std::vector<DirEntry>> list(std::string_view path, bool include_links = false) const override;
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
    // remove_tree and copy_tree are the walks of Storage, through the functions
    // above, so that their planned faults apply to members too.
    Result<void> set_times(std::string_view path, std::optional<FileTime> atime, std::optional<FileTime> mtime) override;

private:
    struct Fault {
        Op op;
        error_code ec;
        std::string path_part;
    };
    error_code planned(Op op, std::string_view path) const;

    std::shared_ptr<Storage> inner_;
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::optional<std::pair<std::uint64_t, error_code>> write_fault_;
    std::optional<std::pair<std::uint64_t, error_code>> read_fault_;
};

} // namespace webdav
