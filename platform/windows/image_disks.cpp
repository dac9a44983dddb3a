// Image disks on Windows: none yet (a station's simulated disks are formatted by
// simulation there).
#include "platform/image_disks.h"

namespace platform {

std::unique_ptr<ImageDisks> make_native_image_disks() { return nullptr; }

}  // namespace platform
