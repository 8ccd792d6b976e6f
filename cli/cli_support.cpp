/*
 * Implements the helpers the quarnel commands share: output to standard output and standard error,
 * the two error reporters with their exit statuses, the option parser and the count parser.
 * parse_args fills a ParsedArgs that a command then queries through has() and value(), and
 * parse_count checks the numbers those values carry.
 */
#include "cli.hpp"

#include <charconv>
#include <cstdio>

namespace quarnel_cli {

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_error(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int usage_error(std::string_view prog, std::string_view message) {
    print_error(std::string(prog) + ": " + std::string(message) + "\nRun '" + std::string(prog) +
                " --help' for usage.\n");
    return exit_usage;
}

int operation_failed(std::string_view prog, std::string_view message) {
    print_error(std::string(prog) + ": " + std::string(message) + "\n");
    return exit_failed;
}

std::optional<std::string> ParsedArgs::value(const std::string& name) const {
    const auto found = options.find(name);
    if (found == options.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool parse_args(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                ParsedArgs& parsed, std::string& error) {
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-", any argument not starting with '-', and every argument after "--" are
        // positional; a negative number such as "-5" in option position is read as an option name
        // and rejected as unknown.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            parsed.help = true;
            continue;
        }
        // "--name=value" splits at the first '='; "--name=" gives an empty value.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionSpec* spec = nullptr;
        // The loop has no break, so the last spec with the name wins; names must match exactly,
        // with no abbreviations.
        for (const OptionSpec& candidate : specs) {
            if (candidate.name == name) {
                spec = &candidate;
            }
        }
        if (spec == nullptr) {
            error = "unknown option '" + name + "'";
            return false;
        }
        if (!spec->takes_value) {
            if (equals != std::string::npos) {
                error = "option '" + name + "' takes no value";
                return false;
            }
            parsed.options[name] = "";
        } else if (equals != std::string::npos) {
            parsed.options[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // Takes the next argument as the value even when it starts with '-', e.g.
            // "--utc-offset -300".
            parsed.options[name] = args[++i];
        } else {
            error = "option '" + name + "' needs a value";
            return false;
        }
    }
    return true;
}

std::string arguments(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " argument" : " arguments");
}

std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars on an unsigned type accepts no sign or blanks; ptr != end rejects trailing text
    // such as "10x", overflow shows up as an error code, and leading zeros pass, so "007" gives 7.
    if (text.empty() || ec != std::errc() || ptr != end || value > max) {
        return std::nullopt;
    }
    return value;
}

} // namespace quarnel_cli
