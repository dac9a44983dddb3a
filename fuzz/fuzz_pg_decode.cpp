// Arbitrary bytes as a conf page read from a bridge: the first 96 bytes are the fwsig
// prefix, the rest the parameter page. Decoding must stop cleanly wherever the page goes
// wrong and keep one record per table row.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/flashinf.h"
#include "pg_p.h"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t prefix_length = size < 96 ? size : 96;
    const uint8_t* page = data + prefix_length;
    const size_t page_length = size - prefix_length;

    FLASH_INF info;
    info.reset();
    check(info.Decode_Buf_FlashInf(page, static_cast<int32_t>(page_length), data,
                                   static_cast<int32_t>(prefix_length)) == 0,
          "decoding never fails on content");
    check(info.params.size() == info.d_func()->pg_rows().size(), "one record per table row");

    size_t consumed = 0;
    for (const PGParam& d : info.d_func()->decoded_params()) {
        switch (d.kind) {
        case PG_INT:
            check(d.raw.size() == static_cast<size_t>(d.size), "an integer has its width");
            check(d.text.size() == 2 + 2 * static_cast<size_t>(d.size), "integer text width");
            consumed += 1 + d.raw.size();
            break;
        case PG_BLOCK:
        case PG_SCSISTR:
            check(d.raw.size() == static_cast<size_t>(d.size), "a block has its size");
            consumed += 1 + d.raw.size();
            break;
        case PG_USBSTR:
            check(d.text.size() == d.raw.size() / 2, "one character per 16-bit unit");
            consumed += 3 + d.raw.size();
            break;
        case PG_PHY:
            consumed += 1 + d.raw.size();
            break;
        default:
            check(false, "known kinds only");
        }
    }
    check(consumed <= page_length, "records lie inside the page");

    info.build_print_lines();
    check(info.print_lines.size() == info.params.size(), "one printed line per record");
    FLASH_INF copy = info;
    check(copy.params.size() == info.params.size(), "copies keep the records");
    return 0;
}
