#include "bridge/serialnumber.h"

#include <stdexcept>

#include "protocol/bytes.h"
#include "bridge/failure.h"
#include "bridge/logger.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_plus_or_x(char c) { return c == '+' || c == 'x' || c == 'X'; }
// The class [0-9a-fA-f] of the plain hex template: digits, 'A' to 'f' in ASCII order
// (all capitals, "[\]^_`" and a to f).
bool is_plain_hex_class(char c) { return is_digit(c) || (c >= 'A' && c <= 'f'); }

bool all_of(const std::string& s, size_t from, bool (*pred)(char))
{
    for (size_t i = from; i < s.size(); ++i) {
        if (!pred(s[i]))
            return false;
    }
    return true;
}

// "^\d[^+xX]+$"
bool is_dec_template(const std::string& s)
{
    if (s.size() < 2 || !is_digit(s[0]))
        return false;
    for (size_t i = 1; i < s.size(); ++i) {
        if (is_plus_or_x(s[i]))
            return false;
    }
    return true;
}

// "^0[xX][0-9a-fA-f]+[^+xX]+$": a run of the hex class from offset 2, then a non-empty
// tail free of '+', 'x' and 'X'; the split point k may be anywhere the two parts allow.
bool is_hex_template(const std::string& s)
{
    if (s.size() < 4 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
        return false;
    size_t run_end = 2;  // first index after the run of the hex class
    while (run_end < s.size() && is_plain_hex_class(s[run_end]))
        ++run_end;
    size_t tail_start = s.size();  // smallest index whose tail has no '+', 'x' or 'X'
    while (tail_start > 0 && !is_plus_or_x(s[tail_start - 1]))
        --tail_start;
    const size_t low = tail_start > 3 ? tail_start : 3;
    const size_t high = run_end < s.size() - 1 ? run_end : s.size() - 1;
    return low <= high;
}

// "^[\w]+\+[0-9a-fA-F]+$" (hex_counter false) or "^[\w]+\+0[xX][0-9a-fA-F]+$" (true).
bool is_mixed_template(const std::string& s, bool hex_counter)
{
    const size_t plus = s.find('+');
    if (plus == std::string::npos || plus == 0)
        return false;
    for (size_t i = 0; i < plus; ++i) {
        if (!is_word(s[i]))
            return false;
    }
    size_t digits = plus + 1;
    if (hex_counter) {
        if (s.size() < plus + 3 || s[plus + 1] != '0' || (s[plus + 2] != 'x' && s[plus + 2] != 'X'))
            return false;
        digits = plus + 3;
    }
    return digits < s.size() && all_of(s, digits, is_hex);
}

}  // namespace

const char* SerialNumber::mode_name(int mode)
{
    switch (mode) {
    case MODE_DEC:
        return "Dec (Default)";
    case MODE_HEX:
        return "Hex";
    case MODE_MIXED_DEC:
        return "Mixed Dec";
    case MODE_MIXED_HEX:
        return "Mixed Hex";
    case MODE_STRING:
        return "Pure String";
    default:
        return "";
    }
}

void SerialNumber::parse(const std::string& t)
{
    prefix_.clear();
    counter_.clear();
    if (is_dec_template(t)) {
        mode_ = MODE_DEC;
        counter_ = t;
    } else if (is_hex_template(t)) {
        mode_ = MODE_HEX;
        counter_ = t;
    } else if (is_mixed_template(t, false)) {
        mode_ = MODE_MIXED_DEC;
        const size_t plus = t.find('+');
        prefix_ = t.substr(0, plus);
        counter_ = t.substr(plus + 1);
    } else if (is_mixed_template(t, true)) {
        mode_ = MODE_MIXED_HEX;
        const size_t plus = t.find('+');
        prefix_ = t.substr(0, plus);
        counter_ = t.substr(plus + 1);
    } else {
        // Meant as "^[\w]+[+]$": the final "+" is dropped.
        mode_ = MODE_STRING;
        prefix_ = t.empty() ? std::string() : t.substr(0, t.size() - 1);
    }
    rebuild();

    // The device takes at most 31 characters: the prefix gives way first, then the end of
    // the counter.
    if (text_.size() > MAX_LENGTH) {
        size_t excess = text_.size() - MAX_LENGTH;
        const size_t from_prefix = excess < prefix_.size() ? excess : prefix_.size();
        prefix_.erase(prefix_.size() - from_prefix);
        excess -= from_prefix;
        counter_.erase(counter_.size() - (excess < counter_.size() ? excess : counter_.size()));
        rebuild();
    }
}

void SerialNumber::set_text(const std::string& text)
{
    const size_t keep = prefix_.size();
    switch (mode_) {
    case MODE_MIXED_DEC:
    case MODE_MIXED_HEX:
        prefix_ = text.substr(0, keep < text.size() ? keep : text.size());
        counter_ = (mode_ == MODE_MIXED_HEX ? "0x" : "") + (keep < text.size() ? text.substr(keep) : std::string());
        break;
    case MODE_DEC:
        counter_ = text;
        break;
    case MODE_HEX:
        counter_ = "0x" + text;
        break;
    default:
        prefix_ = text;
        break;
    }
    rebuild();
}

void SerialNumber::rebuild()
{
    // The counter of a hex form carries its "0x", which the device text leaves out.
    const std::string bare = counter_.size() >= 2 ? counter_.substr(2) : std::string();
    switch (mode_) {
    case MODE_DEC:
        cfg_text_ = counter_;
        text_ = counter_;
        break;
    case MODE_HEX:
        cfg_text_ = counter_;
        text_ = bare;
        break;
    case MODE_MIXED_DEC:
        cfg_text_ = prefix_ + "+" + counter_;
        text_ = prefix_ + counter_;
        break;
    case MODE_MIXED_HEX:
        cfg_text_ = prefix_ + "+" + counter_;
        text_ = prefix_ + bare;
        break;
    default:
        cfg_text_ = prefix_ + "+";
        text_ = prefix_;
        break;
    }
}

std::string SerialNumber::decimal_add(const std::string& digits, uint64_t step)
{
    std::string out = digits;
    uint64_t carry = step;
    for (size_t i = out.size(); i > 0 && carry != 0; --i) {
        char& c = out[i - 1];
        if (!is_digit(c))
            continue;
        const uint64_t sum = static_cast<uint64_t>(c - '0') + carry;
        c = static_cast<char>('0' + sum % 10);
        carry = sum / 10;
    }
    return out;
}

std::string SerialNumber::hex_add(const std::string& counter, uint64_t step)
{
    if (counter.size() < 2 || counter[0] != '0' || (counter[1] != 'x' && counter[1] != 'X'))
        throw std::invalid_argument("Hex string must start with '0x'");
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string digits = counter.substr(2);
    uint64_t carry = step;
    for (size_t i = digits.size(); i > 0 && carry != 0; --i) {
        char& c = digits[i - 1];
        if (!is_hex(c))
            continue;
        const uint64_t sum = static_cast<uint64_t>(hex_digit_value(c)) + carry;
        c = DIGITS[sum % 16];
        carry = sum / 16;
    }
    return "0x" + digits;
}

BRIDGEMP_LOG_SOURCE(kIncrementSource, "SerialNumber::increment");
int SerialNumber::increment(int32_t step)
{
    return catch_failure(kIncrementSource, [&] {
        if (step < 1)
            throw Failure(-1, "Serial step must be positive");
        const uint64_t s = static_cast<uint64_t>(step);
        switch (mode_) {
        case MODE_DEC:
        case MODE_MIXED_DEC:
            counter_ = decimal_add(counter_, s);
            break;
        case MODE_HEX:
        case MODE_MIXED_HEX:
            counter_ = hex_add(counter_, s);
            break;
        default:
            break;
        }
        rebuild();
        return 0;
    });
}
