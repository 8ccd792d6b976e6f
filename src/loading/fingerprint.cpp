#include "vantrel/window_dataset.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "vantrel_internal/splitmix.hpp"

namespace vantrel {

using detail::splitmix64;

namespace {

// FNV-1a over parts, each closed by its length so that no two sequences of parts give the same
// bytes; the text is the hash mixed once more, as 16 hex digits.
class Fnv {
public:
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ULL;
        }
        const std::uint64_t length = size;
        for (int i = 0; i < 8; ++i) {
            hash_ = (hash_ ^ ((length >> (8 * i)) & 0xFF)) * 0x100000001b3ULL;
        }
    }
    void add_text(const std::string& text) { add(text.data(), text.size()); }
    template <typename T> void add_value(const T& value) { add(&value, sizeof(value)); }
    std::string text() const {
        static constexpr char digits[] = "0123456789abcdef";
        const std::uint64_t mixed = splitmix64(hash_);
        std::string out(16, '0');
        for (int i = 0; i < 16; ++i) {
            out[static_cast<std::size_t>(15 - i)] = digits[(mixed >> (4 * i)) & 0xF];
        }
        return out;
    }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

} // namespace

std::string data_fingerprint(const ManifestContent& manifest) {
    // Where the dataset and its input lie is no part of its data: a state saved before a move
    // or a copy continues after it.
    Manifest copy;
    copy.content = manifest;
    copy.content.input_dir.clear();
    copy.content.input_dir_absolute.clear();
    copy.content.output_dir.clear();
    Fnv hash;
    hash.add_text(copy.to_json());
    return hash.text();
}

std::string detail::dataset_fingerprint(const std::string& data, const WindowSource& source,
                                        std::int64_t n_windows) {
    Fnv hash;
    hash.add_text(data);
    hash.add_value(source.percentage);
    hash.add_value(source.seed);
    const std::int64_t absent = std::numeric_limits<std::int64_t>::min();
    hash.add_value(source.time_range ? std::int64_t{1} : std::int64_t{0});
    if (source.time_range) {
        hash.add_value(source.time_range->start.value_or(absent));
        hash.add_value(source.time_range->end.value_or(absent));
    }
    hash.add_value(static_cast<std::int32_t>(source.order));
    hash.add_value(n_windows);
    return hash.text();
}

std::string dataset_fingerprint(const WindowDataset& dataset) {
    return detail::dataset_fingerprint(data_fingerprint(dataset.source().manifest),
                                       dataset.source(), dataset.size());
}

} // namespace vantrel
