// The .npy header of a row store file: parse whatever bytes a file starts with.
//
// What must hold: a header that parses ends inside the bytes; what it says, written again as
// this library writes a header of that type and shape, parses back to the same shape; a parse
// that fails says why.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/row_store.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const char*>(data);
    const vantrel::Result<vantrel::NpyHeader> parsed = vantrel::parse_npy_header(bytes, size);
    if (!parsed.is_ok()) {
        VANTREL_FUZZ_CHECK(!parsed.status.message.empty());
        return 0;
    }
    const vantrel::NpyHeader& header = *parsed.value;
    VANTREL_FUZZ_CHECK(header.data_offset <= size);
    for (const vantrel::NpyType type : {vantrel::NpyType::Float64, vantrel::NpyType::Int64}) {
        const std::string again = vantrel::npy_header(type, header.shape);
        VANTREL_FUZZ_CHECK(again.size() % 64 == 0);
        const vantrel::Result<vantrel::NpyHeader> back =
            vantrel::parse_npy_header(again.data(), again.size());
        VANTREL_FUZZ_CHECK(back.is_ok());
        VANTREL_FUZZ_CHECK(back.value->shape == header.shape);
        VANTREL_FUZZ_CHECK(back.value->data_offset == again.size());
        VANTREL_FUZZ_CHECK(vantrel::npy_mismatch(*back.value, type, header.shape).empty());
    }
    return 0;
}
