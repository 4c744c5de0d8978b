#pragma once
// The command line: one table row per option (command_line.cpp), with help and error texts in the
// usual "error: …  Usage: …  For more information, try '--help'." layout.

#include "server/args.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kovo {

// Where in argv a value lies: the argument's index and the value's first byte in it.
struct ArgPosition {
    std::size_t index = 0;
    std::size_t offset = 0;
};

struct ParseOutcome {
    std::optional<Args> args;  // set when the server is to start
    std::vector<ArgPosition> secrets;  // the password's place, to be hidden from the process list
    int exit_status = 0;       // otherwise: 0 after the help, 2 after an error
    std::string out, err;      // what to print on standard output / standard error
};

// argv[0] names the program in the usage line (its last path component).
ParseOutcome parse_args(const std::vector<std::string>& argv);

}  // namespace kovo
