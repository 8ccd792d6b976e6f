#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/manifest.hpp"
#include "vantrel/status.hpp"

namespace vantrel {

/// The file in an output directory that builds and merges hold an exclusive lock on while they
/// write there; empty, and harmless when left behind.
inline constexpr const char* kOutputLockName = ".quarnel.lock";

/// Combines the manifests of shard builds of one configuration into the manifest of the whole
/// dataset: the configuration fields must agree (a failure names the first field that differs),
/// each ticker may come from one shard only, the tickers follow `ticker_order` (names missing
/// from it fail) and the totals are recomputed. Writes nothing.
/// The first configuration field (seq_length, feature_columns, date_format, ...; the name of its
/// entry in manifest_fields.hpp, the Python attribute's) in which two manifests differ, in the
/// comparison order that table gives, or null when they describe datasets of one configuration.
/// Counts, statistics and timestamps are not compared.
const char* differing_configuration(const ManifestContent& first, const ManifestContent& shard);

Result<ManifestContent> combine_shard_manifests(const std::vector<ManifestContent>& shards,
                                                const std::vector<std::string>& ticker_order);

/// The ticker names of the CSV files in `input_dir`, in name order, as a build's discovery takes them.
Result<std::vector<std::string>> catalog_ticker_order(const std::filesystem::path& input_dir);

/// Combines shard manifests as combine_shard_manifests does, in the order of the CSV files of
/// their input directory (so the result equals the manifest of one build of all those tickers,
/// apart from its timestamp), and writes it as `output_dir`/manifest.json through a temporary
/// file and a rename while holding the directory's lock. An empty `output_dir` means the output
/// directory the shards record.
Result<ManifestContent> merge_manifests(const std::vector<ManifestContent>& shards,
                                        const std::filesystem::path& output_dir = {});

/// The manifest of the named tickers only, in the manifest's order (duplicates in the list count
/// once), with totals for those tickers; fails naming every ticker the manifest lacks. A load of
/// the result reads only those tickers' files.
Result<ManifestContent> restrict_to_tickers(const ManifestContent& manifest,
                                            const std::vector<std::string>& tickers);

/// Reads manifest.json at `manifest_path` and restricts it as restrict_to_tickers does. A
/// relative output directory that does not exist from here becomes the manifest's folder, as a
/// load by path finds it.
Result<ManifestContent> read_manifest_for_tickers(const std::filesystem::path& manifest_path,
                                                  const std::vector<std::string>& tickers);

} // namespace vantrel
