/*
 * Picks the station in three steps: pull both options from the arguments, check them, then pass
 * the resulting BackendOptions to station::open_backend and hold what it returns in opened_.
 */
#include "tool_station.h"

#include <QFile>
#include <QString>

#include "commands.h"

namespace tool {

ToolStation::~ToolStation() = default;

bool ToolStation::open(std::vector<std::string>& args, std::string* error, bool* usage)
{
    *usage = false;
    std::string count_text, scenario;
    bool missing = false;
    const bool quick = take_option(args, "--sim", &count_text, &missing);
    if (missing) {
        *usage = true;
        return false;
    }
    const bool from_file = take_option(args, "--sim-scenario", &scenario, &missing);
    if (missing || (quick && from_file)) {
        *usage = true;
        return false;
    }
    station::BackendOptions options;
    if (quick) {
        uint32_t count = 0;
        // Zero is refused, and the cap of 256 keeps the cast to int below lossless.
        if (!parse_u32(count_text, &count) || count == 0 || count > 256) {
            *error = "--sim takes a number of bridges from 1 to 256, not \"" + count_text + "\"";
            return false;
        }
        options.quick_count = static_cast<int>(count);
    }
    // Command-line bytes are in the system's file name encoding, so decodeName converts them.
    if (from_file)
        options.scenario = QFile::decodeName(scenario.c_str());
    QString problem;
    opened_ = station::open_backend(options, &problem);
    if (!opened_) {
        *error = problem.toStdString();
        // The hint appears only when neither option was given, since then the real backend failed.
        if (!quick && !from_file)
            *error += "; use --sim N or --sim-scenario FILE";
        return false;
    }
    return true;
}

}  // namespace tool
