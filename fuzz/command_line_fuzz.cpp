// The command-line parser on arbitrary argument vectors (the input split at NUL
// bytes). It never exits, throws or hangs; it returns settings, the help (status
// 0) or a command-line error (status 2) with a message.
#include "fuzz_support.hpp"

#include "settings/args.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view in(reinterpret_cast<char const*>(data), size);
    std::vector<std::string> words;
    while (!in.empty()) {
        auto p = in.find('\0');
        words.emplace_back(in.substr(0, p));
        in = p == std::string_view::npos ? std::string_view{} : in.substr(p + 1);
    }
    if (words.size() > 64) return 0;
    std::vector<char const*> argv;
    argv.push_back("tarn_editor_admin");
    for (auto const& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);

    auto result = settings::parse_command_line(static_cast<int>(argv.size() - 1), argv.data());
    if (auto* exit = std::get_if<settings::ExitRequest>(&result)) {
        if (exit->status == 0 && exit->out.empty()) fuzzing::fail("help without text");
        if (exit->status == 2 && exit->err.empty()) fuzzing::fail("error without message");
        if (exit->status != 0 && exit->status != 2) fuzzing::fail("unexpected status", std::to_string(exit->status));
    }
    return 0;
}
