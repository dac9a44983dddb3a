// A simulated self-encrypting drive behind a simulated bridge, as the bridge firmware's
// Opal service shows it to the tool.
//
// The drive answers the Opal requests (security-protocol receive 0xA8 and send 0x27 with
// a function code as qualifier) the way the firmware would: a discovery reply with the
// state flags, an identify reply, the properties, the MSID; taking ownership of the SID,
// activating the locking SP, setting up the locking range, enabling the shadow MBR,
// writing it chunk by chunk with the framing checked, MBR done, and reverting the
// locking SP or the whole TPer back to factory state. Failures come back as TCG method
// status codes in the sense data (sense key 9, the status in the ASCQ): a wrong
// credential gives 1 (not authorized); after `try_limit` wrong ones the authority is
// locked out (18) until the bridge restarts, which power-cycles the drive (the drive
// notices the restart at its next request). The firmware carries the requests: a bridge
// in its ROM loader refuses them.
//
// The shadow MBR lives in memory, or in a file that keeps it across runs so that a
// whole run can be checked from outside. Tests read the drive's state, inject method
// status codes and garbage replies.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bridge.h"

namespace sim {

// The drive's Opal state.
struct OpalState {
    std::string sid;              // the SID credential; empty: the MSID (factory)
    bool locking_active = false;  // the locking SP is activated
    bool range_set_up = false;    // the locking range has been set up
    bool mbr_enabled = false;
    bool mbr_done = false;
};

struct OpalConfig {
    bool supported = true;  // false: a drive without Opal
    std::string msid = "SIMMSID-7Q4KX2D9WB3ZL8RT5NPC6VJH";
    OpalState initial;
    uint64_t mbr_size = 128ull << 20;  // the shadow MBR area
    uint32_t properties = 0x10000;     // first value of the properties reply
    uint32_t try_limit = 5;            // wrong credentials before the lockout; 0 none
    std::string mbr_file;              // keeps the shadow MBR; "" in memory
    std::string model = "SIM OPAL NVME SSD";
    std::string serial = "SIMOPAL0001";
};

// A request the drive refuses: matching requests (function code, -1 any) are answered
// with the method status (0: a check condition without one) `times` times (negative:
// always), after `after` of them have passed.
struct OpalFault {
    int function = -1;
    uint8_t method_status = 0;
    int times = 1;
    int after = 0;
};

class OpalDrive {
public:
    // Throws std::runtime_error when the shadow MBR file cannot be opened or sized.
    explicit OpalDrive(OpalConfig config = {});
    ~OpalDrive();
    OpalDrive(const OpalDrive&) = delete;
    OpalDrive& operator=(const OpalDrive&) = delete;

    // Answers a command when it is an Opal request; false leaves it to the bridge. A
    // command hook that does more calls this.
    bool handle(Bridge& bridge, const Command& command, Outcome* outcome);

    // A power cycle: lockouts and failed attempts are forgotten, MBR done is cleared.
    // The drive goes through one whenever its bridge restarts.
    void power_cycle();

    const OpalConfig& config() const { return config_; }
    OpalState state() const;
    // True in the state a drive leaves the factory in: SID is the MSID, the locking SP
    // is inactive, the shadow MBR is neither enabled nor done.
    bool factory_state() const;
    bool locked_out() const;
    uint32_t failed_attempts() const;
    // Bytes of the shadow MBR area (zero where nothing was written).
    std::vector<uint8_t> shadow_mbr(uint64_t offset, uint32_t length) const;
    // Payload bytes the drive has taken since it was made.
    uint64_t mbr_bytes_written() const;

    // Faults.
    void add_fault(const OpalFault& fault);
    void clear_faults();
    // Replaces the discovery or MSID reply by these bytes (cut or zero-padded to the
    // reply's size); empty restores the drive's own.
    void set_discovery_reply(std::vector<uint8_t> reply);
    void set_msid_reply(std::vector<uint8_t> reply);

private:
    struct Authority {
        std::string pin;
        uint32_t fails = 0;
        bool locked_out = false;
    };
    uint8_t authenticate_locked(Authority& authority, const std::string& credential);
    void revert_locking_sp_locked();
    void power_cycle_locked();
    const OpalFault* take_fault_locked(uint8_t function);
    void read_locked(uint8_t function, uint32_t length, const Command& c, Outcome* out);
    void write_locked(uint8_t function, uint32_t length, const Command& c, uint32_t max_transfer, Outcome* out);
    uint8_t mbr_write_locked(const uint8_t* block, uint32_t length, uint32_t max_transfer, bool* bad_request);
    void store_read(uint64_t offset, uint8_t* out, uint32_t length) const;
    bool store_write(uint64_t offset, const uint8_t* data, uint32_t length);
    bool store_clear();

    OpalConfig config_;
    mutable std::mutex mutex_;
    Authority sid_;
    Authority admin1_;
    bool locking_active_ = false;
    bool range_set_up_ = false;
    bool mbr_enabled_ = false;
    bool mbr_done_ = false;
    // The chunked write in progress: the offset the next chunk must carry.
    bool writing_ = false;
    bool write_closed_ = false;  // its last chunk has come
    uint64_t next_offset_ = 0;
    uint64_t written_ = 0;
    uint32_t restarts_seen_ = 0;

    // The shadow MBR: 64 KiB pieces in memory, or the file.
    static constexpr uint32_t kPiece = 0x10000;
    std::map<uint64_t, std::vector<uint8_t>> pieces_;
    mutable std::fstream file_;

    std::vector<OpalFault> faults_;
    std::vector<int> fault_seen_;
    std::vector<uint8_t> discovery_override_;
    std::vector<uint8_t> msid_override_;

    friend void attach_opal_drive(Bridge& bridge, std::shared_ptr<OpalDrive> drive);
};

// Plugs the drive in behind the bridge: the drive takes the bridge's command hook.
void attach_opal_drive(Bridge& bridge, std::shared_ptr<OpalDrive> drive);

}  // namespace sim
