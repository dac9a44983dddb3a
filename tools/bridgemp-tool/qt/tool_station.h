// The station a Qt command of bridgemp-tool works on: the real devices of this machine by
// default, the quick simulated station with --sim N, or a scenario with --sim-scenario
// FILE. Shared by the commands that search and drive bridges (list, update).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "simstation.h"

namespace tool {

class ToolStation {
public:
    ~ToolStation();
    // Takes "--sim N" and "--sim-scenario FILE" out of args and makes their station the
    // platform backend, or the real backend of this system. False with *error for a bad
    // number, a scenario that cannot be used, both options at once, or no backend here;
    // *usage is set when the options themselves are malformed.
    bool open(std::vector<std::string>& args, std::string* error, bool* usage);
    station::SimStation* simulated() { return opened_ ? opened_->simulated() : nullptr; }

private:
    std::unique_ptr<station::OpenBackend> opened_;
};

}  // namespace tool
