// The date parser's fast path (with its fallback) against the reference path: both must give the
// same timestamp, or both none, for every text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vantrel/csv_io.hpp"
#include "vantrel_internal/input_detail.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int64_t> fast = vantrel::parse_date_to_ns(text);
    const std::optional<std::int64_t> reference = vantrel::detail::parse_date_to_ns_reference(text);
    VANTREL_FUZZ_CHECK(fast == reference);
    return 0;
}
