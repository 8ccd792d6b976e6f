// Manifest::from_json on any text: it returns a manifest or an error, never anything else. A
// manifest it returns writes out as a document that parses back to the same manifest, so the
// second text equals the first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vantrel/manifest.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<vantrel::Manifest> manifest = vantrel::Manifest::from_json(text, error);
    if (!manifest) {
        VANTREL_FUZZ_CHECK(!error.empty());
        return 0;
    }
    const std::string written = manifest->to_json();
    std::string again_error;
    const std::optional<vantrel::Manifest> again =
        vantrel::Manifest::from_json(written, again_error);
    if (!again) vantrel_fuzz::fail(("written manifest does not read back: " + again_error).c_str());
    VANTREL_FUZZ_CHECK(again->to_json() == written);
    return 0;
}
