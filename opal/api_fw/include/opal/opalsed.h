// Opal shadow-MBR operations of the drive behind a bridge.
//
// The bridge firmware speaks TCG Opal to the drive; the tool drives it with vendor
// requests. OpalSed is short-lived: a worker creates one for one device and one step,
// with the device's handle open. Every operation forwards to OpalSed_p, returns 0 or a
// status (a TCG method status, a transport result, or -1 for the operation's own
// refusals) and logs its own failures.
//
// Writing an image: mbr_write_init(size); from offset 0 while bytes remain,
// mbr_write_prepare, fill the payload, mbr_write_chunk; then mbr_write_done.
// mbr_write_image does all of it from a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bridge/dhandle.h"

class OpalSed_p;

// The step of an image write that failed.
enum class MbrWriteStep : uint8_t {
    None,   // nothing failed
    Size,   // the image could not be sized, or its size is not supported
    Init,   // mbr_write_init
    Open,   // the image did not open
    Read,   // the image could not be read (a short read included)
    Chunk,  // mbr_write_chunk
    Done,   // mbr_write_done
};

// Receives the payload length of each chunk once the drive has taken it.
using MbrProgress = std::function<void(uint32_t)>;

class OpalSed {
public:
    OpalSed();
    virtual ~OpalSed();
    OpalSed(const OpalSed&) = delete;
    OpalSed& operator=(const OpalSed&) = delete;

    // Whether the drive supports Opal with a shadow MBR neither enabled nor done, and
    // whether it takes its MSID as the owner's credential.
    int32_t mbr_isEnabled(dHandle& dev, bool* enabled, bool* msid_ok);
    // Whether the drive supports Opal and shows a shadow MBR (enabled or done): then the
    // host sees that image instead of the disk. The query of mbr_isEnabled, with its
    // result; in_use is false unless it succeeded. msid_refused, when asked for: the drive
    // answered its MSID check with "not authorized" or "authority locked out" (a check
    // that failed on its way tells nothing).
    int32_t mbr_in_use(dHandle& dev, bool* in_use, bool* msid_refused = nullptr);
    // Returns the drive to its factory state using the MSID. A drive that refuses its
    // MSID (as mbr_in_use tells it) is not sent it again: the call fails without a revert.
    int32_t mbr_clean_with_msid(dHandle& dev);
    // Starts a shadow-MBR write of image_size bytes (1 .. OPAL_MBR_IMAGE_MAX).
    int32_t mbr_write_init(dHandle& dev, uint64_t image_size);
    // The payload area and length of the chunk at offset; no device access.
    int32_t mbr_write_prepare(uint32_t offset, uint8_t** payload, uint32_t* length);
    // Sends the prepared chunk.
    int32_t mbr_write_chunk(dHandle& dev);
    // Ends the write (MBR done with the MSID).
    int32_t mbr_write_done(dHandle& dev);
    // The whole write of an image file; failed names the step that failed.
    int32_t mbr_write_image(dHandle& dev, const std::string& path, const MbrProgress& progress,
                            MbrWriteStep* failed = nullptr);

    OpalSed_p* d_func() { return d; }

private:
    OpalSed_p* d;
};

// True when the drive behind the bridge supports Opal and shows a shadow MBR, enabled or
// done: the host then sees that image instead of the disk, and a new image could not be
// set up over it. A drive in its factory state, one without Opal, or one whose query
// fails (logged by mbr_isEnabled) is not in use.
bool shadow_mbr_in_use(dHandle& dev);
