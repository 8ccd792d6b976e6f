#pragma once

// The pieces the commands of the quarnel executable share: exit statuses, output, and a small
// parser for "--flag value", "--flag=value", switches and positional arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnel_cli {

/// Exit statuses: success, a failed operation, bad usage.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

/// Writes `text` to standard output in one piece and flushes it, as the build's own lines are
/// written, so the two never reach the terminal out of order.
void print(std::string_view text);
/// Writes `text` to standard error in one piece.
void print_error(std::string_view text);

/// "<prog>: <message>" on standard error and a pointer to the help; returns exit_usage.
int usage_error(std::string_view prog, std::string_view message);
/// "<prog>: <message>" on standard error; returns exit_failed.
int operation_failed(std::string_view prog, std::string_view message);

/// One option a command accepts: its long name ("--threads") and whether a value follows it.
struct OptionSpec {
    std::string name;
    bool takes_value = false;
};

/// The arguments of one command: its positional arguments in order, the value of each option
/// given (switches map to ""), and whether help was asked for.
struct ParsedArgs {
    std::vector<std::string> positional;
    std::unordered_map<std::string, std::string> options;
    bool help = false;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::optional<std::string> value(const std::string& name) const;
};

/// Parses `args` against `specs`; false with `error` set on an unknown option, a missing value or
/// a value given to a switch. "-h" and "--help" set `help`; "--" ends the options; a later value
/// of the same option replaces an earlier one.
bool parse_args(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                ParsedArgs& parsed, std::string& error);

/// "1 argument", "3 arguments".
std::string arguments(std::size_t count);

/// A whole decimal number without sign that fits in `max`; absent otherwise.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t max);

/// The commands; `args` are the arguments after the command's name.
int run_build(const std::vector<std::string>& args);
int run_info(const std::vector<std::string>& args);
int run_verify(const std::vector<std::string>& args);

} // namespace quarnel_cli
