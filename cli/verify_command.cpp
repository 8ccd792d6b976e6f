// quarnel verify: the loader's integrity checks over a built dataset, without loading it.

#include <filesystem>
#include <string>
#include <vector>

#include "cli.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/verify.hpp"

namespace quarnel_cli {

namespace {

namespace fs = std::filesystem;

// The prefix for this command's usage and failure messages.
constexpr const char* prog = "quarnel verify";

constexpr std::string_view help_text =
    "Usage: quarnel verify OUTPUT_DIR\n"
    "\n"
    "Checks a built dataset as a load would, without loading it: manifest.json, each ticker's\n"
    "window file against the manifest, and each CSV file against the size and modification\n"
    "time recorded at build time. Prints one line per problem on standard output. OUTPUT_DIR\n"
    "may also be given as the dataset's manifest.json.\n"
    "\n"
    "Exit status: 0 when the dataset is sound, 1 when there is a problem, 2 on bad usage.\n"
    "\n"
    "  -h, --help  show this help\n";

} // namespace

int run_verify(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    // verify declares no options of its own, only the common ones such as help.
    if (!parse_args(args, {}, parsed, error)) {
        return usage_error(prog, error);
    }
    if (parsed.help) {
        print(help_text);
        return exit_ok;
    }
    if (parsed.positional.size() != 1) {
        return usage_error(prog, "expected one OUTPUT_DIR, got " +
                                     arguments(parsed.positional.size()));
    }
    // A directory means its manifest.json; any other existing path is the manifest itself.
    const fs::path dir = parsed.positional[0];
    std::error_code ec;
    // The error_code form does not throw. A path whose status cannot be read counts as not
    // existing and is reported as a missing output directory.
    const fs::file_status status = fs::status(dir, ec);
    if (!fs::exists(status)) {
        return operation_failed(prog, "Output directory does not exist: " + dir.string());
    }
    // A directory means its manifest file; any other existing path is taken to be the manifest
    // itself.
    const fs::path manifest_path = fs::is_directory(status) ? dir / vantrel::manifest_file_name : dir;
    const std::vector<std::string> problems = vantrel::verify_dataset(manifest_path);
    if (problems.empty()) {
        // What the data lacked is a fact about a sound dataset, not a problem with it.
        std::string facts;
        // The manifest is read again only for the data-quality notes. If that read fails, the
        // notes are left out and the dataset is still reported as sound.
        if (vantrel::Result<vantrel::Manifest> read =
                vantrel::Manifest::read_from_file(manifest_path);
            read.is_ok()) {
            for (const std::string& fact : vantrel::data_quality_facts(read.value->content)) {
                facts += "Note: " + fact + "\n";
            }
        }
        // The path is echoed as the user gave it, not the resolved manifest path.
        print("Dataset is sound: " + dir.string() + "\n" + facts);
        return exit_ok;
    }
    std::string text;
    // Problems go to standard output, one per line, so they can be piped. The count summary goes
    // to standard error, with a singular or plural noun ("1 problem", "3 problems").
    for (const std::string& problem : problems) {
        text += problem + '\n';
    }
    print(text);
    print_error(std::string(prog) + ": " + std::to_string(problems.size()) +
                (problems.size() == 1 ? " problem\n" : " problems\n"));
    return exit_failed;
}

} // namespace quarnel_cli
