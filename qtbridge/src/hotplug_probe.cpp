#include "hotplug_probe.h"

#include <vector>

#include "enum_usb_common.h"
#include "platform/platform.h"

namespace {

// One thread for each device probed at once, which is never more than the units on the
// station; threads left idle end after a while.
constexpr int kProbeThreads = 256;

}  // namespace

HotplugProbe::HotplugProbe() { pool_.setMaxThreadCount(kProbeThreads); }

HotplugProbe::~HotplugProbe() { pool_.waitForDone(); }

void HotplugProbe::probe(Dlist::DEVICE_INF dev, bool arrival)
{
    const std::string unit = dev.userDataOr<std::string>(Dlist::ROLE_INTERFACE_PATH, std::string());
    std::string key;
    if (arrival) {
        const std::string path = drive_path_from_interface(unit);
        dev.setUserData(Dlist::ROLE_DRIVE_PATH, path);
        // Without a drive path (the unit went away again) the unit stands for itself.
        key = path.empty() ? unit : platform::backend().device_key(path);
        key_of_unit_[unit] = key;
    } else {
        dev.setUserData(Dlist::ROLE_DRIVE_PATH, std::string());
        // The unit is gone and names no device any more: it goes with the device its
        // arrival named, after that arrival. A unit that arrived before the receiver
        // started stands for itself.
        auto it = key_of_unit_.find(unit);
        if (it != key_of_unit_.end()) {
            key = it->second;
            key_of_unit_.erase(it);
        } else {
            key = unit;
        }
    }
    Event event;
    event.number = next_number_++;
    event.key = key;
    event.dev = dev;
    event.arrival = arrival;
    event.aside = held_.count(key) != 0;
    events_.push_back(event);
    start_next(key);
    announce();
}

HotplugProbe::Event* HotplugProbe::find(uint64_t number)
{
    for (Event& e : events_)
        if (e.number == number)
            return &e;
    return nullptr;
}

void HotplugProbe::start_next(const std::string& key)
{
    if (running_.count(key))
        return;
    for (Event& e : events_) {
        if (e.key != key || e.started)
            continue;
        e.started = true;
        // A removal, or an arrival without a drive path, has nothing to ask.
        if (!e.arrival || e.dev.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string()).empty()) {
            e.done = true;
            continue;
        }
        running_.insert(key);
        const uint64_t number = e.number;
        Dlist::DEVICE_INF dev = e.dev;
        pool_.start([this, number, dev]() mutable {
            {
                // A device another thread holds makes the probe wait: from then on its
                // events let the others go ahead.
                Dlist::WaitNotice notice([this, number] {
                    QMetaObject::invokeMethod(
                        this, [this, number] { waiting(number); }, Qt::QueuedConnection);
                });
                probe_target(dev, false);
            }
            QMetaObject::invokeMethod(
                this, [this, number, dev] { finished(number, dev); }, Qt::QueuedConnection);
        });
        return;
    }
}

void HotplugProbe::waiting(uint64_t number)
{
    Event* event = find(number);
    if (!event || event->done)
        return;
    const std::string key = event->key;
    held_.insert(key);
    for (Event& e : events_)
        if (e.key == key && !e.done)
            e.aside = true;
    announce();
}

void HotplugProbe::finished(uint64_t number, Dlist::DEVICE_INF dev)
{
    Event* event = find(number);
    if (!event)
        return;
    event->dev = dev;
    event->done = true;
    const std::string key = event->key;
    running_.erase(key);
    held_.erase(key);
    start_next(key);
    announce();
}

void HotplugProbe::announce()
{
    std::vector<Event> due;
    // An event not done keeps every later one waiting, unless its device is held.
    bool kept = false;
    for (auto it = events_.begin(); it != events_.end();) {
        if (it->done && !kept) {
            due.push_back(*it);
            it = events_.erase(it);
            continue;
        }
        if (!it->done && !it->aside)
            kept = true;
        ++it;
    }
    for (const Event& e : due)
        emit probed(e.dev, e.arrival);
}
