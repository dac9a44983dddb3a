#include "platform/native.h"

#include "linux_backend.h"

namespace platform {

std::unique_ptr<Backend> make_native_backend() { return std::make_unique<LinuxBackend>(); }

}  // namespace platform
