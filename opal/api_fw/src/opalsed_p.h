// Private implementation of the Opal shadow-MBR operations.
//
// OpalSed_p shares the vendor command layer (SptiUsb_p). Each Opal request goes straight
// to the transport as a security-protocol receive or send with the function code as its
// qualifier (see protocol/protocol.h). The object keeps the drive information of its
// last query and the MBR transfer block of one image write; it serves one device on one
// thread.
//
// The MSID is a credential: it is sent to the drive and kept in memory (wiped when the
// object goes), and never written to a log, an output stream or an error text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "opal/opalsed.h"
#include "protocol/protocol.h"
#include "sptiusb_p.h"

// What the drive told the last query: zeroed before each one.
struct OpalDriveInfo {
    uint8_t discovery[OPAL_DISCOVERY0_SIZE];
    uint8_t identify[OPAL_IDENTIFY_SIZE];
    uint8_t msid_length;
    uint8_t msid[OPAL_CREDENTIAL_MAX];
};

class OpalSed_p : public virtual SptiUsb_p {
public:
    OpalSed_p();
    ~OpalSed_p() override;

    // enabled: the drive supports Opal and its shadow MBR is neither enabled nor done
    // (discovery flags); msid_ok: the drive accepts its MSID as the owner's credential.
    int32_t mbr_isEnabled(dHandle& dev, bool* enabled, bool* msid_ok);
    // in_use: the drive supports Opal and its shadow MBR is enabled or done (the query of
    // mbr_isEnabled, whose result it returns). msid_refused, when asked for: the drive
    // answered the MSID check with "not authorized" or "authority locked out", so the MSID
    // is known to be wrong (a check that failed on its way tells nothing).
    int32_t mbr_in_use(dHandle& dev, bool* in_use, bool* msid_refused = nullptr);
    // Takes the drive back to its factory state with the MSID (reverts the locking SP,
    // then the TPer). A drive that refused the MSID in its check gets no revert: each
    // wrong credential counts toward its lockout.
    // Whether the last MSID check was refused by the drive (see mbr_in_use).
    bool msid_refused() const;
    int32_t mbr_clean_with_msid(dHandle& dev);
    // Starts an image write of image_size bytes: takes ownership with the MSID, activates
    // the locking SP, sets up the locking range, enables the shadow MBR, reads the
    // properties and the transfer size. image_size must be 1 .. OPAL_MBR_IMAGE_MAX.
    int32_t mbr_write_init(dHandle& dev, uint64_t image_size);
    // Frames the chunk at offset (no device access): payload is where its bytes go,
    // length how many. Needs a started write and an offset inside the image.
    int32_t mbr_write_prepare(uint32_t offset, uint8_t** payload, uint32_t* length);
    // Sends the framed chunk.
    int32_t mbr_write_chunk(dHandle& dev);
    // Ends the write: MBR done, with the MSID.
    int32_t mbr_write_done(dHandle& dev);

    // The whole write of an image file (path in UTF-8): sizes it, mbr_write_init, each
    // chunk framed, read from the file and sent, mbr_write_done. failed, when given, names
    // the step that failed.
    int32_t mbr_write_image(dHandle& dev, const std::string& path, const MbrProgress& progress,
                            MbrWriteStep* failed = nullptr);

    // The drive information of the last query.
    const OpalDriveInfo& drive_info() const { return info_; }
    // The MBR transfer block (OPAL_MBR_BLOCK_SIZE bytes).
    const uint8_t* transfer_block() const { return block_.get(); }

    // --- The requests. Each returns 0, the method status the drive reported, or the
    // transport's result.
    int32_t opal_fw_get_discovery0(dHandle& dev, uint8_t* reply);
    int32_t opal_fw_get_identify(dHandle& dev, uint8_t* reply);
    int32_t opal_fw_get_properties(dHandle& dev, uint8_t* reply);
    int32_t opal_fw_get_msid(dHandle& dev, uint8_t* reply);
    int32_t take_ownership(dHandle& dev, const uint8_t* credential, uint8_t length);
    int32_t activate_locking_sp(dHandle& dev, const uint8_t* credential, uint8_t length);
    int32_t locking_range_setup(dHandle& dev, const uint8_t* credential, uint8_t length);
    int32_t set_mbr_enable(dHandle& dev, const uint8_t* credential, uint8_t length);
    int32_t opal_msid_check(dHandle& dev, const uint8_t* credential, uint8_t length);
    int32_t opal_mbr_done(dHandle& dev, const uint8_t* credential, uint8_t length);
    int32_t opal_revert_locking_sp(dHandle& dev, const uint8_t* credential, uint8_t length);
    int32_t opal_revert_tper(dHandle& dev, const uint8_t* credential, uint8_t length);

    // One read or write request with a function code.
    int32_t opal_fw_read(dHandle& dev, uint8_t function, uint8_t* reply, uint32_t length);
    int32_t opal_fw_write(dHandle& dev, uint8_t function, uint8_t* block, uint32_t length);

private:
    // Discovery, identify and MSID into the drive information.
    int32_t get_ssdinfo(dHandle& dev);
    // Reverts the locking SP, then the TPer, with the credential.
    int32_t pwd_remove(dHandle& dev, const uint8_t* credential, uint8_t length, bool* done);
    // The take-ownership, activation, range and MBR-enable sequence of mbr_write_init.
    int32_t opal_initial(dHandle& dev, const uint8_t* credential, uint8_t length);
    // A request block of `size` bytes with a credential field at length_at / at.
    int32_t send_credential(dHandle& dev, uint8_t function, uint32_t size, uint32_t length_at, uint32_t at,
                            const uint8_t* credential, uint8_t length, int flag_at = -1, uint8_t flag = 0);

    OpalDriveInfo info_{};
    std::unique_ptr<uint8_t[]> block_;
    int32_t msid_check_ = 0;  // the result of the last MSID check
    bool started_ = false;    // mbr_write_init succeeded
    bool prepared_ = false;   // a chunk is framed in the block
};
