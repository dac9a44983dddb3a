/*
 * Puts a USB tree, storage units, volumes and change notices on top of the simulated backend. A
 * bridge's arrivals and removals reach on_event from the backend, which updates its Plugged record
 * and pushes device changes into the queue of each open source; queries poll first where they need
 * fresh state, then read the records under bus_mutex_. That mutex is not recursive and on_event
 * takes it, so poll, add_bridge, remove_bridge and push must be called without it. Where both are
 * needed, bus_mutex_ is taken before the backend's own state lock. Disks with a loop device use
 * the image tools, and the others can have a plain folder as their volume.
 */
#include "sim/simbus.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>

namespace platform {

// The source owns the queue and the bus keeps a weak reference, so destroying the source ends
// delivery. mutex guards the items and the kinds mask; wake_mutex guards the callback separately,
// so a callback can read the queue while it runs.
struct SimUsbBus::Queue {
    std::mutex mutex;
    std::deque<DeviceChange> items;
    // Volume changes are left out until set_kinds asks for them.
    uint32_t kinds = kInterfaceDisk | kInterfaceCdrom;

    // The owner's wake-up, called when events are queued; called with no lock held but
    // wake_mutex, so that replacing it waits for a call in progress.
    std::mutex wake_mutex;
    std::function<void()> wake;

    // The callback must not call set_wakeup on its own source: that would lock wake_mutex a second
    // time on the same thread.
    void call_wake()
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        if (wake)
            wake();
    }
};

namespace {

constexpr const char* kInterfacePrefix = "\\\\?\\simusb#";

// The reading end of a queue. One wake-up can stand for several changes, so the owner should call
// read until it returns false.
class SimChangeSource final : public DeviceChangeSource {
public:
    explicit SimChangeSource(std::shared_ptr<SimUsbBus::Queue> queue) : queue_(std::move(queue)) {}
    // Clearing the callback takes wake_mutex, so destruction waits for a call in progress and the
    // owner's callback is not run afterwards.
    ~SimChangeSource() override { set_wakeup(nullptr); }

    // No descriptor to poll: the bus wakes its owner through the wake-up callback, on
    // every system alike.
    int descriptor() const override { return -1; }

    bool set_wakeup(std::function<void()> wake) override
    {
        bool pending;
        {
            std::lock_guard<std::mutex> lock(queue_->mutex);
            pending = !queue_->items.empty();
        }
        std::lock_guard<std::mutex> lock(queue_->wake_mutex);
        queue_->wake = std::move(wake);
        // Changes queued before this callback was set would otherwise sit unread until the next
        // push. The call happens on the caller's thread, inside set_wakeup.
        if (pending && queue_->wake)
            queue_->wake();
        return true;
    }

    void set_kinds(uint32_t kinds) override
    {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        // Filters what is pushed from now on; changes already queued stay, whatever their kind.
        queue_->kinds = kinds;
    }

    uint32_t kinds() const override
    {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        return queue_->kinds;
    }

    bool read(DeviceChange* change) override
    {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        if (queue_->items.empty())
            return false;
        // A null change still consumes the oldest item.
        if (change)
            *change = queue_->items.front();
        queue_->items.pop_front();
        return true;
    }

private:
    std::shared_ptr<SimUsbBus::Queue> queue_;
};

std::string bridge_description(const sim::Bridge& bridge)
{
    return bridge.config().command_queueing ? "USB Attached SCSI (UAS) Mass Storage Device" : "USB Mass Storage Device";
}

}  // namespace

SimUsbBus::SimUsbBus(SimBusOptions options) : options_(std::move(options))
{
    // The listener captures this, so it has to be removed before the members it uses are
    // destroyed.
    listener_ = add_listener([this](const SimDeviceEvent& event) { on_event(event); });
}

SimUsbBus::~SimUsbBus()
{
    // The watch thread polls and so reaches on_event; it must end before the listener and the
    // records go. Joining can take up to one watch interval, as the thread checks the flag between
    // sleeps.
    stop_ = true;
    if (watch_.joinable())
        watch_.join();
    remove_listener(listener_);
    for (auto& kv : plugged_) {
        if (!kv.second.sim_mount.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(kv.second.sim_mount, ec);
        }
    }
    // A mount root that existed before the bus used it is left in place.
    if (made_mount_root_) {
        std::error_code ec;
        std::filesystem::remove(options_.mount_root, ec);  // only when empty
    }
    for (auto& kv : plugged_) {
        // A loop name is set only through image_disks, so the pointer is not null here.
        if (!kv.second.loop.empty())
            options_.image_disks->detach(kv.second.loop);
    }
}

int SimUsbBus::add_controller(const std::string& description, uint32_t root_ports)
{
    std::lock_guard<std::mutex> lock(bus_mutex_);
    Controller c;
    c.description = description;
    c.root.ports = root_ports;
    controllers_.push_back(std::move(c));
    return static_cast<int>(controllers_.size()) - 1;
}

// Follows the ports down from the root hub: {2, 4} goes through the hub on root port 2 to the hub
// on its port 4, and an empty list gives the root hub. A root hub lives inside the controllers_
// vector, which can move it when a controller is added, so the pointer must not be kept once the
// lock is released.
SimUsbBus::Hub* SimUsbBus::hub_at_locked(const SimLocation& location)
{
    if (location.controller < 0 || location.controller >= static_cast<int>(controllers_.size()))
        return nullptr;
    Hub* hub = &controllers_[static_cast<size_t>(location.controller)].root;
    for (uint32_t port : location.ports) {
        auto it = hub->hubs.find(port);
        if (it == hub->hubs.end())
            return nullptr;
        hub = it->second.get();
    }
    return hub;
}

bool SimUsbBus::add_hub(const SimLocation& port, uint32_t ports, const std::string& description)
{
    if (port.ports.empty() || ports == 0 || ports > 255)
        return false;
    std::lock_guard<std::mutex> lock(bus_mutex_);
    SimLocation parent = port;
    const uint32_t number = parent.ports.back();
    // Splits the location into parent hub and port: {2, 4} becomes hub {2} and number 4.
    parent.ports.pop_back();
    Hub* hub = hub_at_locked(parent);
    // Ports count from 1, and a port holds either a hub or a bridge. A port reserved by a plug in
    // progress is in the bridges map too and counts as taken.
    if (!hub || number == 0 || number > hub->ports || hub->hubs.count(number) || hub->bridges.count(number))
        return false;
    auto h = std::make_unique<Hub>();
    h->description = description;
    h->ports = ports;
    hub->hubs[number] = std::move(h);
    return true;
}

// Works in two steps, because the id is known only once add_bridge returns while the arrival is
// delivered inside that call. The record waits in pending_ under the bridge's address, where
// on_event finds it, and then moves to plugged_ under its id.
int SimUsbBus::plug(const SimLocation& port, std::shared_ptr<sim::Bridge> bridge, SimUnitOptions units)
{
    if (!bridge || port.ports.empty())
        return -1;
    SimLocation parent = port;
    const uint32_t number = parent.ports.back();
    parent.ports.pop_back();
    {
        std::lock_guard<std::mutex> lock(bus_mutex_);
        Hub* hub = hub_at_locked(parent);
        if (!hub || number == 0 || number > hub->ports || hub->hubs.count(number) || hub->bridges.count(number) ||
            pending_.count(bridge.get()))
            return -1;
        // No record has the id -1, so the topology shows this port as empty until the real id is
        // stored.
        hub->bridges[number] = -1;  // taken while the bridge is being added
        Plugged p;
        p.units = units;
        p.cdrom_only = bridge->config().peripheral_type == 5;
        // The bridge's own unit is already the CD-ROM; an extra one would share its number and
        // path.
        if (p.cdrom_only)
            p.units.cdrom_unit = false;
        // The result is not checked: a loop name left empty simply makes this a disk without a
        // block device, which simulated_disk_locked then judges.
        if (options_.image_disks && !units.disk_image.empty() && !p.cdrom_only)
            options_.image_disks->attach(units.disk_image, &p.loop, nullptr);
        // Must be in place before add_bridge, or on_event would take the bridge for one that was
        // not plugged through the bus and drop its arrival.
        pending_[bridge.get()] = p;
    }
    // The arrival (when the bridge is on the bus) reaches on_event before this returns.
    const int id = add_bridge(bridge);
    std::lock_guard<std::mutex> lock(bus_mutex_);
    auto it = pending_.find(bridge.get());
    if (it != pending_.end()) {
        it->second.id = id;
        // The copy carries over what on_event wrote during the arrival: the presence and the
        // device number.
        Plugged& p = plugged_[id] = it->second;
        pending_.erase(it);
        if (simulated_disk_locked(p)) {
            // The folder is named after the id, not the device number, so the volume keeps its
            // place across restarts: bridge 3 has sim-b3 under the mount root whatever its number.
            p.sim_mount = options_.mount_root + "/sim-b" + std::to_string(id);
            p.sim_info.read_only = units.read_only_volume;
            p.sim_volume = units.formatted;
            if (p.sim_volume) {
                p.sim_info.file_system = "exFAT";
                p.sim_info.partition_style = "GPT";
            }
        }
    }
    // The hub is looked up again because the lock was released in between and the earlier pointer
    // may no longer hold.
    if (Hub* hub = hub_at_locked(parent))
        hub->bridges[number] = id;
    return id;
}

void SimUsbBus::unplug(int id)
{
    // Comes first and without the lock: the removal runs through on_event, which needs the record
    // still in plugged_ to name the units and the volume that go.
    remove_bridge(id);
    std::string loop;
    {
        std::lock_guard<std::mutex> lock(bus_mutex_);
        auto it = plugged_.find(id);
        if (it == plugged_.end())
            return;
        loop = it->second.loop;
        if (!it->second.sim_mount.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(it->second.sim_mount, ec);
        }
        plugged_.erase(it);
        // Free its port.
        std::vector<Hub*> todo;
        for (Controller& c : controllers_)
            todo.push_back(&c.root);
        // The record does not say which port it occupies, so every hub of every controller is
        // searched, with a work list in place of recursion.
        while (!todo.empty()) {
            Hub* h = todo.back();
            todo.pop_back();
            for (auto b = h->bridges.begin(); b != h->bridges.end();) {
                if (b->second == id)
                    b = h->bridges.erase(b);
                else
                    ++b;
            }
            for (auto& kv : h->hubs)
                todo.push_back(kv.second.get());
        }
    }
    // The image is let go last, after the removal has been told and the record is gone, and
    // without bus_mutex_ held.
    if (!loop.empty())
        options_.image_disks->detach(loop);
}

std::string SimUsbBus::loop_of(int id) const
{
    std::lock_guard<std::mutex> lock(bus_mutex_);
    auto it = plugged_.find(id);
    return it == plugged_.end() ? std::string() : it->second.loop;
}

std::string SimUsbBus::cdrom_path_of(int id)
{
    // Polling comes before the lock, since a change it finds makes on_event take bus_mutex_ on
    // this same thread.
    poll();
    std::lock_guard<std::mutex> lock(bus_mutex_);
    auto it = plugged_.find(id);
    if (it == plugged_.end() || !it->second.present || !it->second.units.cdrom_unit)
        return std::string();
    return drive_path(kDeviceTypeCdrom, it->second.number);
}

// Finds records by id in plugged_ only; one still waiting in pending_ gives null. The pointer is
// good while bus_mutex_ is held, as unplug can erase the record afterwards.
SimUsbBus::Plugged* SimUsbBus::plugged_locked(int id)
{
    auto it = plugged_.find(id);
    return it == plugged_.end() ? nullptr : &it->second;
}

// Separates the two ways of formatting: a disk with a loop device goes to the image tools, and one
// without is simulated if the options allow it. A bridge that is itself a CD-ROM is neither.
bool SimUsbBus::simulated_disk_locked(const Plugged& p) const
{
    return options_.simulated_formats && p.loop.empty() && !p.cdrom_only;
}

// The volume flag wins over cdrom. The number is part of the path, so a path from before a restart
// differs from the one after it; unit_of_path_locked parses this same form.
std::string SimUsbBus::interface_path_locked(const Plugged& p, bool cdrom, bool volume) const
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%s#b%d#%d", kInterfacePrefix,
                  volume  ? "volume"
                  : cdrom ? "cdrom"
                          : "disk",
                  p.id, static_cast<int>(p.number));
    return buf;
}

// Runs on whichever thread noticed the change, inside the backend's delivery. It updates the
// record first and builds the paths from it, so changes and queries agree.
void SimUsbBus::on_event(const SimDeviceEvent& event)
{
    std::vector<DeviceChange> changes;
    {
        std::lock_guard<std::mutex> lock(bus_mutex_);
        Plugged* p = plugged_locked(event.id);
        if (!p) {
            auto it = pending_.find(event.bridge.get());
            if (it == pending_.end())
                return;  // a bridge added to the backend directly, not through the bus
            // The interface paths below contain the id, and plug has not been able to store it
            // yet.
            it->second.id = event.id;
            p = &it->second;
        }
        const bool arrival = event.kind == SimDeviceEvent::Kind::Arrival;
        const DeviceChange::Action action = arrival ? DeviceChange::kArrival : DeviceChange::kRemoval;
        p->present = arrival;
        // A removal event carries the number the bridge had, so the removal paths equal the ones
        // its arrival gave.
        p->number = event.number;
        changes.push_back({action, p->cdrom_only ? uint32_t(kInterfaceCdrom) : uint32_t(kInterfaceDisk),
                           interface_path_locked(*p, p->cdrom_only, false)});
        if (p->units.cdrom_unit)
            changes.push_back({action, kInterfaceCdrom, interface_path_locked(*p, true, false)});
        // A disk whose image holds partitions brings its volume along.
        const bool volume =
            !p->loop.empty() && (arrival ? options_.image_disks->has_partitions(p->loop) : p->has_volume);
        // An arrival asks the image whether it has partitions; a removal goes by has_volume, so a
        // volume is reported gone only if it was reported before.
        if (volume) {
            changes.push_back({action, kInterfaceVolume, interface_path_locked(*p, false, true)});
            p->has_volume = arrival;
        }
        // The simulated volume outlives a restart: has_volume drops with the removal, sim_volume
        // stays, and the next arrival announces the volume again under the new number. Such a disk
        // has no loop device, so this and the case above do not both apply.
        if (p->sim_volume && (arrival || p->has_volume)) {
            changes.push_back({action, kInterfaceVolume, interface_path_locked(*p, false, true)});
            p->has_volume = arrival;
        }
    }
    // push takes bus_mutex_ itself, so the block above has to have ended.
    push(changes);
}

void SimUsbBus::push(const std::vector<DeviceChange>& changes)
{
    std::vector<std::shared_ptr<Queue>> woken;
    {
        std::lock_guard<std::mutex> lock(bus_mutex_);
        for (auto it = queues_.begin(); it != queues_.end();) {
            std::shared_ptr<Queue> q = it->lock();
            if (!q) {
                // The source that owned this queue is gone; dead entries are dropped here as they
                // are met.
                it = queues_.erase(it);
                continue;
            }
            std::lock_guard<std::mutex> qlock(q->mutex);
            bool added = false;
            for (const DeviceChange& c : changes) {
                // kinds is a bit mask, so a queue with the default mask skips a volume change and
                // is not woken for it alone.
                if (c.kind & q->kinds) {
                    q->items.push_back(c);
                    added = true;
                }
            }
            if (added)
                woken.push_back(q);
            ++it;
        }
    }
    // The callbacks run after bus_mutex_ is released, so they may query the bus. The shared
    // pointers keep the queues alive until then.
    for (const std::shared_ptr<Queue>& q : woken)
        q->call_wake();
}

// Accepts an interface path or a drive path and finds the present unit it names. Both outputs are
// optional and are left alone when nothing matches.
bool SimUsbBus::unit_of_path_locked(const std::string& path, UnitRef* unit, StorageDeviceNumber* number)
{
    int32_t type = kDeviceTypeNone;
    int32_t n = -1;
    int want_id = -1;
    bool from_interface = false;
    bool volume = false;
    const std::string prefix = kInterfacePrefix;
    if (path.compare(0, prefix.size(), prefix) == 0) {
        // "\\?\simusb#<kind>#b<id>#<number>"
        const std::string rest = path.substr(prefix.size());
        char kind[16] = {};
        int id = -1, num = -1;
        char tail = 0;
        // Exactly three conversions are wanted. The last one catches trailing text: "disk#b3#12"
        // gives 3, "disk#b3#12x" gives 4 and "disk#b3" gives 2, and the latter two are refused.
        if (std::sscanf(rest.c_str(), "%15[a-z]#b%d#%d%c", kind, &id, &num, &tail) != 3)
            return false;
        const std::string k = kind;
        if (k == "disk")
            type = kDeviceTypeDisk;
        else if (k == "cdrom")
            type = kDeviceTypeCdrom;
        else if (k == "volume")
            volume = true;  // the volume on the disk unit: the disk's number, partition 1
        else
            return false;
        if (volume)
            type = kDeviceTypeDisk;
        n = num;
        want_id = id;
        from_interface = true;
    } else {
        n = parse_drive_path(path, &type);
        if (n < 0)
            return false;
    }
    for (auto& kv : plugged_) {
        const Plugged& p = kv.second;
        // An interface path must match both id and number. After bridge 3 comes back as 13, its
        // old path ending in b3#12 finds nothing.
        if (!p.present || p.number != n || (from_interface && p.id != want_id))
            continue;
        bool extra = false;
        if (type == kDeviceTypeDisk && p.cdrom_only)
            continue;
        if (volume && !p.has_volume)
            continue;
        // A CD-ROM path that meets a disk bridge means its extra unit, which has the disk's
        // number: CDROM12 matches the bridge whose disk is 12, provided it was plugged with a
        // CD-ROM unit.
        if (type == kDeviceTypeCdrom && !p.cdrom_only) {
            if (!p.units.cdrom_unit)
                continue;
            extra = true;
        }
        if (unit)
            *unit = UnitRef{p.id, extra};
        if (number) {
            number->device_type = type;
            number->device_number = n;
            number->partition_number = volume ? 1 : 0;
        }
        return true;
    }
    return false;
}

uint32_t SimUsbBus::open_device(const std::string& path, Handle* handle)
{
    poll();
    std::string target = path;
    {
        std::lock_guard<std::mutex> lock(bus_mutex_);
        UnitRef unit;
        if (unit_of_path_locked(path, &unit, nullptr)) {
            // Every unit of a bridge leads to the bridge itself.
            const Plugged* p = plugged_locked(unit.id);
            // The backend knows one path per bridge, so the path of an extra CD-ROM unit, CDROM12,
            // is turned into PHYSICALDRIVE12 before opening.
            target = drive_path(p->cdrom_only ? kDeviceTypeCdrom : kDeviceTypeDisk, p->number);
        }
    }
    // Opens without a second poll, which could renumber the bridge after the path was translated.
    // A path the bus does not know is passed on unchanged, so bridges added directly to the
    // backend still open.
    return open_present(target, handle);
}

std::string SimUsbBus::device_key(const std::string& drive_path)
{
    // A bridge's id does not change while it is away, so no look at the bus is needed.
    {
        std::lock_guard<std::mutex> lock(bus_mutex_);
        UnitRef unit;
        if (unit_of_path_locked(drive_path, &unit, nullptr))
            return bridge_key(unit.id);  // every unit of a bridge leads to the bridge
    }
    // Reached for bridges added without a port and for paths that match no unit.
    return SimBackend::device_key(drive_path);
}

uint32_t SimUsbBus::storage_device_number(const std::string& path, StorageDeviceNumber* number)
{
    if (!number)
        return kErrorInvalidParameter;
    *number = StorageDeviceNumber();
    poll();
    std::lock_guard<std::mutex> lock(bus_mutex_);
    return unit_of_path_locked(path, nullptr, number) ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t SimUsbBus::storage_units(std::vector<StorageUnit>* units)
{
    if (!units)
        return kErrorInvalidParameter;
    units->clear();
    poll();
    std::lock_guard<std::mutex> lock(bus_mutex_);
    for (const auto& kv : plugged_) {
        const Plugged& p = kv.second;
        if (!p.present)
            continue;
        StorageUnit u;
        u.device_type = p.cdrom_only ? kDeviceTypeCdrom : kDeviceTypeDisk;
        u.device_number = p.number;
        u.interface_path = interface_path_locked(p, p.cdrom_only, false);
        // Instance ids are built from the bridge id, so they stay the same over a restart while
        // the interface path and number change.
        u.instance_id = std::string("SIMUSBSTOR\\") + (p.cdrom_only ? "CDROM" : "DISK") + "\\B" + std::to_string(p.id);
        u.parent_instance_id = "SIMUSB\\BRIDGE\\B" + std::to_string(p.id);
        units->push_back(u);
        if (p.units.cdrom_unit) {
            // The same struct is reused: the extra unit keeps the number and parent of the disk
            // unit pushed just before.
            u.device_type = kDeviceTypeCdrom;
            u.interface_path = interface_path_locked(p, true, false);
            u.instance_id = "SIMUSBSTOR\\CDROM\\B" + std::to_string(p.id);
            units->push_back(u);
        }
    }
    return kErrorSuccess;
}

// Lists ports 1 to port_count, empty ones included, and recurses into external hubs. Names grow by
// one port per level: below ROOT_HUB#0, the hub on port 2 ends in #0.2 and one on its port 4 in
// #0.2.4.
void SimUsbBus::build_hub_locked(const Hub& hub, const std::string& name, const std::string& instance, UsbHub* out)
{
    out->name = name;
    out->description = hub.description;
    out->instance_id = instance;
    out->port_count = hub.ports;
    for (uint32_t n = 1; n <= hub.ports; ++n) {
        UsbPort port;
        port.number = n;
        auto h = hub.hubs.find(n);
        auto b = hub.bridges.find(n);
        if (h != hub.hubs.end()) {
            port.connected = true;
            port.is_hub = true;
            port.description = h->second->description;
            port.instance_id = instance + "." + std::to_string(n);
            auto child = std::make_shared<UsbHub>();
            build_hub_locked(*h->second, name + "." + std::to_string(n), port.instance_id, child.get());
            port.hub = child;
        } else if (b != hub.bridges.end()) {
            const Plugged* p = plugged_locked(b->second);
            // A bridge that is away, or still being plugged, leaves its port looking empty.
            if (p && p->present) {
                port.connected = true;
                // Takes the backend's state lock while bus_mutex_ is held. Code that holds the
                // backend's lock must therefore not reach for bus_mutex_, or the two could block
                // each other.
                std::shared_ptr<sim::Bridge> br = bridge(p->id);
                port.description = br ? bridge_description(*br) : std::string();
                // Has to equal the parent_instance_id that storage_units reports, since that links
                // a unit to its port.
                port.instance_id = "SIMUSB\\BRIDGE\\B" + std::to_string(p->id);
                StorageUnit u;
                u.device_type = p->cdrom_only ? kDeviceTypeCdrom : kDeviceTypeDisk;
                u.device_number = p->number;
                u.interface_path = interface_path_locked(*p, p->cdrom_only, false);
                u.instance_id =
                    std::string("SIMUSBSTOR\\") + (p->cdrom_only ? "CDROM" : "DISK") + "\\B" + std::to_string(p->id);
                u.parent_instance_id = port.instance_id;
                port.units.push_back(u);
                if (p->units.cdrom_unit) {
                    u.device_type = kDeviceTypeCdrom;
                    u.interface_path = interface_path_locked(*p, true, false);
                    u.instance_id = "SIMUSBSTOR\\CDROM\\B" + std::to_string(p->id);
                    port.units.push_back(u);
                }
            }
        }
        out->ports.push_back(std::move(port));
    }
}

uint32_t SimUsbBus::usb_topology(UsbTopology* topology)
{
    if (!topology)
        return kErrorInvalidParameter;
    topology->controllers.clear();
    poll();
    std::lock_guard<std::mutex> lock(bus_mutex_);
    for (size_t i = 0; i < controllers_.size(); ++i) {
        UsbController c;
        c.interface_path = "\\\\?\\simusb#controller#" + std::to_string(i);
        c.description = controllers_[i].description;
        c.instance_id = "SIMUSB\\CONTROLLER\\" + std::to_string(i);
        UsbHub root;
        build_hub_locked(controllers_[i].root, "SIMUSB#ROOT_HUB#" + std::to_string(i),
                         "SIMUSB\\ROOT_HUB\\" + std::to_string(i), &root);
        c.root_hubs.push_back(std::move(root));
        topology->controllers.push_back(std::move(c));
    }
    return kErrorSuccess;
}

void SimUsbBus::start_watch()
{
    // The caller holds bus_mutex_, so two sources opened at once cannot both start a thread. The
    // thread then runs until the bus is destroyed, even after the sources are closed.
    if (watch_.joinable())
        return;
    watch_ = std::thread([this] {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.watch_interval_ms));
            poll();
        }
    });
}

uint32_t SimUsbBus::open_device_changes(std::unique_ptr<DeviceChangeSource>* source)
{
    if (!source)
        return kErrorInvalidParameter;
    source->reset();
    auto queue = std::make_shared<Queue>();
    {
        std::lock_guard<std::mutex> lock(bus_mutex_);
        // The queue starts empty and collects changes from here on; units already on the bus are
        // not announced, so the owner reads those through storage_units.
        queues_.push_back(queue);
        // Restarted bridges come back while nobody asks the bus: look for them.
        start_watch();
    }
    source->reset(new SimChangeSource(queue));
    return kErrorSuccess;
}

uint32_t SimUsbBus::find_volume(const std::string& drive_path, std::string* mount_path)
{
    if (mount_path)
        mount_path->clear();
    poll();
    std::string loop;
    {
        std::lock_guard<std::mutex> lock(bus_mutex_);
        UnitRef unit;
        if (!unit_of_path_locked(drive_path, &unit, nullptr))
            return kErrorFileNotFound;
        if (unit.extra_cdrom)
            return kErrorFileNotFound;
        const Plugged* p = plugged_locked(unit.id);
        if (simulated_disk_locked(*p)) {
            if (!p->sim_volume)
                return kErrorFileNotFound;
            std::error_code ec;
            // The folder is made on demand: a disk plugged as already formatted has none until
            // somebody asks for its volume.
            make_sim_folder_locked(p->sim_mount, &ec);
            if (ec)
                return win32_error_from_errno(ec.value());
            if (mount_path)
                *mount_path = p->sim_mount;
            return kErrorSuccess;
        }
        // Only the name is copied out, so the image tools run without holding up the bus.
        loop = p->loop;
    }
    if (loop.empty())
        return kErrorFileNotFound;
    return options_.image_disks->find_volume(loop, mount_path);
}

uint32_t SimUsbBus::volume_info(const std::string& mount_path, VolumeInfo* info)
{
    {
        std::lock_guard<std::mutex> lock(bus_mutex_);
        for (const auto& kv : plugged_) {
            const Plugged& p = kv.second;
            // A simulated volume is recognised by its folder while its bridge is on the bus; other
            // mount paths go to the image tools.
            if (p.sim_volume && p.present && !mount_path.empty() && p.sim_mount == mount_path) {
                if (info)
                    *info = p.sim_info;
                return kErrorSuccess;
            }
        }
    }
    if (!options_.image_disks)
        return kErrorNotSupported;
    return options_.image_disks->volume_info(mount_path, info);
}

uint32_t SimUsbBus::run_program(const ProgramRequest& request, ProgramResult* result)
{
    if (!options_.programs)
        return kErrorNotSupported;
    return options_.programs(request, result);
}

uint32_t SimUsbBus::disk_usage(const std::string& drive_path, DiskUsage* usage)
{
    poll();
    std::string loop;
    {
        std::lock_guard<std::mutex> lock(bus_mutex_);
        UnitRef unit;
        if (!unit_of_path_locked(drive_path, &unit, nullptr))
            return kErrorFileNotFound;
        const Plugged* p = plugged_locked(unit.id);
        // Checked before the disk cases: the record found for an extra CD-ROM unit is that of the
        // disk bridge, and the disk's volume must not be reported for it.
        if (unit.extra_cdrom || p->cdrom_only) {
            if (usage)
                *usage = DiskUsage();  // a CD-ROM unit is no disk
            return kErrorSuccess;
        }
        if (simulated_disk_locked(*p)) {
            if (usage) {
                *usage = DiskUsage();
                usage->whole_disk = true;
                if (p->sim_volume)
                    usage->mount_points.push_back(p->sim_mount);
            }
            return kErrorSuccess;
        }
        loop = p->loop;
    }
    if (loop.empty())
        return kErrorNotSupported;  // no block device behind this disk: no format here
    return options_.image_disks->disk_usage(loop, usage);
}

void SimUsbBus::make_sim_folder_locked(const std::string& folder, std::error_code* ec)
{
    // Looks before create_directories, which makes the root along with the folder. The flag stays
    // set once raised and tells the destructor to remove the root.
    if (!std::filesystem::exists(options_.mount_root, *ec))
        made_mount_root_ = true;
    std::filesystem::create_directories(folder, *ec);
}

// Replaces the folder and updates the record, but only collects the changes; the caller pushes
// them once the lock is released. result must not be null. When the folder cannot be made, no
// change is announced and the old facts stay in the record.
uint32_t SimUsbBus::simulated_format_locked(Plugged& p, const FormatRequest& request, FormatResult* result,
                                            std::vector<DeviceChange>* changes)
{
    // A fresh, empty volume in place of whatever was there.
    std::error_code ec;
    std::filesystem::remove_all(p.sim_mount, ec);
    make_sim_folder_locked(p.sim_mount, &ec);
    if (ec) {
        result->message = "Cannot create " + p.sim_mount + ": " + ec.message();
        return win32_error_from_errno(ec.value());
    }
    // Setting bit 0x20 lowers an ASCII letter, so "GPT" and "gpt" both match on 'g' and a length
    // of 3, while "MBR" has the length but not the letter. Whatever does not match becomes MBR
    // here and NTFS below.
    const bool gpt = request.partition_style.size() == 3 && (request.partition_style[0] | 0x20) == 'g';
    const bool exfat = request.file_system.size() == 5 && (request.file_system[0] | 0x20) == 'e';
    // The number has not changed, so both changes carry the same path and the removal must come
    // first, or the listener would end up with no volume.
    if (p.has_volume)
        changes->push_back({DeviceChange::kRemoval, kInterfaceVolume, interface_path_locked(p, false, true)});
    changes->push_back({DeviceChange::kArrival, kInterfaceVolume, interface_path_locked(p, false, true)});
    p.sim_volume = true;
    p.has_volume = true;
    // The read-only fact is not touched: it was fixed when the bridge was plugged and holds for
    // later volumes too.
    p.sim_info.label = request.label;
    p.sim_info.file_system = exfat ? "exFAT" : "NTFS";
    p.sim_info.partition_style = gpt ? "GPT" : "MBR";
    result->output = "simulated format: " + p.sim_info.partition_style + ", " + p.sim_info.file_system + ", label \"" +
                     request.label + "\"\n";
    result->mount_path = p.sim_mount;
    return kErrorSuccess;
}

uint32_t SimUsbBus::do_format_disk(const std::string& drive_path, const FormatRequest& request, FormatResult* result)
{
    std::string loop;
    Plugged copy;
    {
        std::unique_lock<std::mutex> lock(bus_mutex_);
        UnitRef unit;
        if (!unit_of_path_locked(drive_path, &unit, nullptr) || unit.extra_cdrom)
            return Backend::do_format_disk(drive_path, request, result);
        Plugged* p = plugged_locked(unit.id);
        if (simulated_disk_locked(*p)) {
            std::vector<DeviceChange> changes;
            const uint32_t err = simulated_format_locked(*p, request, result, &changes);
            // Released by hand because push takes the same mutex; this is why a unique_lock is
            // used here.
            lock.unlock();
            push(changes);
            return err;
        }
        loop = p->loop;
        copy = *p;
    }
    if (loop.empty())
        return Backend::do_format_disk(drive_path, request, result);
    // Runs without the lock, so queries go on during a long format, and the bridge may leave or be
    // unplugged meanwhile.
    const uint32_t err = options_.image_disks->format(loop, request, options_.mount_root, result);
    if (err == 0) {
        std::vector<DeviceChange> changes;
        {
            std::lock_guard<std::mutex> lock(bus_mutex_);
            // Looked up again by id, as the earlier pointer may be gone. If the bridge is away, no
            // volume change is told, though the format's result is still returned.
            Plugged* p = plugged_locked(copy.id);
            if (p && p->present) {
                // The old volume went away with the old table; the new one arrives.
                if (p->has_volume)
                    changes.push_back(
                        {DeviceChange::kRemoval, kInterfaceVolume, interface_path_locked(*p, false, true)});
                changes.push_back({DeviceChange::kArrival, kInterfaceVolume, interface_path_locked(*p, false, true)});
                p->has_volume = true;
            }
        }
        push(changes);
    }
    return err;
}

}  // namespace platform
