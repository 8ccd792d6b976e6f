#include "vantrel/config.hpp"

#include <system_error>

namespace vantrel {

namespace fs = std::filesystem;

Result<DatasetConfig> create_config(const fs::path& input_dir, const fs::path& output_dir,
                                    const std::vector<std::string>& feature_columns,
                                    std::uint64_t seq_length, std::uint64_t future_horizon,
                                    const std::optional<std::string>& target_column,
                                    TimeMode time_mode, bool row_major, ScalerKind scaler_kind,
                                    TargetAlignment target_alignment,
                                    std::optional<std::int64_t> fit_end) {
    // The throwing status query: a failure other than "not found" is unexpected and propagates.
    const fs::file_status input_status = fs::status(input_dir);
    if (!fs::exists(input_status)) {
        return Result<DatasetConfig>::failure("Input directory does not exist: " +
                                              input_dir.string());
    }
    if (!fs::is_directory(input_status)) {
        return Result<DatasetConfig>::failure("Input path is not a directory: " +
                                              input_dir.string());
    }
    if (feature_columns.empty()) {
        return Result<DatasetConfig>::failure("Feature columns list cannot be empty");
    }
    if (seq_length == 0) {
        return Result<DatasetConfig>::failure("Sequence length must be greater than 0");
    }
    if (future_horizon == 0) {
        return Result<DatasetConfig>::failure("Future horizon must be greater than 0");
    }
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) {
        return Result<DatasetConfig>::failure("Failed to create output directory: " +
                                              ec.message());
    }

    DatasetConfig config;
    config.input_dir = input_dir;
    config.output_dir = output_dir;
    config.feature_columns = feature_columns;
    config.target_column = target_column;
    config.seq_length = seq_length;
    config.future_horizon = future_horizon;
    config.time_mode = time_mode;
    config.row_major = row_major;
    config.scaler_kind = scaler_kind;
    config.target_alignment = target_alignment;
    config.fit_end = fit_end;
    return Result<DatasetConfig>::success(std::move(config));
}

const char* target_alignment_to_string(TargetAlignment alignment) {
    return alignment == TargetAlignment::WindowStart ? "window_start" : "after_window";
}

std::optional<TargetAlignment> target_alignment_from_string(std::string_view text) {
    if (text == "after_window") {
        return TargetAlignment::AfterWindow;
    }
    if (text == "window_start") {
        return TargetAlignment::WindowStart;
    }
    return std::nullopt;
}

} // namespace vantrel
