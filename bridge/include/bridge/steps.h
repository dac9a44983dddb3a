// The production steps that keep a board safe, as sequences of the bridge's own
// operations on one device whose handle the caller has opened.
//
// Each step that writes flash starts with the unlock read itself (a bridge fresh from a
// restart, or a blank board in its ROM loader, takes no flash write before it), so a
// caller cannot forget it. A step returns 0, or the status of the sub-step that failed
// and fills *failure with that sub-step and its operator-facing text. Steps log nothing
// of their own: the operations they call log their details, and the caller reports the
// step's failure under its own name. No exception leaves a step.
//
// Waiting for a restarted bridge is the caller's business: change_boot restarts and
// returns, after calling the caller's before_restart hook just before the restart
// command, so that a wait armed there cannot miss a bridge that comes back at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/dhandle.h"
#include "bridge/sptiupdate.h"

// The sub-step of a production step that failed.
enum class StepStage : uint8_t {
    None,
    Unlock,         // the unlock read before a flash write
    PreservePg,     // saving the parameter half of the conf page
    FirmwareWrite,  // the firmware image
    RestorePg,      // putting the saved parameter half back
    ForceDisk,      // the force-disk option bit before a boot change
    BootInfo,       // the conf page's boot header, or the ROM loader's start flag
    LedWrite,       // the LED image
    PgWrite,        // the parameter page
    UuidWrite,      // the user unique id into the e-fuse
    FlashId,        // the flash part identifier
    FlashFit,       // the image does not fit the flash from its address on
    CdromWrite,     // the CD-ROM image
    Other,          // anything else that went wrong (out of memory, a hook that threw)
};

// What failed in a step: the sub-step, the status it returned (never 0; -1 for the
// step's own refusals) and its operator-facing text.
struct StepFailure {
    StepStage stage = StepStage::None;
    int32_t status = 0;
    std::string message;
};

// Unlocks flash writes (the unlock read). Failure: Unlock.
int32_t unlock_flash(dHandle& dev, StepFailure* failure = nullptr);

// Reads the parameter half of the conf page (PG_PAGE_SIZE bytes) until two reads agree,
// at most three times, so that a read garbled on its way is never what gets written
// back. 0 with *saved filled, or -1 when no two reads agreed or a read failed.
int32_t read_pg_part_checked(dHandle& dev, std::vector<uint8_t>* saved);

// Writes a firmware image (normal or golden; path in UTF-8) and keeps the parameter page:
// unlock, save the parameter half (read_pg_part_checked), write the image's regions,
// then put the saved half back whatever the image write did, since a write that failed
// part-way may already have overwritten it. progress receives each verified chunk's
// byte count. Failures: Unlock, PreservePg (nothing written), FirmwareWrite (the image
// write failed; the restore was still attempted), RestorePg.
int32_t write_firmware_keeping_pg(dHandle& dev, const std::string& image, const ProgressCallback& progress,
                                  StepFailure* failure = nullptr);

// How to move a bridge to another boot mode.
struct BootChange {
    uint32_t target = 0;  // 1 ROM loader, 2 normal, 3 golden
    std::string image;    // the image whose header selects target 2 or 3 (UTF-8)
    // Rewrite the conf page's boot header for target 2 or 3. The ROM loader is asked for
    // by a start flag that leaves the conf page as it is, so for target 1 it is always
    // set: without it the bridge would come back in the mode it left.
    bool rewrite_boot_info = false;
    bool restart = false;    // restart the bridge at the end
    uint8_t force_usb2 = 0;  // the force-USB2 option for the restart (bit 0)
    // Called just before the restart command is sent (only when restarting).
    std::function<void()> before_restart;
};

// The boot-change recipe: unlock, set the force-disk option, rewrite the boot
// information (when asked, and always for the ROM loader), and restart. The restart's
// own status is not looked at: a restart that did not happen shows as a bridge that
// does not come back, which the caller waits for. After a restart the handle is closed.
// Failures: Unlock, ForceDisk, BootInfo (nothing restarted).
int32_t change_boot(dHandle& dev, const BootChange& change, StepFailure* failure = nullptr);

// Writes an LED image (the LED form of write_bin) after the unlock. Failures: Unlock,
// LedWrite.
int32_t write_led_image(dHandle& dev, const std::string& image, const ProgressCallback& progress,
                        StepFailure* failure = nullptr);

// Writes a parameter page (length at most PG_PAGE_SIZE) into the conf page's second half,
// and the user unique id into the e-fuse when asked. The unlock comes first; its failure
// is not one of the step's own, since the page write that follows shows it. Failures:
// PgWrite, UuidWrite, each with the status of its operation.
int32_t write_param_page(dHandle& dev, const uint8_t* page, uint32_t length, bool write_uuid,
                         StepFailure* failure = nullptr);

// True when an image of image_bytes bytes written from flash_addr (the window bits above
// the flash offset are dropped) ends inside a flash of flash_bytes bytes. An image that
// did not fit would wrap over the firmware at the start of the flash.
bool image_fits_flash(uint32_t flash_addr, int64_t image_bytes, int64_t flash_bytes);

// The size of the bridge's flash part, read the one way every caller reads it: the unlock
// read (a bridge fresh from a restart has not had one yet), the flash identifier, and the
// part's size from the flash table in whole KiB, so that a fit check and its "<n> kBytes"
// text agree. *flash_bytes is 0 for a part the table does not know. Failures: Unlock,
// FlashId (*flash_bytes untouched).
int32_t read_flash_bytes(dHandle& dev, int64_t* flash_bytes, StepFailure* failure = nullptr);

// Writes a CD-ROM image (the raw form of write_bin, forward from flash_addr): the flash
// size as read_flash_bytes reads it (unlock, flash id, flash table), refuse an image that does
// not fit from its address on, write. device_name names the device in the flash-size
// text ("<device_name> flash size: <n> kBytes."). An image that cannot be sized is left
// to the write, which fails on it. Failures: Unlock, FlashId, FlashFit (nothing
// written), CdromWrite.
int32_t write_cdrom_image(dHandle& dev, const std::string& image, uint32_t flash_addr, const ProgressCallback& progress,
                          const std::string& device_name, StepFailure* failure = nullptr);
