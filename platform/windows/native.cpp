#include "platform/native.h"

#include "windows_backend.h"

namespace platform {

std::unique_ptr<Backend> make_native_backend() { return std::make_unique<WindowsBackend>(); }

}  // namespace platform
