#pragma once
// The parsed command line and the parser that produces it.
#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace settings {

// The parsed command line. Field names are the option identifiers.
struct Args {
    std::filesystem::path content_dir = "./content";      // kept exactly as written
    std::vector<boost::asio::ip::address> allowed_ips;    // in command-line order, duplicates kept
    std::string dav_user = "admin";
    std::string dav_pass = "vorbu";
    bool dav_guest = false;
    bool file_api = false;
};

// The process should end without starting: help (status 0) or a command-line
// error (status 2). The texts go to standard output and standard error as they are.
struct ExitRequest {
    int status = 0;
    std::string out;
    std::string err;
};

using ParseResult = std::variant<Args, ExitRequest>;

// Parses the arguments after the program name. program is the name shown in the
// usage line (the file name under which the program was started). Never exits,
// never throws, never touches the filesystem or the environment.
ParseResult parse_args(std::string_view program, std::span<char const* const> args);

// The same from main()'s arguments: the program name is argv[0]'s file name.
ParseResult parse_command_line(int argc, char const* const* argv);

// The help text shown for -h / --help.
std::string help_text(std::string_view program);

} // namespace settings
