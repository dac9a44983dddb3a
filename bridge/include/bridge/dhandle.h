// The handle of one device: the open system handle and what the transport and the vendor
// command layer learn about the device (adapter properties, command quirk, register
// block base). dHandle is the public class; it owns its dHandle_p.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

class dHandle_p {
public:
    dHandle_p() = default;
    dHandle_p(const dHandle_p&) = default;
    dHandle_p& operator=(const dHandle_p&) = default;
    virtual ~dHandle_p();

    platform::Handle fd = platform::kInvalidHandle;  // 0 or below: not open
    bool srb_type_valid = false;
    uint8_t srb_type = 0;             // adapter request-block type
    bool props_queried = false;       // the adapter properties are known
    uint32_t alignment = 0;           // adapter buffer alignment in bytes
    bool queueing_valid = false;
    uint8_t command_queueing = 0;     // adapter queues commands (USB Attached SCSI)
    bool quirks_valid = false;        // the bridge's quirk byte has been asked for
    uint8_t quirks = 0;
    uint32_t misc_reg_base = 0;       // base of the miscellaneous registers, 0 = unknown
};

class dHandle {
public:
    dHandle();
    // A copy carries the same raw handle value and every cached property; nothing is opened.
    dHandle(const dHandle& other);
    dHandle& operator=(const dHandle& other);
    // Does not close the handle.
    virtual ~dHandle();

    // Opens a drive path for reading and writing. Returns 0 or the system error code.
    int32_t open(const std::string& path);
    // Closes a valid handle: 0; -1 when the handle was not valid or closing failed.
    int32_t close();
    bool is_invalid() const;

    dHandle_p* d_func() { return d_ptr; }
    const dHandle_p* d_func() const { return d_ptr; }

private:
    dHandle_p* d_ptr;
};
