// Arbitrary bytes as a cfg file: the parser must read them, write them back in a form that
// reads back to the same nodes, and the page encoder must build a page that decodes to
// the same parameters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/generalparser.h"
#include "pg_p.h"
#include "bridge/serialnumber.h"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool same_nodes(const std::vector<ParserNode>& a, const std::vector<ParserNode>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].number != b[i].number || a[i].text != b[i].text ||
            a[i].bytes != b[i].bytes || a[i].comments != b[i].comments)
            return false;
    }
    return true;
}

// A conf page prefix that lets both strings take their longest form.
std::vector<uint8_t> long_strings_prefix()
{
    std::vector<uint8_t> prefix(96, 0);
    prefix[60] = 0x0A;
    return prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<uint8_t> prefix = long_strings_prefix();
    const std::string text(reinterpret_cast<const char*>(data), size);

    GeneralParser first;
    std::istringstream in(text);
    check(first.Read_CfgStream(in), "a stream read never fails");
    const std::string written = first.Write_CfgText();

    // An entry whose name starts with ';' (the line began with a blank) is written as a
    // comment line, so the first rewrite may lose such entries; from then on the written
    // form is a fixed point.
    GeneralParser second;
    std::istringstream again(written);
    check(second.Read_CfgStream(again), "reading the written form");
    size_t semicolon_names = 0;
    for (const ParserNode& node : first.book())
        semicolon_names += !node.name.empty() && node.name[0] == ';';
    check(second.book().size() + semicolon_names == first.book().size(), "the written form keeps every entry");
    GeneralParser third;
    std::istringstream once_more(second.Write_CfgText());
    check(third.Read_CfgStream(once_more), "reading the written form again");
    check(same_nodes(second.book(), third.book()), "the written form reads back to the same nodes");
    check(third.Write_CfgText() == second.Write_CfgText(), "the written form is stable");

    for (const ParserNode& node : first.book()) {
        if (node.type != NODE_STRING)
            continue;
        SerialNumber serial;
        serial.parse(node.text);
        check(serial.length() <= 31, "a serial number has at most 31 characters");
        const int length = serial.length();
        check(serial.increment(1) == 0, "a parsed template advances");
        check(serial.length() == length, "advancing keeps the width");
    }

    // The encoder and the decoder on the same parameters (only for input that names a
    // parameter of the table; nothing else gives a page).
    PG_p pg;
    bool known = false;
    for (const ParserNode& node : first.book())
        known = known || [&] {
            for (const PGRow& row : pg.pg_rows()) {
                if (row.key == node.name)
                    return true;
            }
            return false;
        }();
    if (!known)
        return 0;
    std::vector<uint8_t> page(PG_PAGE_SIZE, 0);
    const uint32_t length = PG_PAGE_SIZE;
    if (pg.PGParam_Encode_Text(text, prefix, page.data(), &length) == 0) {
        bool phy = false;
        for (const PGParam& p : pg.encoded_params())
            phy = phy || p.kind == PG_PHY;
        PG_p decoder;
        check(decoder.PGParam_Decode_Buf(page.data(), static_cast<int32_t>(page.size()), prefix.data()) == 0,
              "a page decodes");
        // PHY rows carry whatever count byte the file gives, so only pages without them
        // decode to exactly what was encoded.
        if (!phy) {
            check(decoder.decoded_params().size() == pg.encoded_params().size(), "every entry decodes");
            for (size_t i = 0; i < pg.encoded_params().size(); ++i) {
                const PGParam& e = pg.encoded_params()[i];
                const PGParam& d = decoder.decoded_params()[i];
                check(e.tag == d.tag && e.value == d.value, "decoded tag and value");
                check(e.raw == d.raw, "the decoded payload is the encoded one");
                if (e.kind == PG_INT || e.kind == PG_BLOCK || (e.kind == PG_USBSTR && e.tag != PG_TAG_SERIAL))
                    check(e.text == d.text, "decoded text");
            }
        }
    }
    return 0;
}
