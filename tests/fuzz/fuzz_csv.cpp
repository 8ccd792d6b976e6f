// The fast CSV reader against the reference reader on one file: the same result, message, column
// names, timestamps and value bits. The first byte of the input picks the fast reader's buffer
// size (small sizes move line boundaries across reads and make the buffer grow), and its two high
// bits the read options (the date column named "b", a date layout); the rest is the file. The
// stamped reader must read the same and stamp the file's size. A gzip input (magic bytes 1f 8b)
// is inflated by both readers; any other input, gzipped here, must read as it reads plain.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include <zlib.h>

#include "vantrel/csv_io.hpp"
#include "vantrel_internal/input_detail.hpp"

#include "fuzz_support.hpp"

namespace {

struct Outcome {
    bool ok = false;
    std::string error;
    vantrel::CsvFrame frame;
};

void check_same(const Outcome& got, const Outcome& want) {
    VANTREL_FUZZ_CHECK(got.ok == want.ok);
    VANTREL_FUZZ_CHECK(got.error == want.error);
    VANTREL_FUZZ_CHECK(got.frame.column_names == want.frame.column_names);
    VANTREL_FUZZ_CHECK(got.frame.unparseable_cells == want.frame.unparseable_cells);
    VANTREL_FUZZ_CHECK(got.frame.first_unparseable == want.frame.first_unparseable);
    VANTREL_FUZZ_CHECK(got.frame.timestamps == want.frame.timestamps);
    VANTREL_FUZZ_CHECK(got.frame.columns.size() == want.frame.columns.size());
    for (std::size_t c = 0; c < got.frame.columns.size(); ++c) {
        const auto& a = got.frame.columns[c];
        const auto& b = want.frame.columns[c];
        VANTREL_FUZZ_CHECK(a.size() == b.size());
        for (std::size_t r = 0; r < a.size(); ++r)
            VANTREL_FUZZ_CHECK(vantrel_fuzz::same_bits(a[r], b[r]));
    }
}

/// `size` bytes at `data` as one gzip member at the fastest level.
std::string gzip(const std::uint8_t* data, std::size_t size) {
    z_stream z{};
    VANTREL_FUZZ_CHECK(deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) ==
                       Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(size)) + 32, '\0');
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    VANTREL_FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::size_t kChunkSizes[] = {1, 2, 3, 5, 8, 13, 64, 257, 4096, 1 << 20};
    const std::size_t chunk = kChunkSizes[data[0] % std::size(kChunkSizes)];
    const auto path = vantrel_fuzz::scratch() / "input.csv";
    vantrel_fuzz::write_file(path, data + 1, size - 1);
    vantrel::CsvReadOptions options;
    if (data[0] & 0x80) options.date_column = "b";
    if (data[0] & 0x40) {
        static const vantrel::DateFormat layout =
            *vantrel::compile_date_format("%Y-%m-%d %H:%M:%S").value;
        options.date_format = layout;
    }

    Outcome reference;
    reference.ok = vantrel::detail::read_time_series_csv_reference(path, &reference.frame,
                                                                   reference.error, options);
    Outcome fast;
    fast.ok = vantrel::CsvIO::read_time_series_csv(path, &fast.frame, fast.error, options);
    check_same(fast, reference);
    Outcome chunked;
    chunked.ok = vantrel::detail::read_time_series_csv_chunked(path, &chunked.frame, chunked.error,
                                                               chunk, nullptr, options);
    check_same(chunked, reference);
    // The stamped form reads the same and gives the size of the file it read.
    Outcome stamped;
    vantrel::FileStamp stamp;
    stamped.ok = vantrel::CsvIO::read_time_series_csv_stamped(path, &stamped.frame, stamped.error,
                                                              stamp, options);
    check_same(stamped, reference);
    VANTREL_FUZZ_CHECK(!stamped.ok || stamp.size == size - 1);
    // The same bytes gzipped, at the same path so that messages name the same file.
    const bool gzip_input = size >= 3 && data[1] == 0x1f && data[2] == 0x8b;
    if (!gzip_input) {
        vantrel_fuzz::write_file(path, gzip(data + 1, size - 1));
        Outcome inflated;
        inflated.ok = vantrel::CsvIO::read_time_series_csv(path, &inflated.frame, inflated.error,
                                                           options);
        check_same(inflated, reference);
    }
    return 0;
}
