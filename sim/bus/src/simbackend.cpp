#include "sim/simbackend.h"

#include <cstdio>

namespace platform {

std::string sim_drive_path(bool cdrom, int number)
{
    char path[64];
    std::snprintf(path, sizeof(path), cdrom ? "\\\\.\\CDROM%d" : "\\\\.\\PHYSICALDRIVE%d", number);
    return path;
}

SimBackend::SimBackend() = default;
SimBackend::~SimBackend() = default;

int SimBackend::add_bridge(std::shared_ptr<sim::Bridge> bridge, int number)
{
    std::lock_guard<std::recursive_mutex> delivering(events_mutex_);
    std::vector<SimDeviceEvent> events;
    int id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = next_id_++;
        Entry& e = entries_[id];
        e.bridge = std::move(bridge);
        e.restarts_seen = e.bridge->restart_count();
        if (e.bridge->present()) {
            e.number = number >= 0 ? number : next_number_++;
            if (e.number >= next_number_)
                next_number_ = e.number + 1;
            e.present = true;
            events.push_back(event_locked(SimDeviceEvent::Kind::Arrival, id));
        }
    }
    notify(events);
    return id;
}

void SimBackend::remove_bridge(int id)
{
    std::lock_guard<std::recursive_mutex> delivering(events_mutex_);
    std::vector<SimDeviceEvent> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.removed)
            return;
        if (it->second.present)
            events.push_back(event_locked(SimDeviceEvent::Kind::Removal, id));
        it->second.removed = true;
        it->second.present = false;
    }
    notify(events);
}

std::shared_ptr<sim::Bridge> SimBackend::bridge(int id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.bridge;
}

std::shared_ptr<sim::Bridge> SimBackend::find_by_path(const std::string& path)
{
    poll();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, e] : entries_) {
        if (e.present && sim_drive_path(e.bridge->config().peripheral_type == 5, e.number) == path)
            return e.bridge;
    }
    return nullptr;
}

std::string SimBackend::path_of(int id)
{
    poll();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.present)
        return {};
    return sim_drive_path(it->second.bridge->config().peripheral_type == 5, it->second.number);
}

int SimBackend::number_of(int id)
{
    poll();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() || !it->second.present ? -1 : it->second.number;
}

std::vector<SimDevice> SimBackend::present()
{
    poll();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SimDevice> out;
    for (auto& [id, e] : entries_) {
        if (!e.present)
            continue;
        SimDevice d;
        d.id = id;
        d.number = e.number;
        d.path = sim_drive_path(e.bridge->config().peripheral_type == 5, e.number);
        d.bridge = e.bridge;
        out.push_back(std::move(d));
    }
    return out;
}

int SimBackend::add_listener(Listener listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int token = next_listener_++;
    listeners_[token] = std::move(listener);
    return token;
}

void SimBackend::remove_listener(int token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(token);
}

SimDeviceEvent SimBackend::event_locked(SimDeviceEvent::Kind kind, int id) const
{
    const Entry& e = entries_.at(id);
    SimDeviceEvent ev;
    ev.kind = kind;
    ev.id = id;
    ev.number = e.number;
    ev.path = sim_drive_path(e.bridge->config().peripheral_type == 5, e.number);
    ev.bridge = e.bridge;
    return ev;
}

std::vector<SimDeviceEvent> SimBackend::poll_locked()
{
    std::vector<SimDeviceEvent> events;
    for (auto& [id, e] : entries_) {
        if (e.removed)
            continue;
        const uint32_t restarts = e.bridge->restart_count();
        if (restarts != e.restarts_seen) {
            e.restarts_seen = restarts;
            if (e.present) {
                events.push_back(event_locked(SimDeviceEvent::Kind::Removal, id));
                e.present = false;
            }
        }
        if (!e.present && e.bridge->present()) {
            e.number = next_number_++;
            e.present = true;
            events.push_back(event_locked(SimDeviceEvent::Kind::Arrival, id));
        }
    }
    return events;
}

void SimBackend::notify(const std::vector<SimDeviceEvent>& events)
{
    if (events.empty())
        return;
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [token, l] : listeners_)
            listeners.push_back(l);
    }
    for (const SimDeviceEvent& ev : events)
        for (const Listener& l : listeners)
            l(ev);
}

void SimBackend::poll()
{
    std::lock_guard<std::recursive_mutex> delivering(events_mutex_);
    std::vector<SimDeviceEvent> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events = poll_locked();
    }
    notify(events);
}

std::optional<uint64_t> SimBackend::next_arrival_ns() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<uint64_t> next;
    for (const auto& [id, e] : entries_) {
        if (e.removed)
            continue;
        const std::optional<uint64_t> at = e.bridge->returns_at_ns();
        if (at && (!next || *at < *next))
            next = at;
    }
    return next;
}

std::shared_ptr<sim::Bridge> SimBackend::resolve_locked(Handle handle, uint32_t* error) const
{
    auto h = handles_.find(handle);
    if (h == handles_.end()) {
        *error = kErrorInvalidHandle;
        return nullptr;
    }
    const Entry& e = entries_.at(h->second.id);
    if (e.removed || !e.present || e.bridge->restart_count() != h->second.restarts) {
        *error = kErrorDeviceNotConnected;
        return nullptr;
    }
    *error = 0;
    return e.bridge;
}

int SimBackend::id_of_path_locked(const std::string& path) const
{
    // The path is read once and must be in the form the backend gives out.
    int32_t type = kDeviceTypeNone;
    const int32_t number = parse_drive_path(path, &type);
    if (number < 0 || sim_drive_path(type == kDeviceTypeCdrom, number) != path)
        return -1;
    for (const auto& [id, e] : entries_)
        if (e.present && e.number == number && (e.bridge->config().peripheral_type == 5) == (type == kDeviceTypeCdrom))
            return id;
    return -1;
}

uint32_t SimBackend::open_device(const std::string& path, Handle* handle)
{
    poll();
    return open_present(path, handle);
}

uint32_t SimBackend::open_present(const std::string& path, Handle* handle)
{
    if (handle)
        *handle = kInvalidHandle;
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = id_of_path_locked(path);
    if (id < 0)
        return kErrorFileNotFound;
    const Handle h = next_handle_++;
    handles_[h] = OpenHandle{id, entries_.at(id).restarts_seen};
    if (handle)
        *handle = h;
    return 0;
}

uint32_t SimBackend::close_device(Handle handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_.erase(handle) ? 0u : static_cast<uint32_t>(kErrorInvalidHandle);
}

uint32_t SimBackend::adapter_properties(Handle handle, AdapterProperties* props)
{
    std::shared_ptr<sim::Bridge> bridge;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t error = 0;
        bridge = resolve_locked(handle, &error);
        if (!bridge)
            return error;
    }
    if (props) {
        const sim::BridgeConfig& c = bridge->config();
        props->alignment_mask = c.alignment_mask;
        props->srb_type = c.srb_type;
        props->command_queueing = c.command_queueing;
    }
    return 0;
}

uint32_t SimBackend::execute_scsi(Handle handle, const ScsiCommand& command, ScsiOutcome* outcome)
{
    std::shared_ptr<sim::Bridge> bridge;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t error = 0;
        bridge = resolve_locked(handle, &error);
        if (!bridge)
            return error;
    }
    if (command.cdb_length < 6 || command.cdb_length > 16 || !command.cdb || (command.length && !command.data))
        return kErrorInvalidParameter;
    // The direct form hands the caller's buffer to the adapter, which refuses one that
    // is not aligned as it asks.
    if (command.direct && command.data && (reinterpret_cast<uintptr_t>(command.data) & bridge->config().alignment_mask))
        return kErrorInvalidParameter;

    sim::Command c;
    c.cdb = command.cdb;
    c.cdb_length = command.cdb_length;
    c.direction = command.direction;
    c.data = command.data;
    c.length = command.length;
    c.direct = command.direct;
    c.timeout_s = command.timeout_s;
    const uint32_t restarts = bridge->restart_count();
    const sim::Outcome o = bridge->execute(c);
    // A restart takes the bridge off the bus at once. Other commands leave the bus as it
    // is, and looking at every bridge after each of them would make the commands of
    // many bridges wait for one another.
    if (bridge->restart_count() != restarts)
        poll();
    if (o.system_error)
        return o.system_error;
    if (outcome) {
        outcome->status = o.status;
        std::copy(std::begin(o.sense), std::end(o.sense), outcome->sense);
        outcome->sense_length = o.sense_length;
    }
    return 0;
}

std::string SimBackend::device_key(const std::string& drive_path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = id_of_path_locked(drive_path);
    return id < 0 ? drive_path : bridge_key(id);
}

}  // namespace platform
