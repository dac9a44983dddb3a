// The hot-plug probe: the target checks of arrived disk, CD-ROM and volume interfaces,
// off the GUI thread, for the hot-plug receiver (qDevNotifyPrivateWidget).
//
// Each event is first taken in on the probe's own thread, one after another in the order
// the events came: an arrival gets its drive path (role 2) and the key of the device it
// belongs to (Backend::device_key: one key for every unit of a bridge); a removal gets an
// empty drive path and the key its unit's arrival had. Probes of one device then run one
// after another, in the events' order; probes of different devices run side by side on
// threads of a pool, so that a device a worker holds (whose probe waits up to 10 seconds
// for the hold) keeps no other device's probe waiting.
//
// The results are announced through probed() in the order of the events, with one
// exception: once a probe has to wait for another thread's hold, the events of that
// device no longer keep the events after them waiting; each is announced as soon as it
// is done and the events before it are announced. The events of one device are always
// announced in their order.
#pragma once

#include <QObject>
#include <QThreadPool>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "disklist.h"

class HotplugProbe : public QObject {
    Q_OBJECT
public:
    HotplugProbe();
    // Waits for the probes under way (each ends within the device lock's time limit);
    // events not yet probed are dropped. Destroy it once its thread has stopped.
    ~HotplugProbe() override;

public slots:
    // Takes one event in; on the probe's thread.
    void probe(Dlist::DEVICE_INF dev, bool arrival);

signals:
    void probed(Dlist::DEVICE_INF dev, bool arrival);

private:
    struct Event {
        uint64_t number = 0;  // the events' order
        std::string key;      // the device it belongs to
        Dlist::DEVICE_INF dev;
        bool arrival = false;
        bool started = false;
        bool done = false;
        bool aside = false;  // its device is held: it keeps no later event waiting
    };

    Event* find(uint64_t number);
    // Starts the oldest event of a device not yet started, unless one of the device's
    // probes is under way. Events with nothing to ask are done at once.
    void start_next(const std::string& key);
    // A probe has to wait for another thread's hold (told by the probe's thread).
    void waiting(uint64_t number);
    // A probe is done (told by the probe's thread).
    void finished(uint64_t number, Dlist::DEVICE_INF dev);
    // Announces every done event that nothing before it keeps waiting.
    void announce();

    // Everything below is touched on the probe's thread only.
    std::deque<Event> events_;                        // not yet announced, in order
    std::set<std::string> running_;                   // devices with a probe under way
    std::set<std::string> held_;                      // devices whose probe waits for a hold
    std::map<std::string, std::string> key_of_unit_;  // interface path -> device, from arrivals
    uint64_t next_number_ = 0;
    QThreadPool pool_;
};
