#include "opal/opalsed.h"

#include "opalsed_p.h"

OpalSed::OpalSed() : d(new OpalSed_p) {}

OpalSed::~OpalSed() { delete d; }

int32_t OpalSed::mbr_isEnabled(dHandle& dev, bool* enabled, bool* msid_ok)
{
    return d->mbr_isEnabled(dev, enabled, msid_ok);
}

int32_t OpalSed::mbr_in_use(dHandle& dev, bool* in_use, bool* msid_refused)
{
    return d->mbr_in_use(dev, in_use, msid_refused);
}

int32_t OpalSed::mbr_clean_with_msid(dHandle& dev) { return d->mbr_clean_with_msid(dev); }

int32_t OpalSed::mbr_write_init(dHandle& dev, uint64_t image_size) { return d->mbr_write_init(dev, image_size); }

int32_t OpalSed::mbr_write_prepare(uint32_t offset, uint8_t** payload, uint32_t* length)
{
    return d->mbr_write_prepare(offset, payload, length);
}

int32_t OpalSed::mbr_write_chunk(dHandle& dev) { return d->mbr_write_chunk(dev); }

int32_t OpalSed::mbr_write_done(dHandle& dev) { return d->mbr_write_done(dev); }

int32_t OpalSed::mbr_write_image(dHandle& dev, const std::string& path, const MbrProgress& progress,
                                 MbrWriteStep* failed)
{
    return d->mbr_write_image(dev, path, progress, failed);
}

bool shadow_mbr_in_use(dHandle& dev)
{
    bool in_use = false;
    return OpalSed_p().mbr_in_use(dev, &in_use) == 0 && in_use;
}
