// quarnel: builds windowed datasets from per-ticker CSV files and inspects built ones, from the
// shell. Each command is one library call; see `quarnel --help`.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"

#ifndef QUARNEL_VERSION
#define QUARNEL_VERSION "unknown"
#endif

namespace {

constexpr std::string_view usage_text =
    "Usage: quarnel <command> [options]\n"
    "\n"
    "Builds windowed datasets from per-ticker CSV files and inspects them.\n"
    "\n"
    "Commands:\n"
    "  build INPUT_DIR OUTPUT_DIR ...  build a dataset into OUTPUT_DIR\n"
    "  info MANIFEST.json [--json]     show a dataset's configuration, totals and tickers\n"
    "  verify OUTPUT_DIR               check a dataset's files against its manifest\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help\n"
    "  --version   show the version\n"
    "\n"
    "Run 'quarnel <command> --help' for the options of a command.\n"
    "Exit status: 0 on success, 1 when the operation fails, 2 on bad usage.\n";

} // namespace

int main(int argc, char** argv) {
    using namespace quarnel_cli;
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) {
        print_error(usage_text);
        return exit_usage;
    }
    const std::string& command = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "-h" || command == "--help" || command == "help") {
        print(usage_text);
        return exit_ok;
    }
    if (command == "--version") {
        print("quarnel " QUARNEL_VERSION "\n");
        return exit_ok;
    }
    using Command = int (*)(const std::vector<std::string>&);
    Command run = nullptr;
    if (command == "build") {
        run = run_build;
    } else if (command == "info") {
        run = run_info;
    } else if (command == "verify") {
        run = run_verify;
    }
    if (run != nullptr) {
        // The library throws only for what it does not expect (a file-system error while
        // listing a directory, memory exhaustion): the operation failed all the same.
        try {
            return run(rest);
        } catch (const std::exception& error) {
            return operation_failed("quarnel " + command, error.what());
        }
    }
    if (command.starts_with("-")) {
        return usage_error("quarnel", "unknown option '" + command + "'");
    }
    return usage_error("quarnel", "unknown command '" + command + "'");
}
