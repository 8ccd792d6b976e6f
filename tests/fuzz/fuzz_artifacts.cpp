// The scaler artifacts CSV reader on any file: it returns records, fails, or throws the standard
// conversions' std::invalid_argument or std::out_of_range for a number field that is not one.
// Records it returns, written out again, read back the same.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/csv_io.hpp"

#include "fuzz_support.hpp"

namespace {

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!vantrel_fuzz::same_double(a[i], b[i])) return false;
    return true;
}

bool same_artifact(const vantrel::ScalerArtifact& a, const vantrel::ScalerArtifact& b) {
    return a.fold_index == b.fold_index && a.train_start_ns == b.train_start_ns &&
           a.train_end_ns == b.train_end_ns && a.ticker == b.ticker &&
           a.feature_set_version == b.feature_set_version && a.schema_hash == b.schema_hash &&
           a.scaler_type == b.scaler_type && a.feature_names == b.feature_names &&
           same_values(a.param_a, b.param_a) && same_values(a.param_b, b.param_b);
}

/// Whether the record's feature names survive the format: a list that ends in an empty name
/// is written as a trailing separator (or nothing), which the reader does not turn into a name.
bool names_round_trip(const vantrel::ScalerArtifact& artifact) {
    return artifact.feature_names.empty() || !artifact.feature_names.back().empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = vantrel_fuzz::scratch() / "artifacts.csv";
    const auto copy = vantrel_fuzz::scratch() / "artifacts-again.csv";
    vantrel_fuzz::write_file(path, data, size);
    std::vector<vantrel::ScalerArtifact> artifacts;
    std::string error;
    try {
        if (!vantrel::CsvIO::read_scaler_artifacts_csv(path, &artifacts, error)) {
            VANTREL_FUZZ_CHECK(!error.empty());
            return 0;
        }
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }
    for (const auto& artifact : artifacts)
        if (!names_round_trip(artifact)) return 0;
    // The writer refuses texts with separators it cannot quote; what it writes must read back.
    if (!vantrel::CsvIO::write_scaler_artifacts_csv(copy, artifacts, error)) return 0;
    std::vector<vantrel::ScalerArtifact> again;
    VANTREL_FUZZ_CHECK(vantrel::CsvIO::read_scaler_artifacts_csv(copy, &again, error));
    VANTREL_FUZZ_CHECK(again.size() == artifacts.size());
    for (std::size_t i = 0; i < again.size(); ++i)
        VANTREL_FUZZ_CHECK(same_artifact(again[i], artifacts[i]));
    return 0;
}
