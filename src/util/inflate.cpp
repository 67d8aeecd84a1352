/*
 * Inflates a raw DEFLATE stream in one libdeflate call into a buffer of the size the caller
 * expects, and maps each outcome to an inflate_error. Those values travel as Boost error codes,
 * whose text comes from the category defined here.
 */
#include "util/inflate.hpp"

#include <libdeflate.h>

#include <memory>
#include <new>
#include <string>

namespace util {

namespace {

class InflateCategory final : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "inflate"; }
    std::string message(int ev) const override {
        switch (static_cast<inflate_error>(ev)) {
        case inflate_error::bad_data: return "invalid DEFLATE data";
        case inflate_error::short_output: return "the stream ended before the expected size";
        case inflate_error::insufficient_space: return "the stream inflates past the expected size";
        case inflate_error::out_of_memory: return "out of memory";
        }
        // Reached for integers that match no enumerator, since an error code can carry any int.
        return "unknown inflate error";
    }
};

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

} // namespace

boost::system::error_category const& inflate_category() noexcept {
    // One shared instance, because categories without an id compare by address.
    static InflateCategory const category;
    return category;
}

boost::system::error_code make_error_code(inflate_error e) noexcept {
    return {static_cast<int>(e), inflate_category()};
}

boost::system::result<std::vector<char>> inflate_raw(std::span<char const> stored, std::size_t plain_size) noexcept {
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
    if (!d) return make_error_code(inflate_error::out_of_memory);

    std::vector<char> plain;
    // The function is noexcept, so a bad_alloc leaving it would end the program; it becomes an
    // error result instead.
    try {
        plain.resize(plain_size);
    } catch (std::bad_alloc const&) {
        return make_error_code(inflate_error::out_of_memory);
    }

    // Passing actual_out lets libdeflate report a stream shorter than plain_size
    // instead of calling it bad data, so the two faults get their own descriptions.
    std::size_t actual_out = 0;
    // The output buffer is exactly plain_size bytes, so a longer stream shows up as insufficient
    // space.
    libdeflate_result r =
        libdeflate_deflate_decompress(d.get(), stored.data(), stored.size(), plain.data(), plain.size(), &actual_out);
    switch (r) {
    case LIBDEFLATE_SUCCESS:
        // With actual_out passed, success can still mean too few bytes: a stream yielding 80 when
        // plain_size is 100 ends here.
        if (actual_out != plain_size) return make_error_code(inflate_error::short_output);
        return plain;
    case LIBDEFLATE_SHORT_OUTPUT: return make_error_code(inflate_error::short_output);
    case LIBDEFLATE_INSUFFICIENT_SPACE: return make_error_code(inflate_error::insufficient_space);
    case LIBDEFLATE_BAD_DATA:
    default: return make_error_code(inflate_error::bad_data);
    }
}

} // namespace util
