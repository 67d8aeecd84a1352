#pragma once
// Body streams shared by the HTTP server and the WebDAV engine. Request bodies are
// pulled asynchronously from the connection; response bodies are pulled by the
// connection as it writes, each piece only once the one before was written.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Source of a request body.
class BodyReader {
public:
    virtual ~BodyReader() = default;

    // Reads the next bytes of the body into buf (buf must not be empty). Returns the
    // number of bytes read, 0 once the body has ended (and on every call after that).
    // Fails with the transport's error when the connection fails or the framing is
    // broken. The first call answers "100 Continue" when the client asked for it.
    // Not thread-safe: one caller at a time.
    virtual boost::asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> buf) = 0;

    // The length the request declared (Content-Length), when it declared one.
    virtual std::optional<std::uint64_t> declared_length() const = 0;
};

// A request body held in memory: for tests, fuzzing and internal callers.
class StringBodyReader final : public BodyReader {
public:
    explicit StringBodyReader(std::string data, bool declare_length = true)
        : data_(std::move(data)), declare_(declare_length) {}

    boost::asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> buf) override {
        std::size_t n = std::min(buf.size(), data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        co_return n;
    }
    std::optional<std::uint64_t> declared_length() const override {
        if (!declare_) return std::nullopt;
        return data_.size();
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
    bool declare_;
};

// A region of an open file that the connection may send with sendfile(2) instead of
// copying through read(). The descriptor stays owned by the BodySource.
struct FileRegion {
    int fd;
    std::uint64_t offset;
    std::uint64_t length;
};

// Spans over bytes of a response body that its source holds in memory of its own.
using BodyPieces = std::vector<std::span<char const>>;

// Source of a response body, pulled by the connection as it writes.
class BodySource {
public:
    virtual ~BodySource() = default;

    // Copies the next bytes into buf. Returns the count, 0 at the end. An error means
    // the body was cut short: the connection is closed so the client sees a failure.
    // Runs on the calling thread. Called from one thread at a time.
    virtual boost::system::result<std::size_t> read(std::span<char> buf) = 0;

    // The same as read for a caller on an event loop: a source whose next bytes take
    // long to produce (a listing read from the disk) produces them on other threads
    // and resumes the caller on its own executor. Default: read.
    virtual boost::asio::awaitable<boost::system::result<std::size_t>> read_async(std::span<char> buf) {
        co_return read(buf);
    }

    // True once read (or peek_async) has given the body's last bytes, when the
    // source knows it without another call (the connection then ends a chunked body
    // in the same write as those bytes). Default: false, the end shows as a read of 0.
    virtual bool ended() const { return false; }

    // True for a source that holds its next bytes in memory of its own anyway (a
    // listing's rendered slices): the connection then writes them where they lie,
    // taking them with peek_async and consume instead of copying them out with
    // read_async. Default: false.
    virtual bool lends() const { return false; }

    // Only when lends(). Appends to out spans over the body's next bytes, from the
    // first one not consumed yet, as many as the source has ready, waiting until
    // there is at least one (a source that produces them on other threads resumes
    // the caller on its own executor); appends none once the body has ended. Returns
    // the number of bytes appended. The spans stay valid and their bytes unchanged
    // until consume passes them. An error: as for read. Default: refused.
    virtual boost::asio::awaitable<boost::system::result<std::size_t>> peek_async(BodyPieces& out) {
        (void)out;
        co_return make_error_code(boost::system::errc::operation_not_supported);
    }

    // Only when lends(). The next n bytes (at most as many as the last peek_async
    // lent) went out: their memory is the source's again. Default: nothing.
    virtual void consume(std::size_t n) { (void)n; }

    // When the whole remaining body is one region of a file, that region (the
    // connection then sends it with sendfile and does not call read). Default: none.
    virtual std::optional<FileRegion> file_region() { return std::nullopt; }
};

} // namespace util
