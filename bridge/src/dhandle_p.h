// The private part of a device handle: the open system handle and the facts the transport
// and the vendor command layer cache for it. Copied whole when a dHandle is assigned.
#pragma once

#include <cstdint>

#include "bridge/dhandle.h"
#include "platform/platform.h"

class dHandle_p {
public:
    dHandle_p() = default;
    dHandle_p(const dHandle_p&) = default;
    dHandle_p& operator=(const dHandle_p&) = default;
    virtual ~dHandle_p();

    platform::Handle fd = platform::kInvalidHandle;  // 0 or below: not open
    bool srb_type_valid = false;
    uint8_t srb_type = 0;        // adapter request-block type
    bool props_queried = false;  // the adapter properties are known
    uint32_t alignment = 0;      // adapter buffer alignment in bytes
    bool queueing_valid = false;
    uint8_t command_queueing = 0;  // adapter queues commands (USB Attached SCSI)
    bool quirks_valid = false;     // the bridge's quirk byte has been asked for
    uint8_t quirks = 0;
    uint32_t misc_reg_base = 0;  // base of the miscellaneous registers, 0 = unknown
};
