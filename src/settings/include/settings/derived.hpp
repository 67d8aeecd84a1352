#pragma once
// Settings derived from the command line once at start-up.
#include "settings/address_set.hpp"

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace settings {

// The canonical absolute form of content_dir when it exists. Otherwise creates it
// with its missing parents (0777 before the umask), ignores whether that worked,
// and returns content_dir exactly as written. Never fails.
std::filesystem::path resolve_content_dir(std::filesystem::path const& content_dir);

// The allowed address set; duplicates collapse.
AddressSet make_address_set(std::span<boost::asio::ip::address const> allowed_ips);

// Where the socket would live below a home directory.
inline constexpr char const* socket_relative_path = "tarn/var/sockets/tarn_editor_admin.sock";

// socket_path from its inputs: home_env is HOME (nullopt when unset), account_home
// the home directory of the current user's account entry (nullopt when unreadable).
// The first non-empty of the two is the home directory, "/tmp" otherwise.
std::filesystem::path socket_path_from(std::optional<std::string> const& home_env,
                                       std::optional<std::string> const& account_home);

// The account entry's home directory for the current user id, if readable.
std::optional<std::string> account_home_directory();

// socket_path for this process: HOME, then the account entry, then "/tmp".
std::filesystem::path socket_path();

} // namespace settings
