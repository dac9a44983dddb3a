// The flash size of a bridge, read from the device one way for every caller: the file
// selector (on a thread of its own), bridgemp-tool update after its search, and the update
// worker before a unit's first step.
//
// The read is the one the production run relies on (read_flash_bytes of the bridge
// library): the unlock read first, since a bridge just back from a restart has not had one,
// then the flash identifier, sized from the flash table in whole KiB. The size goes into
// the record's flash-size role (35) as the record documents it: bytes, or 0xFFFFFFFF for a
// part the table does not know. A read that fails leaves the role as it was, so that the
// next caller asks the device again.
#pragma once

#include <cstdint>

#include "bridge/logger.h"
#include "disklist.h"

namespace Dlist {

// The value of the flash-size role for a flash part the table does not know.
constexpr uint32_t kFlashSizeUnknown = 0xFFFFFFFF;

// The log source of a device that does not open for the read ("Can't open fd."). It is the
// file selector's name: that read was the first of its kind, and the operators' log
// filters and the tests look for it under this name.
BRIDGEMP_LOG_SOURCE(kFlashSizeLogSource, "QDirFilter::filter_files_bin");

// Reads the flash size of the record's device, holding the record (DeviceHold) for the
// read. True when the flash identifier was read: *size (when given) and the role hold the
// size in bytes, or kFlashSizeUnknown. False when the device did not open (logged) or did
// not answer; the role is left as it was.
bool read_flash_size(DEVICE_INF& record, uint32_t* size = nullptr);

// The flash size the record already holds, as a size to check images against: the role's
// bytes, or -1 when the role is absent, zero or kFlashSizeUnknown (then nothing is
// size-checked). No device I/O.
int64_t known_flash_bytes(const DEVICE_INF& record);

}  // namespace Dlist
