#include "settings/args.hpp"

#include <CLI/CLI.hpp>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace settings {
namespace {

// One command-line option. The help lists them in this order.
struct OptionRow {
    char const* short_name;   // "" when there is none
    char const* long_name;
    char const* value_name;   // "" for flags
    char const* help;
    char const* default_text; // shown as "[default: …]"; "" when the help shows none
};

// The texts, value names and defaults here are fixed: users and scripts read them.
constexpr std::array<OptionRow, 7> options{{
    {"-c", "--content-dir", "CONTENT_DIR", "Content directory to serve files from", "./content"},
    {"-a", "--allow", "ALLOWED_IPS",
     "Allowed IP addresses (can specify multiple times). If empty, all IPs allowed", ""},
    {"", "--dav-user", "DAV_USER", "WebDAV username", "admin"},
    {"", "--dav-pass", "DAV_PASS", "WebDAV password", ""},
    {"", "--dav-guest", "", "Allow guest access to WebDAV", ""},
    {"", "--file-api", "",
     "Serve the editor's file endpoints /api/files and /api/file from the content directory", ""},
    {"-h", "--help", "", "Print help", ""},
}};

enum Index : std::size_t { content_dir_i, allow_i, dav_user_i, dav_pass_i, dav_guest_i, file_api_i, help_i };

constexpr char const* description = "Tarn Editor UI \u2014 HTTP admin interface with WebDAV and RPC proxy";

bool takes_value(OptionRow const& o) { return *o.value_name != '\0'; }

// "--allow <ALLOWED_IPS>", the form the error reports use.
std::string display_name(OptionRow const& o) {
    std::string s = o.long_name;
    if (takes_value(o)) {
        s += " <";
        s += o.value_name;
        s += '>';
    }
    return s;
}

std::string usage_line(std::string_view program) {
    return "Usage: " + std::string(program) + " [OPTIONS]";
}

// The error report: the problem, the usage line and the hint, status 2.
ExitRequest error_report(std::string_view program, std::string const& problem) {
    ExitRequest r;
    r.status = 2;
    r.err = problem + "\n\n" + usage_line(program) + "\n\nFor more information, try '--help'.\n";
    return r;
}

// One IPv4 or IPv6 literal: no zone index, no brackets, port, prefix or list.
std::optional<boost::asio::ip::address> parse_ip(std::string const& text) {
    if (text.find('%') != std::string::npos)
        return std::nullopt;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(text, ec);
    if (ec)
        return std::nullopt;
    return a;
}

// Problems that CLI11 would accept or describe vaguely, found by walking the
// arguments the way CLI11 consumes them: a value option takes the next argument
// whatever it looks like, and "--" ends the options.
std::optional<std::string> prescan(std::span<char const* const> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view t = args[i] ? args[i] : "";
        if (t == "--")
            return std::nullopt;
        for (auto const& o : options) {
            if (takes_value(o) && (t == o.long_name || t == o.short_name)) {
                if (i + 1 == args.size())
                    return "a value is required for '" + display_name(o) + "' but none was supplied";
                ++i;
                break;
            }
            std::string prefix = std::string(o.long_name) + "=";
            if (!takes_value(o) && t.starts_with(prefix)) {
                return "unexpected value '" + std::string(t.substr(prefix.size())) + "' for '" +
                       o.long_name + "' found; no more were expected";
            }
        }
    }
    return std::nullopt;
}

// The arguments as CLI11 should see them. A long option with an attached empty
// value ("--allow=") becomes the option and an empty next argument, which CLI11
// reads as the value it is; attached, CLI11 would report the value as missing.
// Walks the arguments as prescan does, so a value that merely looks like such an
// option, and everything after "--", stays as it is.
std::vector<std::string> split_empty_values(std::span<char const* const> args) {
    std::vector<std::string> out;
    out.reserve(args.size() + 1);
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view t = args[i] ? args[i] : "";
        out.emplace_back(t);
        if (options_end)
            continue;
        if (t == "--") {
            options_end = true;
            continue;
        }
        for (auto const& o : options) {
            if (!takes_value(o))
                continue;
            if (t == o.long_name || t == o.short_name) {
                if (i + 1 < args.size())
                    out.emplace_back(args[++i] ? args[i] : "");
                break;
            }
            if (t.size() == std::strlen(o.long_name) + 1 && t.starts_with(o.long_name) && t.back() == '=') {
                out.back() = o.long_name;
                out.emplace_back();
                break;
            }
        }
    }
    return out;
}

std::string cli_names(OptionRow const& o) {
    std::string s = o.short_name;
    if (!s.empty())
        s += ',';
    return s + o.long_name;
}

} // namespace

std::string help_text(std::string_view program) {
    // Column layout: "  -c, --long <VALUE>" padded to the widest entry, then the text.
    std::array<std::string, options.size()> left;
    std::size_t width = 0;
    for (std::size_t i = 0; i < options.size(); ++i) {
        auto const& o = options[i];
        std::string s = *o.short_name ? std::string("  ") + o.short_name + ", " : std::string(6, ' ');
        s += display_name(o);
        width = std::max(width, s.size());
        left[i] = std::move(s);
    }
    std::string out = std::string(description) + "\n\n" + usage_line(program) + "\n\nOptions:\n";
    for (std::size_t i = 0; i < options.size(); ++i) {
        auto const& o = options[i];
        out += left[i];
        out.append(width - left[i].size() + 2, ' ');
        out += o.help;
        if (*o.default_text) {
            out += " [default: ";
            out += o.default_text;
            out += ']';
        }
        out += '\n';
    }
    return out;
}

ParseResult parse_args(std::string_view program, std::span<char const* const> args) {
    if (auto problem = prescan(args))
        return error_report(program, *problem);

    CLI::App app{description};
    app.set_help_flag(cli_names(options[help_i]));
    // Every option collects all its occurrences; the once-only rule is checked below
    // so that its report names the option the way the other reports do.
    std::array<std::vector<std::string>, options.size()> values;
    std::array<CLI::Option*, options.size()> opts{};
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (i == help_i)
            continue;
        auto const& o = options[i];
        if (takes_value(o)) {
            opts[i] = app.add_option(cli_names(o), values[i])
                          ->type_name(o.value_name)
                          ->allow_extra_args(false)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        } else {
            opts[i] = app.add_flag(cli_names(o));
        }
    }

    // CLI11 wants the arguments in reverse order, without the program name.
    std::vector<std::string> reversed = split_empty_values(args);
    std::reverse(reversed.begin(), reversed.end());

    try {
        app.parse(reversed);
    } catch (CLI::CallForHelp const&) {
        return ExitRequest{0, help_text(program), {}};
    } catch (CLI::ExtrasError const&) {
        // CLI11 lists a "--" separator among the extras; the report names the
        // first real argument.
        std::string first;
        for (auto const& e : app.remaining()) {
            if (e != "--") {
                first = e;
                break;
            }
        }
        return error_report(program, "unexpected argument '" + first + "' found");
    } catch (CLI::Error const& e) {
        return error_report(program, e.what());
    } catch (std::exception const& e) {
        return error_report(program, e.what());
    }

    for (std::size_t i = 0; i < options.size(); ++i) {
        if (i != help_i && i != allow_i && opts[i]->count() > 1)
            return error_report(program, "the argument '" + display_name(options[i]) +
                                             "' cannot be used multiple times");
    }

    Args a;
    if (!values[content_dir_i].empty())
        a.content_dir = values[content_dir_i].front();
    if (!values[dav_user_i].empty())
        a.dav_user = values[dav_user_i].front();
    if (!values[dav_pass_i].empty())
        a.dav_pass = values[dav_pass_i].front();
    a.dav_guest = opts[dav_guest_i]->count() > 0;
    a.file_api = opts[file_api_i]->count() > 0;
    for (auto const& text : values[allow_i]) {
        auto ip = parse_ip(text);
        if (!ip)
            return error_report(program, "invalid value '" + text + "' for '" + display_name(options[allow_i]) +
                                             "': invalid IP address syntax");
        a.allowed_ips.push_back(*ip);
    }
    return a;
}

ParseResult parse_command_line(int argc, char const* const* argv) {
    std::string program = "tarn_editor_admin";
    if (argc > 0 && argv[0] && *argv[0]) {
        std::string_view p = argv[0];
        auto slash = p.rfind('/');
        program = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    }
    std::span<char const* const> rest;
    if (argc > 1)
        rest = std::span<char const* const>(argv + 1, static_cast<std::size_t>(argc - 1));
    return parse_args(program, rest);
}

} // namespace settings
