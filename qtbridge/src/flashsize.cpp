#include "flashsize.h"

#include "bridge/logger.h"
#include "bridge/steps.h"

namespace Dlist {

bool read_flash_size(DEVICE_INF& record, uint32_t* size)
{
    DeviceHold hold(record);
    if (!hold.ok()) {
        LOG_AT(LOG_CRITICAL, kFlashSizeLogSource, "Can't open fd.");
        return false;
    }
    int64_t bytes = 0;
    // The operations log their own failures; the step says nothing more.
    if (read_flash_bytes(record, &bytes) != 0)
        return false;
    const uint32_t value = bytes > 0 && bytes < kFlashSizeUnknown ? static_cast<uint32_t>(bytes) : kFlashSizeUnknown;
    record.setUserData(ROLE_FLASH_SIZE, value);
    if (size)
        *size = value;
    return true;
}

int64_t known_flash_bytes(const DEVICE_INF& record)
{
    uint32_t size = 0;
    if (!record.userData(ROLE_FLASH_SIZE, &size) || size == 0 || size == kFlashSizeUnknown)
        return -1;
    return size;
}

}  // namespace Dlist
