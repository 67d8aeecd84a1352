#include "main/startup.hpp"

#include "app/app_state.hpp"
#include "dav/engine_setup.hpp"
#include "main/banner.hpp"
#include "main/listener.hpp"
#include "main/routes.hpp"
#include "settings/args.hpp"
#include "settings/derived.hpp"
#include "util/cpus.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace startup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A short name for the kind of an operating-system error.
char const* errno_kind(int code) {
    switch (code) {
    case EACCES:
    case EPERM: return "permission_denied";
    case ENOENT: return "not_found";
    case EEXIST: return "already_exists";
    case ENOTDIR: return "not_a_directory";
    case EISDIR: return "is_a_directory";
    case ENOTEMPTY: return "directory_not_empty";
    case EROFS: return "read_only_filesystem";
    case ENOSPC: return "storage_full";
    case ELOOP: return "filesystem_loop";
    case ENAMETOOLONG: return "invalid_filename";
    case EADDRINUSE: return "address_in_use";
    case EADDRNOTAVAIL: return "address_not_available";
    case EMFILE:
    case ENFILE: return "too_many_open_files";
    case ENOMEM: return "out_of_memory";
    case EINVAL: return "invalid_input";
    default: return "other";
    }
}

// "what: message (os error N, kind K)" for an operating-system error.
std::string os_diagnostic(std::string const& what, int code) {
    return what + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ", kind " + errno_kind(code) +
           ")";
}

std::string os_diagnostic(std::string const& what, std::error_code ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return os_diagnostic(what, ec.value());
    return what + ": " + ec.message();
}

std::string os_diagnostic(std::string const& what, boost::system::error_code ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return os_diagnostic(what, ec.value());
    return what + ": " + ec.message() + " (" + ec.category().name() + " error " + std::to_string(ec.value()) + ")";
}

int fatal(std::string const& diagnostic) {
    std::fflush(stdout);
    std::string line = "Error: " + diagnostic + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
}

void print(std::string const& text, std::FILE* to) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

// Creates the folder of socket_path with its missing ancestors (0777 before the
// umask); a folder already there is fine. Then deletes whatever exists at
// socket_path, following symbolic links for the test: a link to an existing file
// is removed (the link, not the target), a dangling link is left alone, and a
// directory cannot be removed, which is fatal.
std::optional<std::string> prepare_socket_folder(fs::path const& socket_path) {
    fs::path const folder = socket_path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            return os_diagnostic("cannot create the socket folder " + folder.string(), ec);
        if (!fs::is_directory(folder, ec))
            return os_diagnostic("cannot create the socket folder " + folder.string(), ENOTDIR);
    }
    struct stat st{};
    if (::stat(socket_path.c_str(), &st) == 0 && ::unlink(socket_path.c_str()) != 0)
        return os_diagnostic("cannot delete the stale entry " + socket_path.string(), errno);
    return std::nullopt;
}

int run_steps(asio::io_context& ioc, server::EventLoops& loops, int argc, char** argv) {
    // Parse the command line; help and errors end the process here.
    auto parsed = settings::parse_command_line(argc, argv);
    if (auto* exit = std::get_if<settings::ExitRequest>(&parsed)) {
        print(exit->out, stdout);
        print(exit->err, stderr);
        return exit->status;
    }
    auto const& args = std::get<settings::Args>(parsed);

    // Derive the content directory (created when missing) and the address set.
    auto state = std::make_shared<app::AppState>();
    state->content_dir = settings::resolve_content_dir(args.content_dir);
    state->allowed = settings::make_address_set(args.allowed_ips);

    // Build the WebDAV engine, the shared state and the router.
    dav::set_up_dav(*state);
    // The pool's threads work on one listing at once, a slice each: with a CPU of
    // their own they run side by side from the first slice, where the scheduler
    // may first stack them on the CPU that woke them.
    if (state->dav_engine) dav::spread_blocking_threads(*state->dav_engine);
    state->dav_user = args.dav_user;
    state->dav_pass = args.dav_pass;
    state->dav_guest = args.dav_guest;
    state->file_api = args.file_api;
    std::shared_ptr<app::AppState const> shared = std::move(state);
    auto router = server::build_router(shared);

    // Prepare the socket folder; the path is only shown, never bound.
    auto const socket_path = settings::socket_path();
    if (auto error = prepare_socket_folder(socket_path))
        return fatal(*error);

    print(render_banner({socket_path, shared->content_dir, shared->dav_user, shared->dav_guest, shared->file_api}),
          stdout);

    // Listen on the fixed address 127.0.0.1:8080.
    asio::ip::tcp::acceptor acceptor(ioc);
    asio::ip::tcp::endpoint const endpoint(asio::ip::address_v4::loopback(), 8080);
    if (auto ec = server::open_listener(acceptor, endpoint))
        return fatal(os_diagnostic("cannot listen on 127.0.0.1:8080", ec));

    print("Listening on http://127.0.0.1:8080\nRPC Socket path (configured): " + socket_path.string() + "\n", stdout);

    // Serve for ever: this thread runs the accept loop, the event loops the
    // connections. The guard keeps run() from returning.
    server::serve(acceptor, std::move(router), loops);
    auto guard = asio::make_work_guard(ioc);
    ioc.run();
    return 0;
}

} // namespace

int run(int argc, char** argv) {
    // Blocks of up to 1 MiB (a listing's slices, a file body's end) come from the
    // heap and are used again by the next request: at glibc's own thresholds they
    // are mapped and unmapped, or trimmed away, each time, and every use faults in
    // fresh zeroed pages (133 faults per listing of 1,000 files, a tenth of its
    // time on one CPU). Large listings still hand their memory back when they end.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
    std::optional<server::EventLoops> loops;
    std::optional<asio::io_context> ioc;
    try {
        // Start-up and the accept loop run on this thread; connections are spread
        // over one single-threaded event loop per CPU of the affinity mask, each
        // with everything it needs from the system made now.
        loops.emplace(util::usable_cpus());
        ioc.emplace(1);
    } catch (std::exception const& e) {
        return fatal(std::string("Failed building the Runtime: ") + e.what());
    }
    try {
        return run_steps(*ioc, *loops, argc, argv);
    } catch (std::exception const& e) {
        return fatal(e.what());
    }
}

} // namespace startup
