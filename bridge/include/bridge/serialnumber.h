// The serial number record of the parameter page.
//
// A cfg file keeps the USB serial number as a template: a fixed prefix, a "+" and a
// counter that advances for every device of a production run. The record parses such a
// template, expands it into the text written to the device (at most 31 characters) and
// advances its counter.
//
//   mode 0 "Dec (Default)"  0001       counter 0001            text 0001
//   mode 1 "Hex"            0x00FF     counter 0x00FF          text 00FF
//   mode 2 "Mixed Dec"      ABC+0099   prefix ABC, counter 0099  text ABC0099
//   mode 3 "Mixed Hex"      ABC+0x0F   prefix ABC, counter 0x0F  text ABC0F
//   mode 4 "Pure String"    ABC+       prefix ABC              text ABC
#pragma once

#include <cstdint>
#include <string>

class SerialNumber {
public:
    enum Mode : int { MODE_DEC = 0, MODE_HEX = 1, MODE_MIXED_DEC = 2, MODE_MIXED_HEX = 3, MODE_STRING = 4 };
    // Longest serial number text the device receives.
    static constexpr size_t MAX_LENGTH = 31;

    SerialNumber() = default;

    // Sets every field from a template (a cfg file's SERIAL value), shortening a text of
    // more than 31 characters: first from the end of the prefix, then from the end of the
    // counter.
    void parse(const std::string& cfg_template);
    // Takes an operator's serial number text: keeps the mode and the prefix length, splits
    // the text into prefix and counter accordingly and rebuilds the template.
    void set_text(const std::string& text);
    // Advances the counter by step (a positive number) with carry; the counter keeps its
    // width and wraps around. 0 on success, -1 for a step below 1 or a hex counter without
    // its "0x" (logged).
    int increment(int32_t step);

    int mode() const { return mode_; }
    int length() const { return static_cast<int>(text_.size()); }
    const std::string& text() const { return text_; }
    const std::string& cfg_text() const { return cfg_text_; }
    const std::string& counter() const { return counter_; }
    const std::string& prefix() const { return prefix_; }

    // The name the PG panel shows for a mode ("Dec (Default)", ...); empty when unknown.
    static const char* mode_name(int mode);

    // Adds step to a string of decimal digits in place, keeping its width (a carry out of
    // the first digit is dropped). Characters other than digits are left alone and passed
    // over by the carry.
    static std::string decimal_add(const std::string& digits, uint64_t step);
    // The same for "0x" followed by hex digits; changed digits are written in upper case.
    // Throws std::invalid_argument("Hex string must start with '0x'") without the "0x".
    static std::string hex_add(const std::string& counter, uint64_t step);

private:
    void rebuild();

    int mode_ = MODE_STRING;
    std::string text_;
    std::string cfg_text_;
    std::string counter_;
    std::string prefix_;
};
