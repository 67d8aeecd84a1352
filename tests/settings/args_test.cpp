/*
 * Checks the command-line parser through tables of argument lists, each paired with the exact
 * outcome it must give. A parse yields either an Args with the settings or an ExitRequest with a
 * status and the text for the two output streams, and each test first asserts which of the two it
 * holds before reading it. Most cases go through a helper that fixes the program name; the last
 * test passes a full argv instead, to see how that name is derived.
 */
#include "settings/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using settings::Args;
using settings::ExitRequest;

// The words are the arguments alone, since the program name is passed separately. The argv entries
// point into the strings of words, which the caller keeps alive for the length of the call.
settings::ParseResult parse(std::vector<std::string> const& words) {
    std::vector<char const*> argv;
    for (auto const& w : words)
        argv.push_back(w.c_str());
    return settings::parse_args("tarn_editor_admin", argv);
}

// Builds the whole error text around one problem line. It is compared for equality, so a change to
// the usage line, the hint or the blank lines breaks every rejected case at once.
std::string report(std::string const& problem) {
    return problem + "\n\nUsage: tarn_editor_admin [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// Each row lists all the settings, so a case also shows that the options it does not mention keep
// their defaults, such as ./content and admin.
TEST(Args, AcceptedCommandLines) {
    struct Case {
        char const* name;
        std::vector<std::string> argv;
        std::string content_dir;
        // Expected addresses as text, in command-line order.
        std::vector<std::string> allowed;
        std::string dav_user;
        std::string dav_pass;
        bool dav_guest;
        bool file_api;
    };
    // An option that needs a value takes the next word whatever it looks like: --dav-user
    // --dav-guest gives the user name "--dav-guest" and leaves the guest flag false. An empty
    // value is also a value, so --dav-pass= replaces the default password with an empty one.
    Case const cases[] = {
        {"no options", {}, "./content", {}, "admin", "vorbu", false, false},
        {"short separate", {"-c", "/srv/x"}, "/srv/x", {}, "admin", "vorbu", false, false},
        {"short attached", {"-c./x"}, "./x", {}, "admin", "vorbu", false, false},
        {"long separate", {"--content-dir", "rel/dir"}, "rel/dir", {}, "admin", "vorbu", false, false},
        {"long attached", {"--content-dir=./x"}, "./x", {}, "admin", "vorbu", false, false},
        {"path kept as written", {"-c", "a//b/../c/"}, "a//b/../c/", {}, "admin", "vorbu", false, false},
        {"value looking like an option", {"--dav-user", "--dav-guest"}, "./content", {}, "--dav-guest", "vorbu",
         false, false},
        {"allow repeated, duplicates kept in Args",
         {"-a", "127.0.0.1", "-a", "::1", "--allow=127.0.0.1", "-a10.0.0.1"},
         "./content", {"127.0.0.1", "::1", "127.0.0.1", "10.0.0.1"}, "admin", "vorbu", false, false},
        {"v4-mapped v6", {"-a", "::ffff:127.0.0.1"}, "./content", {"::ffff:127.0.0.1"}, "admin", "vorbu", false,
         false},
        {"credentials", {"--dav-user", "bob", "--dav-pass=s3cret pass"}, "./content", {}, "bob", "s3cret pass",
         false, false},
        {"empty password", {"--dav-pass", ""}, "./content", {}, "admin", "", false, false},
        {"empty password attached", {"--dav-pass="}, "./content", {}, "admin", "", false, false},
        {"attached empty value is a value", {"--dav-user", "--allow="}, "./content", {}, "--allow=", "vorbu", false,
         false},
        {"flags", {"--dav-guest", "--file-api"}, "./content", {}, "admin", "vorbu", true, true},
        {"everything", {"--file-api", "-c", "d", "-a", "fe80::1", "--dav-user", "u", "--dav-pass", "p", "--dav-guest"},
         "d", {"fe80::1"}, "u", "p", true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.argv);
        // The streamed message is evaluated only when the check fails, so std::get<ExitRequest>
        // does not throw after a successful parse.
        ASSERT_TRUE(std::holds_alternative<Args>(r)) << std::get<ExitRequest>(r).err;
        auto const& a = std::get<Args>(r);
        // Compares the stored string, because path equality works element by element and would
        // treat a//b and a/b as the same.
        EXPECT_EQ(a.content_dir.native(), c.content_dir);
        std::vector<std::string> allowed;
        for (auto const& ip : a.allowed_ips)
            allowed.push_back(ip.to_string());
        EXPECT_EQ(allowed, c.allowed);
        EXPECT_EQ(a.dav_user, c.dav_user);
        EXPECT_EQ(a.dav_pass, c.dav_pass);
        EXPECT_EQ(a.dav_guest, c.dav_guest);
        EXPECT_EQ(a.file_api, c.file_api);
    }
}

// One problem is reported per command line, and a rejected line gives no Args at all, even when
// its other options were valid.
TEST(Args, RejectedCommandLines) {
    struct Case {
        char const* name;
        std::vector<std::string> argv;
        std::string problem;   // the first line of the report
    };
    auto bad_ip = [](std::string const& v) {
        return "invalid value '" + v + "' for '--allow <ALLOWED_IPS>': invalid IP address syntax";
    };
    // Repeating a single-value option is an error even with the same value, and an empty attached
    // value counts as the first use, so --content-dir= followed by -c x is a repeat. After -- a
    // word is positional whatever its form, so --allow= is then reported as unexpected rather than
    // as a bad address.
    Case const cases[] = {
        {"unknown long option", {"--port", "80"}, "unexpected argument '--port' found"},
        {"unknown short option", {"-x"}, "unexpected argument '-x' found"},
        {"positional", {"serve"}, "unexpected argument 'serve' found"},
        {"positional after options", {"-c", "d", "extra"}, "unexpected argument 'extra' found"},
        {"positional after separator", {"-c", "d", "--", "extra"}, "unexpected argument 'extra' found"},
        {"missing value short", {"-c"}, "a value is required for '--content-dir <CONTENT_DIR>' but none was supplied"},
        {"missing value long", {"--dav-user"}, "a value is required for '--dav-user <DAV_USER>' but none was supplied"},
        {"missing allow value", {"--dav-guest", "-a"},
         "a value is required for '--allow <ALLOWED_IPS>' but none was supplied"},
        {"content dir twice", {"-c", "a", "--content-dir=b"},
         "the argument '--content-dir <CONTENT_DIR>' cannot be used multiple times"},
        {"user twice", {"--dav-user", "a", "--dav-user", "a"},
         "the argument '--dav-user <DAV_USER>' cannot be used multiple times"},
        {"pass twice", {"--dav-pass", "a", "--dav-pass", "b"},
         "the argument '--dav-pass <DAV_PASS>' cannot be used multiple times"},
        {"guest twice", {"--dav-guest", "--dav-guest"}, "the argument '--dav-guest' cannot be used multiple times"},
        {"file api twice", {"--file-api", "--file-api"}, "the argument '--file-api' cannot be used multiple times"},
        {"guest with value", {"--dav-guest=true"},
         "unexpected value 'true' for '--dav-guest' found; no more were expected"},
        {"guest with empty value", {"--dav-guest="}, "unexpected value '' for '--dav-guest' found; no more were expected"},
        {"file api with value", {"--file-api=1"}, "unexpected value '1' for '--file-api' found; no more were expected"},
        {"comma list", {"-a", "127.0.0.1,::1"}, bad_ip("127.0.0.1,::1")},
        {"prefix length", {"-a", "10.0.0.0/8"}, bad_ip("10.0.0.0/8")},
        {"host name", {"--allow=localhost"}, bad_ip("localhost")},
        {"port", {"-a", "127.0.0.1:8080"}, bad_ip("127.0.0.1:8080")},
        {"bracketed v6", {"-a", "[::1]"}, bad_ip("[::1]")},
        {"zone index", {"-a", "fe80::1%lo"}, bad_ip("fe80::1%lo")},
        {"short v4", {"-a", "127.1"}, bad_ip("127.1")},
        {"empty address", {"-a", ""}, bad_ip("")},
        {"empty address attached", {"--allow="}, bad_ip("")},
        {"empty address attached after a good one", {"-a", "::1", "--allow="}, bad_ip("")},
        {"empty content dir attached, twice", {"--content-dir=", "-c", "x"},
         "the argument '--content-dir <CONTENT_DIR>' cannot be used multiple times"},
        {"attached empty value after the separator", {"--", "--allow="}, "unexpected argument '--allow=' found"},
        {"second address bad", {"-a", "::1", "-a", "1.2.3.256"}, bad_ip("1.2.3.256")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.argv);
        ASSERT_TRUE(std::holds_alternative<ExitRequest>(r));
        auto const& e = std::get<ExitRequest>(r);
        // Usage errors exit with 2 and write only to the error text, leaving the normal output
        // empty for anything that reads it.
        EXPECT_EQ(e.status, 2);
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(e.err, report(c.problem));
    }
}

// Help is an exit request too, but the reverse of an error: status 0, with the text in out and
// nothing in err.
TEST(Args, Help) {
    // Adjacent literals join into one string, so the --allow and --file-api descriptions are each
    // a single output line despite the break in the source. The column spacing is part of the
    // comparison.
    std::string const expected =
        "Tarn Editor UI \u2014 HTTP admin interface with WebDAV and RPC proxy\n"
        "\n"
        "Usage: tarn_editor_admin [OPTIONS]\n"
        "\n"
        "Options:\n"
        "  -c, --content-dir <CONTENT_DIR>  Content directory to serve files from [default: ./content]\n"
        "  -a, --allow <ALLOWED_IPS>        Allowed IP addresses (can specify multiple times). If empty, all IPs "
        "allowed\n"
        "      --dav-user <DAV_USER>        WebDAV username [default: admin]\n"
        "      --dav-pass <DAV_PASS>        WebDAV password\n"
        "      --dav-guest                  Allow guest access to WebDAV\n"
        "      --file-api                   Serve the editor's file endpoints /api/files and /api/file from the "
        "content directory\n"
        "  -h, --help                       Print help\n";
    struct Case {
        char const* name;
        std::vector<std::string> argv;
    };
    // The last case puts --help between valid options, and the result is still the help text, not
    // an Args holding the content directory x.
    Case const cases[] = {
        {"short", {"-h"}},
        {"long", {"--help"}},
        {"with other options", {"-c", "x", "--help", "--dav-guest"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.argv);
        ASSERT_TRUE(std::holds_alternative<ExitRequest>(r));
        auto const& e = std::get<ExitRequest>(r);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out, expected);
        EXPECT_EQ(e.err, "");
    }
}

// The usage line shows the last component of argv[0]: /usr/local/bin/tarn-x becomes tarn-x, while
// srv, having no directory, stays as it is.
TEST(Args, ProgramNameIsTheFileName) {
    struct Case {
        char const* name;
        // Unlike in the other tests, element 0 is the program name, as main receives it.
        std::vector<char const*> argv;
        std::string usage;
    };
    // The unknown option is there to force an error report, whose usage line carries the name.
    Case const cases[] = {
        {"path", {"/usr/local/bin/tarn-x", "--bogus"}, "Usage: tarn-x [OPTIONS]"},
        {"bare", {"srv", "--bogus"}, "Usage: srv [OPTIONS]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The vector has no closing null pointer as main's argv does, so the count alone marks the
        // end.
        auto r = settings::parse_command_line(static_cast<int>(c.argv.size()), c.argv.data());
        ASSERT_TRUE(std::holds_alternative<ExitRequest>(r));
        // The newlines on both sides require a whole line to match, so a usage line with the full
        // path would fail. The rest of the report is left to the rejected cases.
        EXPECT_NE(std::get<ExitRequest>(r).err.find("\n" + c.usage + "\n"), std::string::npos)
            << std::get<ExitRequest>(r).err;
    }
}

} // namespace
