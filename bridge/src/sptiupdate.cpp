#include "bridge/sptiupdate.h"

#include <fstream>

#include "bridge/spti.h"
#include "sptiupdate_p.h"

namespace {

// Boot mode numbers of callers to those of the command layer and back: 0 to 3 are the
// same on both sides, anything else means none.
uint32_t boot_mode_number(uint32_t mode)
{
    static const uint32_t table[] = {0, BOOT_ROM, BOOT_NORMAL, BOOT_GOLDEN};
    return mode < sizeof table / sizeof table[0] ? table[mode] : 0;
}

}  // namespace

SptiUpdate::SptiUpdate() : d_ptr(new SptiUpdate_p) {}

SptiUpdate::~SptiUpdate() { delete d_ptr; }

int32_t SptiUpdate::write_bin(dHandle& dev, const std::string& path, uint32_t flash_addr,
                              const ProgressCallback& progress)
{
    return d_ptr->write_bin(dev, path, flash_addr, progress);
}

int32_t SptiUpdate::write_bin(dHandle& dev, const std::string& path, const ProgressCallback& progress, ImageForm form)
{
    return d_ptr->write_bin(dev, path, progress, form);
}

int32_t SptiUpdate::write_pg(dHandle& dev, const uint8_t* pg, uint32_t len) { return d_ptr->write_pg(dev, pg, len); }

int32_t SptiUpdate::read_pg_part(dHandle& dev, uint8_t* dst, uint32_t len)
{
    return d_ptr->read_pg_part(dev, dst, len);
}

int32_t SptiUpdate::read_conf_page(dHandle& dev, uint8_t* dst, uint32_t len)
{
    return d_ptr->read_conf_page(dev, dst, len);
}

int32_t SptiUpdate::get_fw_max_bufSize(dHandle& dev, uint32_t* size) { return d_ptr->get_fw_max_bufSize(dev, size); }

int32_t SptiUpdate::read_flash_id(dHandle& dev, uint32_t* id) { return d_ptr->read_flash_id(dev, id); }

// The identifier is read before convert is tested, so the device gets the command even when
// convert is empty. A failed read and an empty convert both give -1; otherwise the result is
// whatever convert returns.
int32_t SptiUpdate::get_flash_size_by_id(dHandle& dev, const std::function<int32_t(uint32_t)>& convert)
{
    uint32_t id = 0;
    if (d_ptr->read_flash_id(dev, &id) != 0 || !convert)
        return -1;
    return convert(id);
}

int32_t SptiUpdate::hwdma_set_enable(dHandle& dev, uint8_t enable) { return d_ptr->hwdma_set_enable(dev, enable); }

// The size is the stream position after seeking to the end, so 0 means an empty file and -1 a file
// that can't be opened or measured.
int64_t SptiUpdate::get_file_size(const std::string& path)
{
    std::ifstream file(path_from_utf8(path), std::ios::in | std::ios::binary);
    if (!file.is_open() || !file.seekg(0, std::ios::end))
        return -1;
    return static_cast<int64_t>(file.tellg());
}

bool SptiUpdate::is_cdrom(dHandle& dev)
{
    uint8_t inquiry[INQUIRY_LENGTH] = {};
    return InquiryProperty(dev, inquiry, INQUIRY_TIMEOUT_S) == 0 &&
           (inquiry[0] & INQUIRY_TYPE_MASK) == PERIPHERAL_CDROM;
}

int32_t SptiUpdate::get_header_from_bin(const std::string& path, fwsig& header, const BinCheck& check)
{
    // The leading :: is required here and in the wrappers below. Without it the name would resolve
    // to the member itself, and the call would recurse instead of reaching the free function.
    return ::get_header_from_bin(path, header, check);
}

int32_t SptiUpdate::get_header_from_bin(const std::string& path, fwsig_prefix& header, const BinCheck& check)
{
    return ::get_header_from_bin(path, header, check);
}

int32_t SptiUpdate::get_header_from_bin(const std::string& path, ledheader64& header, const BinCheck& check)
{
    return ::get_header_from_bin(path, header, check);
}

int32_t SptiUpdate::get_header_from_bin(const std::string& path, fwsig_ident& header, const BinCheck& check)
{
    return ::get_header_from_bin(path, header, check);
}

int32_t SptiUpdate::get_fw_ver_from_bin(const std::string& path, fw_version& version)
{
    return ::get_fw_ver_from_bin(path, version);
}

int32_t SptiUpdate::fw_checkCRC32(const std::string& path) { return ::fw_checkCRC32(path); }

int32_t SptiUpdate::get_bin_version_str(const std::string& path, std::string& text)
{
    return ::get_bin_version_str(path, text);
}

uint32_t SptiUpdate::get_bin_flash_size(const std::string& path) { return ::get_bin_flash_size(path); }

bool SptiUpdate::is_led_bin(const std::string& path) { return ::is_led_bin(path); }

BootMode SptiUpdate::get_bin_boot(const fwsig& header) { return ::get_bin_boot(header); }

bool SptiUpdate::check_bin_for_chip(const std::string& path, const IC& chip, bool golden)
{
    return ::check_bin_for_chip(path, chip, golden);
}

int32_t SptiUpdate::get_bootmode(dHandle& dev, uint32_t* mode)
{
    uint32_t internal = 0;
    const int32_t r = d_ptr->get_bootmode(dev, &internal);
    // The mode is stored even when the query fails, so the status has to be checked before the
    // number is used. An internal value of 4 or more arrives here as 0.
    if (mode)
        *mode = boot_mode_number(internal);
    return r;
}

int32_t SptiUpdate::fw_write_unlock(dHandle& dev) { return d_ptr->fw_write_unlock(dev); }

int32_t SptiUpdate::change_boot_to(dHandle& dev, uint32_t target, const std::string& path)
{
    // A target above 3 is mapped to 0, and the private method handles 0 like BOOT_ROM: it asks for
    // the ROM loader and does not look at path.
    return d_ptr->change_boot_to(dev, boot_mode_number(target), path);
}

int32_t SptiUpdate::write_fwsig(dHandle& dev, const uint8_t* fwsig, uint32_t len)
{
    return d_ptr->write_fwsig(dev, fwsig, len);
}

int32_t SptiUpdate::fw_restart(dHandle& dev, uint8_t force_usb2, uint8_t kind)
{
    return d_ptr->fw_restart(dev, force_usb2, kind);
}

int32_t SptiUpdate::read_risc_dummy14(dHandle& dev, uint8_t* force_usb2)
{
    return d_ptr->read_risc_dummy14(dev, force_usb2);
}

int32_t SptiUpdate::write_risc_dummy14(dHandle& dev, uint8_t selector, uint8_t value)
{
    return d_ptr->write_risc_dummy14(dev, selector, value);
}

int32_t SptiUpdate::set_force_disk(dHandle& dev, uint8_t enable) { return d_ptr->write_risc_dummy14(dev, 6, enable); }
