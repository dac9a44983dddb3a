// The mass-storage function of one simulated bridge as a USB device shows it: its logical
// units (LUN 0 the bridge's own unit, LUN 1 an extra CD-ROM unit where the bridge has
// one) and one Bulk-Only transaction at a time, moved through a data pipe the front end
// gives (FunctionFS endpoints on a real bus, buffers in tests).
//
// Every command the bridge knows (INQUIRY, TEST UNIT READY, the vendor families, what
// its command hook answers, such as the Opal security protocol) goes to sim::Bridge
// unchanged. What a host's disk driver sends on its own and the bridge does not model
// (READ CAPACITY, READ and WRITE, MODE SENSE, REQUEST SENSE, SYNCHRONIZE CACHE, ...) is
// answered here from the disk's blocks. The CD-ROM unit answers as a drive without a
// disc.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/bot.h"
#include "sim/bridge.h"

namespace sim {

// The blocks behind a disk unit.
class BlockStore {
public:
    virtual ~BlockStore() = default;
    virtual uint64_t size() const = 0;
    // False when the bytes could not be moved (the command fails with a medium error).
    virtual bool read(uint64_t offset, uint8_t* data, size_t length) = 0;
    virtual bool write(uint64_t offset, const uint8_t* data, size_t length) = 0;
    virtual bool flush() { return true; }
};

// Blocks in memory, taken only where written (unwritten blocks read as zero).
class MemoryBlockStore : public BlockStore {
public:
    explicit MemoryBlockStore(uint64_t size) : size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, uint8_t* data, size_t length) override;
    bool write(uint64_t offset, const uint8_t* data, size_t length) override;

private:
    static constexpr uint64_t kChunk = 64 * 1024;
    uint64_t size_;
    std::mutex mutex_;
    std::map<uint64_t, std::vector<uint8_t>> chunks_;
};

// Moves the data phase of a transaction. Each call returns false when the bus went away
// (the function was disabled or disconnected); the transaction then ends without a CSW.
class DataPipe {
public:
    virtual ~DataPipe() = default;
    virtual bool receive(uint8_t* data, uint32_t length) = 0;     // from bulk-out
    virtual bool send(const uint8_t* data, uint32_t length) = 0;  // to bulk-in
    virtual bool stall_in() = 0;                                  // halts bulk-in until the host clears it
};

class UsbStorageFunction {
public:
    static constexpr uint32_t kBlockSize = 512;
    // Transfers above this are refused with a check condition (their data is still taken
    // from the host, so that the pipe stays in step).
    static constexpr uint32_t kMaxTransfer = 8u << 20;

    // disk: the disk unit's blocks (null: a disk without medium, or a CD-ROM bridge);
    // extra_cdrom: a CD-ROM unit beside the bridge's own.
    UsbStorageFunction(std::shared_ptr<Bridge> bridge, std::shared_ptr<BlockStore> disk, bool extra_cdrom);

    Bridge& bridge() { return *bridge_; }
    // The highest LUN (the answer to Get Max LUN).
    uint8_t max_lun() const { return extra_cdrom_ ? 1 : 0; }

    // Carries out one transaction: the data phase through pipe and the CSW into *csw.
    // False when the pipe failed.
    bool transact(const bot::Cbw& cbw, DataPipe& pipe, std::array<uint8_t, bot::kCswLength>* csw);

    // The Bulk-Only Mass Storage Reset: forgets pending sense.
    void reset();

    // Data-in commands answered here: the answer (status good) or a check condition.
    // Public for tests.
    struct Answer {
        bool handled = false;  // false: the command goes to the bridge
        bot::Intent intent;    // direction and length the command block asks for
        uint8_t status = 0;    // SCSI status once carried out
        std::vector<uint8_t> data;
    };

private:
    struct Sense {
        uint8_t key = 0, asc = 0, ascq = 0;
    };

    bool is_cdrom(uint8_t lun) const;
    // What the command block asks for (before any data moves), for commands answered here.
    Answer local_intent(uint8_t lun, const uint8_t* cdb, uint8_t cdb_length, uint32_t host_length);
    // Carries out a command answered here; data holds what came in or receives the answer.
    uint8_t local_execute(uint8_t lun, const uint8_t* cdb, uint8_t cdb_length, uint8_t* data, uint32_t length);
    // Carries a command to the bridge.
    uint8_t bridge_execute(uint8_t lun, const uint8_t* cdb, uint8_t cdb_length, bot::Dir dir, uint8_t* data,
                           uint32_t length);
    uint8_t check(uint8_t lun, uint8_t key, uint8_t asc, uint8_t ascq = 0);

    std::shared_ptr<Bridge> bridge_;
    std::shared_ptr<BlockStore> disk_;
    bool extra_cdrom_;
    Sense sense_[2];
};

}  // namespace sim
