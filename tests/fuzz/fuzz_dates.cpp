// The date parser's fast path (with its fallback) against the reference path: both must give the
// same timestamp, or both none, for every text. When the input holds a line feed, the line before
// it is also compiled as a date layout and the rest read with it: no crash, and a text that the
// ISO layout reads must mean the same instant to parse_date_to_ns.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vantrel/csv_io.hpp"
#include "vantrel_internal/input_detail.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int64_t> fast = vantrel::parse_date_to_ns(text);
    const std::optional<std::int64_t> reference = vantrel::detail::parse_date_to_ns_reference(text);
    VANTREL_FUZZ_CHECK(fast == reference);

    static const vantrel::DateFormat iso =
        *vantrel::compile_date_format("%Y-%m-%dT%H:%M:%S%z").value;
    if (const auto by_layout = vantrel::parse_date_with_format(text, iso))
        VANTREL_FUZZ_CHECK(by_layout == fast);

    const std::size_t line_feed = text.find('\n');
    if (line_feed == std::string_view::npos) return 0;
    const auto layout = vantrel::compile_date_format(text.substr(0, line_feed));
    if (layout.is_ok())
        (void)vantrel::parse_date_with_format(text.substr(line_feed + 1), *layout.value);
    else
        VANTREL_FUZZ_CHECK(!layout.status.message.empty());
    return 0;
}
