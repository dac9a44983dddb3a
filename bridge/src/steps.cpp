#include "bridge/steps.h"

#include <exception>

#include "bridge/failure.h"
#include "bridge/flashid.h"
#include "bridge/fwimage.h"
#include "bridge/sptiusb.h"
#include "protocol/protocol.h"

namespace {

// The operator's text of a sub-step's failure (the flash-fit and e-fuse texts carry
// values and are made where they are raised).
const char* stage_text(StepStage stage)
{
    switch (stage) {
    case StepStage::None:
        return "";
    case StepStage::Unlock:
        return "Fw unlock failed.";
    case StepStage::PreservePg:
        return "Preserve old pg part failed.";
    case StepStage::FirmwareWrite:
        return "Fw writes failed.";
    case StepStage::RestorePg:
        return "Restore old pg part failed.";
    case StepStage::ForceDisk:
        return "Force disk failed.";
    case StepStage::BootInfo:
        return "Write change boot info failed.";
    case StepStage::LedWrite:
        return "Led writes failed.";
    case StepStage::PgWrite:
        return "[ERROR]Write pg failed.";
    case StepStage::UuidWrite:
        return "[ERROR]Write Efuse(UUID) Failed.";
    case StepStage::FlashId:
        return "Get flash ID failed.";
    case StepStage::FlashFit:
        return "The image does not fit the flash.";
    case StepStage::CdromWrite:
        return "Burn iso failed.";
    case StepStage::Other:
        break;
    }
    return "Step failed.";
}

// A step's failure: a Failure (text and status) that also names the sub-step.
class StepError : public Failure {
public:
    StepError(StepStage stage, int32_t status, const std::string& text)
        : Failure(status != 0 ? status : -1, text), stage_(stage)
    {}
    StepStage stage() const { return stage_; }

private:
    StepStage stage_;
};

[[noreturn]] void raise(StepStage stage, int32_t status = -1) { throw StepError(stage, status, stage_text(stage)); }

[[noreturn]] void raise(StepStage stage, int32_t status, const std::string& text)
{
    throw StepError(stage, status, text);
}

// Runs a step's body; a failure it raises is caught here once and put into *failure
// (logged by nobody: the caller reports the step under its own name), and its status
// returned.
template <class Body>
int32_t run_step(StepFailure* failure, Body&& body)
{
    StepFailure local;
    StepFailure& out = failure ? *failure : local;
    out = StepFailure();
    try {
        return body();
    } catch (const StepError& e) {
        out.stage = e.stage();
        out.status = e.status();
        out.message = e.what();
    } catch (const std::exception& e) {
        out.stage = StepStage::Other;
        out.status = -1;
        out.message = e.what();
    }
    return out.status;
}

void unlock_or_raise(SptiUpdate& up, dHandle& dev)
{
    const int32_t rc = up.fw_write_unlock(dev);
    if (rc != 0)
        raise(StepStage::Unlock, rc);
}

// Unlock, flash id, the table's size in whole KiB (0: a part the table does not know).
int64_t flash_bytes_or_raise(SptiUpdate& up, dHandle& dev)
{
    unlock_or_raise(up, dev);
    uint32_t id = 0;
    const int32_t rc = up.read_flash_id(dev, &id);
    if (rc != 0)
        raise(StepStage::FlashId, rc);
    return static_cast<int64_t>(flash_size_from_id(id) / 1024) * 1024;
}

}  // namespace

int32_t unlock_flash(dHandle& dev, StepFailure* failure)
{
    return run_step(failure, [&] {
        SptiUpdate up;
        unlock_or_raise(up, dev);
        return 0;
    });
}

BRIDGEMP_LOG_SOURCE(kReadPgPartCheckedSource, "read_pg_part_checked");
int32_t read_pg_part_checked(dHandle& dev, std::vector<uint8_t>* saved)
{
    return catch_failure(FailureLog(kReadPgPartCheckedSource), [&] {
        SptiUpdate up;
        std::vector<uint8_t> reads[3];
        for (int i = 0; i < 3; ++i) {
            reads[i].assign(PG_PAGE_SIZE, 0);
            if (up.read_pg_part(dev, reads[i].data(), PG_PAGE_SIZE) != 0)
                return -1;
            for (int j = 0; j < i; ++j) {
                if (reads[j] == reads[i]) {
                    if (saved)
                        *saved = reads[i];
                    return 0;
                }
            }
        }
        return -1;
    });
}

int32_t write_firmware_keeping_pg(dHandle& dev, const std::string& image, const ProgressCallback& progress,
                                  StepFailure* failure)
{
    return run_step(failure, [&] {
        SptiUpdate up;
        unlock_or_raise(up, dev);
        std::vector<uint8_t> saved;
        if (read_pg_part_checked(dev, &saved) != 0)
            raise(StepStage::PreservePg);
        const int32_t written = up.write_bin(dev, image, progress, ImageForm::Firmware);
        // The saved parameter half goes back whatever the image write did: a write that
        // failed part-way may have overwritten it.
        const int32_t restored = up.write_pg(dev, saved.data(), PG_PAGE_SIZE);
        if (written != 0)
            raise(StepStage::FirmwareWrite, written);
        if (restored != 0)
            raise(StepStage::RestorePg, restored);
        return 0;
    });
}

int32_t change_boot(dHandle& dev, const BootChange& change, StepFailure* failure)
{
    return run_step(failure, [&] {
        SptiUpdate up;
        unlock_or_raise(up, dev);
        int32_t rc = up.set_force_disk(dev, 1);
        if (rc != 0)
            raise(StepStage::ForceDisk, rc);
        if (change.rewrite_boot_info || change.target == BOOT_ROM) {
            if ((rc = up.change_boot_to(dev, change.target, change.image)) != 0)
                raise(StepStage::BootInfo, rc);
        }
        if (change.restart) {
            if (change.before_restart)
                change.before_restart();
            up.fw_restart(dev, change.force_usb2 & 0x01, 0);
        }
        return 0;
    });
}

int32_t write_led_image(dHandle& dev, const std::string& image, const ProgressCallback& progress, StepFailure* failure)
{
    return run_step(failure, [&] {
        SptiUpdate up;
        unlock_or_raise(up, dev);
        const int32_t rc = up.write_bin(dev, image, progress, ImageForm::Led);
        if (rc != 0)
            raise(StepStage::LedWrite, rc);
        return 0;
    });
}

int32_t write_param_page(dHandle& dev, const uint8_t* page, uint32_t length, bool write_uuid, StepFailure* failure)
{
    return run_step(failure, [&] {
        SptiUpdate up;
        up.fw_write_unlock(dev);  // a failure shows in the page write
        int32_t rc = up.write_pg(dev, page, length);
        if (rc != 0)
            raise(StepStage::PgWrite, rc);
        if (write_uuid && (rc = SptiUsb().efuse_write_user_uuid(dev)) != 0)
            raise(StepStage::UuidWrite, rc, format_text("[ERROR]Write Efuse(UUID) Failed. %d", rc));
        return 0;
    });
}

bool image_fits_flash(uint32_t flash_addr, int64_t image_bytes, int64_t flash_bytes)
{
    return image_bytes >= 0 && static_cast<int64_t>(flash_addr & FLASH_OFFSET_MASK) + image_bytes <= flash_bytes;
}

int32_t read_flash_bytes(dHandle& dev, int64_t* flash_bytes, StepFailure* failure)
{
    return run_step(failure, [&] {
        SptiUpdate up;
        *flash_bytes = flash_bytes_or_raise(up, dev);
        return 0;
    });
}

int32_t write_cdrom_image(dHandle& dev, const std::string& image, uint32_t flash_addr, const ProgressCallback& progress,
                          const std::string& device_name, StepFailure* failure)
{
    return run_step(failure, [&] {
        SptiUpdate up;
        const int64_t flash_bytes = flash_bytes_or_raise(up, dev);
        const int64_t bytes = SptiUpdate::get_file_size(image);
        if (bytes > 0 && !image_fits_flash(flash_addr, bytes, flash_bytes))
            raise(StepStage::FlashFit, -1,
                  format_text("%s flash size: %lld kBytes.", device_name.c_str(),
                              static_cast<long long>(flash_bytes / 1024)));
        const int32_t rc = up.write_bin(dev, image, flash_addr, progress);
        if (rc != 0)
            raise(StepStage::CdromWrite, rc);
        return 0;
    });
}
