// The rows of the chip model table: the record behind every IC, and the table itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/icmodel.h"

// One row of the chip model table.
struct IC_p {
    ChipFamily family;
    uint16_t id = 0;    // model id; 0 = unknown chip
    std::string model;  // model name shown to the operator
    // Host interface text shown to the operator. (Windows headers define "interface" as a
    // macro, hence the trailing underscore.)
    std::string interface_;
    ChipKeys keys;  // the identifier values that select this row
};

// The chip model table in lookup order (63 rows), built once before first use.
const IC_p* chip_table(size_t* count);
