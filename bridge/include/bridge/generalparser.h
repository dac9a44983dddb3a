// The ".cfg" file language of the parameter page.
//
// A cfg file holds one entry per line, "NAME = VALUE", where the kind of the value is
// recognised from its spelling (quoted text, hex byte list, 0x number, decimal number,
// yes/no word). Lines that are empty or start with ';' are comments; they travel with the
// entry below them. GeneralParser reads a file into an ordered list of nodes (the
// "book"), lets derived classes query and change node values by name, and writes the list
// back, keeping comments and entry order.
//
// The parser reports its own failures through the report sink (bridge/report.h, standard
// output unless the caller chose otherwise), not through the logger; its callers turn the
// results into their own logged messages.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

enum ParserNodeType : int32_t {
    NODE_NONE = 0,    // not a value; never stored
    NODE_BYTES = 1,   // "12 34 ab"
    NODE_HEX = 2,     // "0x1f"
    NODE_DEC = 3,     // "12", "-3"
    NODE_STRING = 4,  // "\"text\""
    NODE_BOOL = 5,    // yes / no / y / n / on / off / true / false (and any word with y or n)
};

struct ParserNode {
    std::string name;                   // text left of the first '=', spaces trimmed
    int32_t type = NODE_NONE;           // ParserNodeType
    std::vector<uint8_t> bytes;         // NODE_BYTES
    int64_t number = 0;                 // NODE_HEX, NODE_DEC; NODE_BOOL: 1 or 0
    std::string text;                   // NODE_STRING (without quotes); NODE_BOOL: lower-case word
    std::vector<std::string> comments;  // comment and blank lines directly above the entry
};

class GeneralParser {
public:
    GeneralParser() = default;
    GeneralParser(const GeneralParser&) = default;
    GeneralParser& operator=(const GeneralParser&) = default;
    virtual ~GeneralParser() = default;

    // Replaces the book with the entries of the file (a UTF-8 path). False when the file
    // cannot be opened or a read error occurs; entries parsed before the error stay.
    bool Read_CfgFile(const std::string& path);
    // The same on any input stream (contents of a cfg file).
    bool Read_CfgStream(std::istream& in);
    // The whole contents of the file, for a reader that parses them later (with
    // Read_CfgStream); the book is left empty. Fails as Read_CfgFile does, with the same
    // reports, but keeps nothing of a file it could not read whole.
    bool Read_CfgFileText(const std::string& path, std::string* text);

    // Writes the book to the file, replacing it as a whole: the new contents go to a
    // temporary file in the same folder, which then takes the old file's place, so a
    // reader never meets a half-written file and a failed write leaves the old file. An
    // existing file that cannot be opened for writing is refused, not replaced.
    // 0 on success, -1 on failure.
    int Write_CfgFile(const std::string& path);
    // The written form of the book (lines end in CR LF).
    std::string Write_CfgText() const;

    // Look-ups by exact name; the first node of that name counts. False when absent.
    bool Get_ParserNumber(const std::string& name, int64_t* number) const;
    bool Get_ParserString(const std::string& name, std::string* text) const;           // NODE_STRING only
    bool Get_ParserBytes(const std::string& name, std::vector<uint8_t>* bytes) const;  // NODE_BYTES only
    // A copy of the node's value part (name, type, bytes, number, text; no comments).
    bool Get_ParserNode(const std::string& name, ParserNode* value) const;

    // Changes by name, first node of that name.
    // NODE_STRING nodes and a non-empty text only.
    bool Set_ParserString(const std::string& name, const std::string& text);
    // NODE_HEX, NODE_DEC and NODE_BOOL nodes only (a boolean takes non-zero as true).
    bool Set_ParserNumber(const std::string& name, int64_t number);

    const std::vector<ParserNode>& book() const { return book_; }

    // The kind of a value text and the node value it gives (type NODE_NONE: no value).
    static ParserNode classify_value(const std::string& value);

private:
    const ParserNode* find(const std::string& name) const;
    ParserNode* find(const std::string& name);

    std::vector<ParserNode> book_;
};
