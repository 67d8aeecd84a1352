/*
 * Turns raw start-up inputs into the values the server runs on: a content directory, a lookup set
 * of client addresses and a socket path. The directory step can create folders on disk, while the
 * socket path is only computed. That path comes from a pure function fed by a wrapper that reads
 * the environment and, if needed, the account database.
 */
#include "settings/derived.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace settings {

std::filesystem::path resolve_content_dir(std::filesystem::path const& content_dir) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(content_dir, ec);
    if (!ec)
        return canonical;
    // Missing (or unreadable): create it and use the path as written. Whether the
    // creation worked does not matter here; WebDAV reports its own errors later.
    std::filesystem::create_directories(content_dir, ec);
    // The result may be relative: "./content" comes back unchanged on the run that creates it and
    // absolute on later runs.
    return content_dir;
}

AddressSet make_address_set(std::span<boost::asio::ip::address const> allowed_ips) {
    AddressSet set;
    for (auto const& a : allowed_ips)
        set.insert(a);
    return set;
}

std::filesystem::path socket_path_from(std::optional<std::string> const& home_env,
                                       std::optional<std::string> const& account_home) {
    std::filesystem::path home = "/tmp";
    if (home_env && !home_env->empty())
        home = *home_env;
    else if (account_home && !account_home->empty())
        home = *account_home;
    return home / socket_relative_path;
}

std::optional<std::string> account_home_directory() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the buffer was too small, so it doubles, from 4096 to 8192 and so on; once
        // it holds 1 MiB or more, ERANGE counts as failure.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir)
            return std::nullopt;
        // pw_dir points into buf, so the text must be copied before buf goes away.
        return std::string(found->pw_dir);
    }
}

std::filesystem::path socket_path() {
    std::optional<std::string> home_env;
    if (char const* h = std::getenv("HOME"))
        home_env = h;
    // The account entry is only consulted when HOME gives nothing.
    if (home_env && !home_env->empty())
        return socket_path_from(home_env, std::nullopt);
    return socket_path_from(home_env, account_home_directory());
}

} // namespace settings
