// The simulated backend: drive paths that lead to simulated bridges.
//
// Each bridge added to the backend gets a device number and a drive path
// ("\\.\PHYSICALDRIVE<n>", or "\\.\CDROM<n>" for a bridge that reports a CD-ROM). The
// backend opens those paths, reports the adapter properties of the bridge's
// configuration and carries SCSI commands to the bridge. A bridge that restarts leaves:
// its path stops opening and its open handles fail with "device not connected"; once its
// restart delay has passed it comes back under a new device number. Listeners hear of
// every arrival and removal; a simulated USB bus can be built on top of this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/bridge.h"
#include "sim/clock.h"

namespace platform {

// The drive path of a device number; the one place the simulated backend forms paths.
std::string sim_drive_path(bool cdrom, int number);

struct SimDeviceEvent {
    enum class Kind { Arrival, Removal };
    Kind kind = Kind::Arrival;
    int id = 0;      // the bridge's id in the backend
    int number = 0;  // device number of the path
    std::string path;
    std::shared_ptr<sim::Bridge> bridge;
};

struct SimDevice {
    int id = 0;
    int number = 0;
    std::string path;
    std::shared_ptr<sim::Bridge> bridge;
};

class SimBackend : public Backend {
public:
    using Listener = std::function<void(const SimDeviceEvent&)>;

    SimBackend();
    ~SimBackend() override;

    // Plugs a bridge in. number < 0 takes the next free device number. Returns the
    // bridge's id in this backend; listeners hear its arrival.
    int add_bridge(std::shared_ptr<sim::Bridge> bridge, int number = -1);
    // Unplugs a bridge: its path stops opening and its handles fail. Listeners hear it.
    void remove_bridge(int id);

    std::shared_ptr<sim::Bridge> bridge(int id) const;
    std::shared_ptr<sim::Bridge> find_by_path(const std::string& path);
    // The current path and number of a bridge (empty / -1 while it is away).
    std::string path_of(int id);
    int number_of(int id);
    // Bridges on the bus now, in id order.
    std::vector<SimDevice> present();

    // Listeners of arrivals and removals; called on the thread that notices the change,
    // with no lock of the backend's state held. Events reach the listeners one batch at
    // a time and in the order they happened: a poll (or any operation) that returns has
    // seen every change it noticed, or that another thread noticed first, delivered. A
    // listener may call the backend, but must not wait for another thread that does.
    int add_listener(Listener listener);
    void remove_listener(int token);

    // Notices bridges that left (restart) or came back since the last look and tells the
    // listeners. Every operation of the backend does this; an event source calls it on
    // its own, for example from a timer set to next_arrival_ns().
    void poll();
    // The earliest clock time (of the bridges' clocks) at which a bridge that is away
    // comes back; none when no bridge is on its way back.
    std::optional<uint64_t> next_arrival_ns() const;

    // Backend.
    uint32_t open_device(const std::string& path, Handle* handle) override;
    uint32_t close_device(Handle handle) override;
    uint32_t adapter_properties(Handle handle, AdapterProperties* props) override;
    uint32_t execute_scsi(Handle handle, const ScsiCommand& command, ScsiOutcome* outcome) override;
    // "simbridge:<id>" for a path of a bridge on the bus.
    std::string device_key(const std::string& drive_path) override;

protected:
    static std::string bridge_key(int id) { return "simbridge:" + std::to_string(id); }
    // open_device without the look for bridges that left or came back (for a caller that
    // has just looked).
    uint32_t open_present(const std::string& path, Handle* handle);

private:
    struct Entry {
        std::shared_ptr<sim::Bridge> bridge;
        int number = -1;
        bool present = false;
        bool removed = false;
        uint32_t restarts_seen = 0;
    };
    struct OpenHandle {
        int id = 0;
        uint32_t restarts = 0;  // the bridge's restart count when the handle was opened
    };

    std::vector<SimDeviceEvent> poll_locked();
    void notify(const std::vector<SimDeviceEvent>& events);
    SimDeviceEvent event_locked(SimDeviceEvent::Kind kind, int id) const;
    // The bridge on the bus that a drive path names, or -1.
    int id_of_path_locked(const std::string& path) const;
    // The bridge behind a handle, or null with the system error in *error.
    std::shared_ptr<sim::Bridge> resolve_locked(Handle handle, uint32_t* error) const;

    mutable std::mutex mutex_;
    // Held from noticing changes until the listeners have heard of them, so that a
    // thread's poll cannot return while another thread still delivers what it found.
    std::recursive_mutex events_mutex_;
    std::map<int, Entry> entries_;
    std::map<Handle, OpenHandle> handles_;
    std::map<int, Listener> listeners_;
    int next_id_ = 1;
    int next_number_ = 1;
    int next_listener_ = 1;
    Handle next_handle_ = 0x100;
};

}  // namespace platform
