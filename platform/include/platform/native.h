// The real backend of the running system, for the front ends that choose their backend
// at start-up (the window, bridgemp-tool). Declared here, defined by the backend library
// of the system (platform_native), so no front end names a system's own headers.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace platform {

std::unique_ptr<Backend> make_native_backend();

// The system's program runner, as the native backend's run_program runs programs; the
// simulated stations hand it to their bus.
uint32_t run_native_program(const ProgramRequest& request, ProgramResult* result);

}  // namespace platform
