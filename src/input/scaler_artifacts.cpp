#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vantrel/csv_io.hpp"
#include "vantrel/status.hpp"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "fold_index,train_start_ns,train_end_ns,ticker,"
                                     "feature_set_version,schema_hash,scaler_type,feature_names,"
                                     "param_a,param_b\n";

// Fails naming the first member of `artifact` that would not read back intact: the format has
// no quoting.
Status check_storable(const ScalerArtifact& artifact) {
    const auto unstorable = [](const char* member) {
        return Status::failure(ErrorCode::InvalidArgument,
                               std::string("Artifact field cannot be stored in CSV: ") + member);
    };
    const auto breaks_record = [](std::string_view text) {
        return text.find_first_of(",\r\n") != std::string_view::npos;
    };
    if (breaks_record(artifact.ticker)) {
        return unstorable("ticker");
    }
    if (breaks_record(artifact.feature_set_version)) {
        return unstorable("feature_set_version");
    }
    if (breaks_record(artifact.schema_hash)) {
        return unstorable("schema_hash");
    }
    if (breaks_record(artifact.scaler_type)) {
        return unstorable("scaler_type");
    }
    for (const std::string& name : artifact.feature_names) {
        if (name.find_first_of(",;\r\n") != std::string::npos) {
            return unstorable("feature_names");
        }
    }
    return Status{};
}

template <typename Int> void append_integer(std::string& out, Int value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// The shortest text that reads back to the same double; non-finite values as nan, inf, -inf.
void append_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_doubles(std::string& out, const std::vector<double>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += ';';
        }
        append_double(out, values[i]);
    }
}

void append_record(std::string& out, const ScalerArtifact& artifact) {
    append_integer(out, artifact.fold_index);
    out += ',';
    append_integer(out, artifact.train_start_ns);
    out += ',';
    append_integer(out, artifact.train_end_ns);
    out += ',';
    out += artifact.ticker;
    out += ',';
    out += artifact.feature_set_version;
    out += ',';
    out += artifact.schema_hash;
    out += ',';
    out += artifact.scaler_type;
    out += ',';
    for (std::size_t i = 0; i < artifact.feature_names.size(); ++i) {
        if (i > 0) {
            out += ';';
        }
        out += artifact.feature_names[i];
    }
    out += ',';
    append_doubles(out, artifact.param_a);
    out += ',';
    append_doubles(out, artifact.param_b);
    out += '\n';
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The whole file at `path` in `out`, read in one call when its size holds; false when it cannot
// be opened or read.
bool read_whole_file(const fs::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    std::size_t expected = 0;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        expected = static_cast<std::size_t>(info.st_size);
    }
    // One byte beyond the expected size shows the end of the file in the same read.
    out.resize(expected + 1);
    std::size_t filled = 0;
    bool ok = true;
    for (;;) {
        if (filled == out.size()) {
            out.resize(out.size() * 2);
        }
        const ssize_t got = ::read(fd, out.data() + filled, out.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    out.resize(filled);
    return ok;
}

// Cuts fields off a record line at a separator: a field is available while any character of
// the line is left, and an empty field is one that is only its separator.
class FieldCursor {
public:
    explicit FieldCursor(std::string_view text) : rest_(text) {}

    bool next(char separator, std::string_view& field) {
        if (rest_.empty()) {
            return false;
        }
        const std::size_t cut = rest_.find(separator);
        if (cut == std::string_view::npos) {
            field = rest_;
            rest_ = {};
        } else {
            field = rest_.substr(0, cut);
            rest_.remove_prefix(cut + 1);
        }
        return true;
    }

private:
    std::string_view rest_;
};

// Conversions with the standard library's rules and exceptions ("stoi", "stoll", "stod"); the
// scratch string gives each field its terminator without an allocation per field.
int to_int(std::string_view field, std::string& scratch) {
    scratch.assign(field);
    return std::stoi(scratch);
}

long long to_long_long(std::string_view field, std::string& scratch) {
    scratch.assign(field);
    return std::stoll(scratch);
}

// Like std::stod, except that a subnormal result is a value, not a range error: the writer
// stores subnormals exactly and they must read back.
double to_double(std::string_view field, std::string& scratch) {
    scratch.assign(field);
    const char* begin = scratch.c_str();
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const double value = std::strtod(begin, &end);
    const int code = errno;
    errno = saved;
    if (end == begin) {
        throw std::invalid_argument("stod");
    }
    if (code == ERANGE && (value == 0.0 || std::isinf(value))) {
        throw std::out_of_range("stod");
    }
    return value;
}

void read_doubles(std::string_view field, std::vector<double>& out, std::string& scratch) {
    FieldCursor pieces(field);
    std::string_view piece;
    while (pieces.next(';', piece)) {
        if (!piece.empty()) {
            out.push_back(to_double(piece, scratch));
        }
    }
}

// Parses one non-empty record line into `artifact`; false when the line ends before its ninth
// field, which ends the reading.
bool parse_record(std::string_view line, ScalerArtifact& artifact, std::string& scratch) {
    FieldCursor fields(line);
    std::string_view field;
    if (!fields.next(',', field)) {
        return false;
    }
    artifact.fold_index = to_int(field, scratch);
    if (!fields.next(',', field)) {
        return false;
    }
    artifact.train_start_ns = to_long_long(field, scratch);
    if (!fields.next(',', field)) {
        return false;
    }
    artifact.train_end_ns = to_long_long(field, scratch);
    std::string* const texts[] = {&artifact.ticker, &artifact.feature_set_version,
                                  &artifact.schema_hash, &artifact.scaler_type};
    for (std::string* text : texts) {
        if (!fields.next(',', field)) {
            return false;
        }
        text->assign(field);
    }
    if (!fields.next(',', field)) {
        return false;
    }
    FieldCursor names(field);
    std::string_view name;
    while (names.next(';', name)) {
        artifact.feature_names.emplace_back(name);
    }
    if (!fields.next(',', field)) {
        return false;
    }
    read_doubles(field, artifact.param_a, scratch);
    if (fields.next(',', field)) {
        read_doubles(field, artifact.param_b, scratch);
    }
    return true;
}

} // namespace

bool CsvIO::write_scaler_artifacts_csv(const fs::path& path,
                                       const std::vector<ScalerArtifact>& artifacts,
                                       std::string& error, bool append) {
    // The format has no quoting: refuse what would not read back before touching the file.
    for (const ScalerArtifact& artifact : artifacts) {
        if (Status storable = check_storable(artifact); !storable.ok()) {
            error = std::move(storable.message);
            return false;
        }
    }
    // A bare file name has no parent to create; it is written in the current directory.
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        fs::create_directories(parent);
    }
    const bool existed = fs::exists(path);

    std::string buffer;
    if (!(append && existed)) {
        buffer += kHeader;
    }
    for (const ScalerArtifact& artifact : artifacts) {
        append_record(buffer, artifact);
    }

    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        error = "Failed to open file for writing: " + path.string();
        return false;
    }
    const bool written = write_all(fd, buffer);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        error = "Failed to write artifacts: " + path.string();
        return false;
    }
    return true;
}

bool CsvIO::read_scaler_artifacts_csv(const fs::path& path, std::vector<ScalerArtifact>* artifacts,
                                      std::string& error) {
    artifacts->clear();
    std::string text;
    if (!read_whole_file(path, text)) {
        error = "Failed to open artifacts file: " + path.string();
        return false;
    }
    std::string_view rest = text;
    // The first line is the header, whatever it holds.
    const std::size_t header_end = rest.find('\n');
    rest = header_end == std::string_view::npos ? std::string_view{} : rest.substr(header_end + 1);
    std::string scratch;
    while (!rest.empty()) {
        const std::size_t cut = rest.find('\n');
        const std::string_view line = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (line.empty()) {
            continue;
        }
        ScalerArtifact artifact;
        if (!parse_record(line, artifact, scratch)) {
            break;
        }
        artifacts->push_back(std::move(artifact));
    }
    return true;
}

} // namespace vantrel
