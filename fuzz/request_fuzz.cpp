// The bytes of one client connection, fed to the in-process server: one or more
// pipelined requests with their bodies, then the end of the client's sending side.
// The server must answer or close, never crash or hang, and what it writes must
// begin as an HTTP/1.1 response. Without the right credentials somewhere in the
// bytes, no request gets past the gate, so the stored tree stays as it was.
#include "connection_support.hpp"

#include "app/app_state.hpp"
#include "dav/engine_setup.hpp"
#include "main/routes.hpp"

#include <cstdint>
#include <filesystem>

namespace {

std::shared_ptr<app::AppState> make_state() {
    auto state = std::make_shared<app::AppState>();
    state->content_dir = std::filesystem::temp_directory_path();   // read by no route here
    state->dav_user = "admin";
    state->dav_pass = "vorbu";
    state->storage = fuzzing::make_seeded_storage();
    state->dav_engine = dav::make_engine(state->storage);
    state->file_api = true;
    return state;
}

// "admin:vorbu" in Base64: the only spelling the gate accepts.
constexpr std::string_view credentials = "YWRtaW46dm9yYnU=";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    // Fresh storage and router for every input, so each run stands alone.
    auto state = make_state();
    static std::string const seeded = fuzzing::snapshot(*state->storage);
    auto router = std::make_shared<http::Handler const>(server::build_router(state));

    std::string answer = fuzzing::serve_connection_bytes(router, bytes);

    // The answer starts like a response, if there is one at all.
    if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) fuzzing::fail("answer is not HTTP/1.1");
    if (bytes.find(credentials) == std::string_view::npos &&
        fuzzing::snapshot(*state->storage) != seeded)
        fuzzing::fail("a request without credentials changed the stored tree");
    return 0;
}
