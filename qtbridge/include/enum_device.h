// The device enumerator and the hot-plug receiver.
//
// ENUM_DEVICE owns the device list and a worker, CREATE_DEVLIST, that runs the USB walk on
// a thread of its own whenever a search is asked for; the GUI thread then inserts the
// search's tree rows and the enumerator announces the finished list. Searches asked for
// while one runs follow one after another, each announced by send_search_prepare() when
// it starts and by diskList_isReady() when its list is complete.
//
// The hot-plug receiver (UsbDetect_Backstage, the base of ENUM_DEVICE, with
// qDevNotifyObject and qDevNotifyPrivateWidget) watches the platform's source of disk,
// CD-ROM and volume arrivals and removals with a QSocketNotifier, turns each event into a
// record (roles 101 lower-cased, 102 and 2; with 3, 23, 24, 103 and the location roles
// when the target check passes) and hands it on. The target checks of arrivals run off
// the GUI thread (HotplugProbe, hotplug_probe.h), so the GUI thread never waits for a
// device: one device's events one after another, different devices' side by side, so
// that a device a worker holds keeps no other device's arrival waiting. The records come
// back and are announced in the order the events came, except that the events of a held
// device let the others go ahead.
#pragma once

#include <QObject>
#include <QThread>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "disklist.h"
#include "enum_usb_common.h"

class QSocketNotifier;
class QStandardItemModel;

namespace platform {
class DeviceChangeSource;
}

// Notification types: one bit per device-interface class.
constexpr uint32_t DEVNOTIFY_DISK = 1;
constexpr uint32_t DEVNOTIFY_CDROM = 2;
constexpr uint32_t DEVNOTIFY_VOLUME = 4;

class HotplugProbe;

// Receives the platform's device-change events. On Windows its native window is the
// target of the device-change messages; elsewhere it watches the platform's event source.
class qDevNotifyPrivateWidget : public QObject {
    Q_OBJECT
public:
    explicit qDevNotifyPrivateWidget(QObject* parent = nullptr);
    ~qDevNotifyPrivateWidget() override;

    // Starts reporting the classes of type (added to those already reported). False, with
    // a logged reason, when the platform has no event source.
    bool register_device_notification(uint32_t type);
    // Stops reporting the classes of type; a class the system would not let go of is
    // logged ("UnregisterDeviceNotification fail. (%s)") and the others are let go all
    // the same.
    void unregister_device_notification(uint32_t type);
    uint32_t registered() const { return registered_; }

signals:
    void send_Device_Arrival(Dlist::DEVICE_INF dev);
    void send_Device_Removal(Dlist::DEVICE_INF dev);
    // To the probe's thread.
    void probe_requested(Dlist::DEVICE_INF dev, bool arrival);

private slots:
    void receive_device_change();
    void receive_probed(Dlist::DEVICE_INF dev, bool arrival);

private:
    std::unique_ptr<platform::DeviceChangeSource> source_;
    QSocketNotifier* notifier_ = nullptr;
    uint32_t registered_ = 0;
    QThread probe_thread_;
    HotplugProbe* probe_ = nullptr;
};

class qDevNotifyObject : public QObject {
    Q_OBJECT
public:
    explicit qDevNotifyObject(QObject* parent = nullptr);
    ~qDevNotifyObject() override;
    qDevNotifyPrivateWidget& widget() { return widget_; }

signals:
    void send_Device_Arrival(Dlist::DEVICE_INF dev);
    void send_Device_Removal(Dlist::DEVICE_INF dev);

public slots:
    void receive_start_notify(uint32_t type);
    void receive_stop_notify(uint32_t type);

private slots:
    void receive_Device_Arrival(Dlist::DEVICE_INF dev);
    void receive_Device_Removal(Dlist::DEVICE_INF dev);

private:
    qDevNotifyPrivateWidget widget_;
};

class UsbDetect_Backstage : public QObject {
    Q_OBJECT
public:
    explicit UsbDetect_Backstage(QObject* parent = nullptr);
    ~UsbDetect_Backstage() override;

signals:
    void send_start_notify(uint32_t type);
    void send_stop_notify(uint32_t type);

public slots:
    virtual void start_device_notify(uint32_t type);
    virtual void stop_device_notify(uint32_t type);
    virtual void receive_Device_Arrival(Dlist::DEVICE_INF dev);
    virtual void receive_Device_Removal(Dlist::DEVICE_INF dev);

protected:
    qDevNotifyObject* notify_object() const { return notify_; }

private:
    qDevNotifyObject* notify_ = nullptr;
};

// Runs the USB walk in the enumerator's worker thread.
class CREATE_DEVLIST : public QObject {
    Q_OBJECT
public:
    CREATE_DEVLIST(QObject* parent, bool read_ic, bool topology, QStandardItemModel* model);

    // The tree rows of the last finished search (taken once).
    std::vector<TreeRow> take_rows();

public slots:
    int EnumDevice(Dlist::list* pDiskList);

signals:
    void Send_Enum_finished();

private:
    QStandardItemModel* model_;
    bool topology_;
    bool read_ic_;
    std::mutex rows_mutex_;
    std::vector<TreeRow> rows_;
};

class ENUM_DEVICE : public UsbDetect_Backstage {
    Q_OBJECT
public:
    ENUM_DEVICE(QObject* parent, bool read_ic, bool topology, QStandardItemModel* model);
    ~ENUM_DEVICE() override;

    Dlist::list& list() { return list_; }
    uint32_t notifyMask() const { return notifyMask_; }
    bool autoSearch() const { return autoSearch_; }

signals:
    void send_search_prepare();
    void diskList_isReady(Dlist::list* pDiskList);
    void send_Device_Arrival(Dlist::DEVICE_INF dev);
    void send_Device_Removal(Dlist::DEVICE_INF dev);
    // Carries a search request to the worker thread (used by the enumerator only).
    void Start_EnumDevice(Dlist::list* pDiskList);

public slots:
    void on_autoSearch_setEnabled(bool enable);
    void on_searchDevice_triggered();
    void start_device_notify(uint32_t type) override;
    void stop_device_notify(uint32_t type) override;

private slots:
    void receive_Device_Arrival(Dlist::DEVICE_INF dev) override;
    void receive_Device_Removal(Dlist::DEVICE_INF dev) override;
    void receive_Disklist_ready();

private:
    void request_search();

    QThread* thread_;
    CREATE_DEVLIST* worker_;
    Dlist::list list_;
    uint32_t notifyMask_ = DEVNOTIFY_DISK | DEVNOTIFY_CDROM;
    bool autoSearch_ = false;
    QStandardItemModel* model_;
    bool searching_ = false;
    int waiting_searches_ = 0;
};
