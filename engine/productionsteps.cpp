/*
 * Looks production steps up in the kProductionSteps table by bit value or name, and converts
 * between step lists and text.
 */
#include "productionsteps.h"

const ProductionStep* production_step(quint32 step)
{
    for (const ProductionStep& s : kProductionSteps)
        if (s.bits == step)
            return &s;
    return nullptr;
}

const ProductionStep* production_step_named(const std::string& name)
{
    for (const ProductionStep& s : kProductionSteps)
        if (name == s.name)
            return &s;
    return nullptr;
}

// Repeated names merge, since bits are ORed together. An empty piece, as after the comma in "fw,",
// is looked up like a name and not skipped. *bits is written only when all names are known.
bool parse_step_list(const std::string& list, quint32* bits, std::string* unknown)
{
    quint32 selected = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = list.find(',', start);
        const std::string name = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const ProductionStep* step = production_step_named(name);
        if (!step) {
            *unknown = name;
            return false;
        }
        selected |= step->bits;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    *bits = selected;
    return true;
}

std::string production_step_names()
{
    constexpr size_t count = sizeof(kProductionSteps) / sizeof(kProductionSteps[0]);
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // The last name is joined with "and": three steps a, b, c give "a, b and c".
        if (i > 0)
            text += i + 1 == count ? " and " : ", ";
        text += kProductionSteps[i].name;
    }
    return text;
}
