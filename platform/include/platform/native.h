// The real backend of the running system, for the front ends that choose their backend
// at start-up (the window, bridgemp-tool). Declared here, defined by the backend library
// of the system (platform_native), so no front end names a system's own headers.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace platform {

std::unique_ptr<Backend> make_native_backend();

}  // namespace platform
