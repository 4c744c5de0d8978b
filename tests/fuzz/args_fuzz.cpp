// The command line: arguments separated by NUL bytes, after the program name.

#include "server/command_line.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kovo;
    std::vector<std::string> argv{"/usr/bin/kovo_editor_ui"};
    // Empty input leaves just the program name, since split would otherwise yield one empty
    // argument. The input gives at most 64 arguments; the last one takes the rest, so it may hold
    // NUL bytes itself.
    if (size > 0)
        for (auto field : fuzzing::split(fuzzing::as_text(data, size), '\0', 64)) argv.emplace_back(field);
    ParseOutcome outcome = parse_args(argv);
    if (outcome.args) {
        fuzzing::require(outcome.exit_status == 0 && outcome.err.empty(), "a start has no error");
        // An offset equal to the argument's length is valid and names an empty password. The
        // bounds are tested first because substr throws std::out_of_range past the end.
        for (const auto& at : outcome.secrets)  // what start-up overwrites is exactly the password
            fuzzing::require(at.index < argv.size() && at.offset <= argv[at.index].size() &&
                                 argv[at.index].substr(at.offset) == outcome.args->dav_pass,
                             "the password's position names the password");
        return 0;
    }
    fuzzing::require(outcome.exit_status == 0 || outcome.exit_status == 2, "exit status is 0 or 2");
    if (outcome.exit_status == 0)
        fuzzing::require(!outcome.out.empty() && outcome.err.empty(), "help goes to standard output");
    else
        fuzzing::require(outcome.out.empty() && !outcome.err.empty(), "errors go to standard error");
    return 0;
}
