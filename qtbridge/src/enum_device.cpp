#include "enum_device.h"

#include <QAbstractItemModel>
#include <QPersistentModelIndex>
#include <QSocketNotifier>
#include <QVector>

#include <cctype>

#include "bridge/logger.h"
#include "hotplug_probe.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

void register_types()
{
    Dlist::register_meta_types();
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<uint32_t>("uint32_t");
        qRegisterMetaType<QList<QPersistentModelIndex>>("QList<QPersistentModelIndex>");
        qRegisterMetaType<QVector<int>>("QVector<int>");
        qRegisterMetaType<QAbstractItemModel::LayoutChangeHint>("QAbstractItemModel::LayoutChangeHint");
    });
}

}  // namespace

// --- qDevNotifyPrivateWidget ---

qDevNotifyPrivateWidget::qDevNotifyPrivateWidget(QObject* parent) : QObject(parent)
{
    register_types();
    probe_ = new HotplugProbe;
    probe_->moveToThread(&probe_thread_);
    connect(this, &qDevNotifyPrivateWidget::probe_requested, probe_, &HotplugProbe::probe, Qt::QueuedConnection);
    connect(probe_, &HotplugProbe::probed, this, &qDevNotifyPrivateWidget::receive_probed, Qt::QueuedConnection);
    probe_thread_.setObjectName(QStringLiteral("hotplug probe"));
    probe_thread_.start();
}

qDevNotifyPrivateWidget::~qDevNotifyPrivateWidget()
{
    if (source_)
        source_->set_wakeup(nullptr);  // no wake-up reaches this object from here on
    delete notifier_;
    notifier_ = nullptr;
    disconnect(probe_, nullptr, this, nullptr);
    // No event is taken in or started from here on; the probes under way end within the
    // device lock's time limit, and the probe waits for them.
    probe_thread_.quit();
    probe_thread_.wait();
    delete probe_;
}

BRIDGEMP_LOG_SOURCE(kRegisterDeviceNotificationSource, "qDevNotifyPrivateWidget::register_device_notification");
bool qDevNotifyPrivateWidget::register_device_notification(uint32_t type)
{
    if (!source_) {
        const uint32_t rc = platform::backend().open_device_changes(&source_);
        if (rc != 0 || !source_) {
            source_.reset();
            LOG_AT(LOG_CRITICAL, kRegisterDeviceNotificationSource, "RegisterDeviceNotification Failed. (%s)",
                   system_error_text(rc ? rc : platform::kErrorNotSupported));
            return false;
        }
        if (source_->descriptor() >= 0) {
            notifier_ = new QSocketNotifier(source_->descriptor(), QSocketNotifier::Read, this);
            connect(notifier_, &QSocketNotifier::activated, this, &qDevNotifyPrivateWidget::receive_device_change);
        } else {
            // Windows: the broadcasts arrive on the source's own window thread, which only
            // wakes this object; the events are read here, on its thread.
            source_->set_wakeup([this] {
                QMetaObject::invokeMethod(
                    this, [this] { receive_device_change(); }, Qt::QueuedConnection);
            });
        }
    }
    registered_ |= type & (DEVNOTIFY_DISK | DEVNOTIFY_CDROM | DEVNOTIFY_VOLUME);
    source_->set_kinds(registered_);
    if (const uint32_t err = source_->registration_error()) {
        // The classes before the failed one stay registered; the rest are not reported.
        LOG_AT(LOG_CRITICAL, kRegisterDeviceNotificationSource, "RegisterDeviceNotification Failed. (%s)",
               system_error_text(err));
        return false;
    }
    LOG_AT(LOG_INFO, kRegisterDeviceNotificationSource, "RegisterDeviceNotification Success.");
    return true;
}

BRIDGEMP_LOG_SOURCE(kUnregisterDeviceNotificationSource, "qDevNotifyPrivateWidget::unregister_device_notification");
void qDevNotifyPrivateWidget::unregister_device_notification(uint32_t type)
{
    registered_ &= ~type;
    if (!source_)
        return;
    source_->set_kinds(registered_);
    // The source goes on with the other classes after a failure; it is logged with the
    // system's reason.
    if (const uint32_t err = source_->registration_error()) {
        LOG_AT(LOG_CRITICAL, kUnregisterDeviceNotificationSource, "UnregisterDeviceNotification fail. (%s)",
               system_error_text(err));
    }
}

BRIDGEMP_LOG_SOURCE(kReceiveDeviceChangeSource, "qDevNotifyPrivateWidget::receive_device_change");
void qDevNotifyPrivateWidget::receive_device_change()
{
    if (!source_)
        return;
    platform::DeviceChange change;
    while (source_->read(&change)) {
        // A kind that was just unregistered may still be queued.
        if (!(change.kind & registered_))
            continue;
        Dlist::DEVICE_INF dev;
        std::string path = change.interface_path;
        for (char& c : path)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        LOGW_AT(LOG_DEBUG, kReceiveDeviceChangeSource, L"%s, type = %d",
                platform::wide_from_utf8(change.interface_path).c_str(), static_cast<int>(change.kind));
        dev.setUserData(Dlist::ROLE_INTERFACE_KIND, change.kind);
        dev.setUserData(Dlist::ROLE_INTERFACE_PATH, path);
        emit probe_requested(dev, change.action == platform::DeviceChange::kArrival);
    }
}

void qDevNotifyPrivateWidget::receive_probed(Dlist::DEVICE_INF dev, bool arrival)
{
    if (arrival)
        emit send_Device_Arrival(dev);
    else
        emit send_Device_Removal(dev);
}

// --- qDevNotifyObject ---

qDevNotifyObject::qDevNotifyObject(QObject* parent) : QObject(parent)
{
    connect(&widget_, &qDevNotifyPrivateWidget::send_Device_Arrival, this, &qDevNotifyObject::receive_Device_Arrival);
    connect(&widget_, &qDevNotifyPrivateWidget::send_Device_Removal, this, &qDevNotifyObject::receive_Device_Removal);
}

qDevNotifyObject::~qDevNotifyObject() = default;

void qDevNotifyObject::receive_start_notify(uint32_t type) { widget_.register_device_notification(type); }

void qDevNotifyObject::receive_stop_notify(uint32_t type) { widget_.unregister_device_notification(type); }

void qDevNotifyObject::receive_Device_Arrival(Dlist::DEVICE_INF dev) { emit send_Device_Arrival(dev); }

void qDevNotifyObject::receive_Device_Removal(Dlist::DEVICE_INF dev) { emit send_Device_Removal(dev); }

// --- UsbDetect_Backstage ---

UsbDetect_Backstage::UsbDetect_Backstage(QObject* parent) : QObject(parent)
{
    register_types();
    notify_ = new qDevNotifyObject;
    connect(this, &UsbDetect_Backstage::send_start_notify, notify_, &qDevNotifyObject::receive_start_notify);
    connect(this, &UsbDetect_Backstage::send_stop_notify, notify_, &qDevNotifyObject::receive_stop_notify);
    connect(notify_, &qDevNotifyObject::send_Device_Arrival, this, &UsbDetect_Backstage::receive_Device_Arrival);
    connect(notify_, &qDevNotifyObject::send_Device_Removal, this, &UsbDetect_Backstage::receive_Device_Removal);
}

UsbDetect_Backstage::~UsbDetect_Backstage()
{
    // The receiver goes with its enumerator, and with it the event source and the probe
    // thread.
    delete notify_;
}

void UsbDetect_Backstage::start_device_notify(uint32_t) {}
void UsbDetect_Backstage::stop_device_notify(uint32_t) {}
void UsbDetect_Backstage::receive_Device_Arrival(Dlist::DEVICE_INF) {}
void UsbDetect_Backstage::receive_Device_Removal(Dlist::DEVICE_INF) {}

// --- CREATE_DEVLIST ---

CREATE_DEVLIST::CREATE_DEVLIST(QObject* parent, bool read_ic, bool topology, QStandardItemModel* model)
    : QObject(parent), model_(model), topology_(topology), read_ic_(read_ic)
{}

std::vector<TreeRow> CREATE_DEVLIST::take_rows()
{
    std::lock_guard<std::mutex> lock(rows_mutex_);
    std::vector<TreeRow> out;
    out.swap(rows_);
    return out;
}

int CREATE_DEVLIST::EnumDevice(Dlist::list* pDiskList)
{
    if (pDiskList) {
        pDiskList->clear();
        enum_context ctx;
        ctx.list = pDiskList;
        ctx.topology = topology_;
        ctx.read_ic = read_ic_;
        ctx.model = model_;
        enum_usb_devices(ctx);
        std::lock_guard<std::mutex> lock(rows_mutex_);
        rows_ = std::move(ctx.rows);
    }
    emit Send_Enum_finished();
    return 0;
}

// --- ENUM_DEVICE ---

ENUM_DEVICE::ENUM_DEVICE(QObject* parent, bool read_ic, bool topology, QStandardItemModel* model)
    : UsbDetect_Backstage(parent), model_(model)
{
    // The worker has no parent: an object with a parent cannot move to another thread.
    worker_ = new CREATE_DEVLIST(nullptr, read_ic, topology, model);
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("device search"));
    worker_->moveToThread(thread_);
    connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start(QThread::InheritPriority);
    connect(worker_, &CREATE_DEVLIST::Send_Enum_finished, this, &ENUM_DEVICE::receive_Disklist_ready);
    connect(this, &ENUM_DEVICE::Start_EnumDevice, worker_, &CREATE_DEVLIST::EnumDevice);
    emit send_start_notify(notifyMask_);
}

BRIDGEMP_LOG_SOURCE(kEnumDeviceDestructorSource, "ENUM_DEVICE::~ENUM_DEVICE");
ENUM_DEVICE::~ENUM_DEVICE()
{
    LOG_AT(LOG_INFO, kEnumDeviceDestructorSource, "%s", "");
    disconnect(worker_, nullptr, this, nullptr);
    thread_->quit();
    thread_->wait();
    delete thread_;
    list_.clear();
}

void ENUM_DEVICE::on_autoSearch_setEnabled(bool enable) { autoSearch_ = enable; }

void ENUM_DEVICE::on_searchDevice_triggered() { request_search(); }

void ENUM_DEVICE::request_search()
{
    // One search at a time: the next one starts when the GUI thread has taken the rows of
    // the last, so no search clears the list while its rows are being inserted.
    if (searching_) {
        ++waiting_searches_;
        return;
    }
    searching_ = true;
    emit send_search_prepare();
    emit Start_EnumDevice(&list_);
}

void ENUM_DEVICE::start_device_notify(uint32_t type)
{
    notifyMask_ |= type;
    emit send_start_notify(type);
}

void ENUM_DEVICE::stop_device_notify(uint32_t type)
{
    // Clears the bits: stopping a kind that is not on never starts it.
    notifyMask_ &= ~type;
    emit send_stop_notify(type);
}

BRIDGEMP_LOG_SOURCE(kReceiveDeviceArrivalSource, "ENUM_DEVICE::receive_Device_Arrival");
void ENUM_DEVICE::receive_Device_Arrival(Dlist::DEVICE_INF dev)
{
    LOG_AT(LOG_DEBUG, kReceiveDeviceArrivalSource, "%s, IC_uuid = 0x%08x, trackID = 0x%08x",
           dev.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string()).c_str(),
           dev.userDataOr<uint32_t>(Dlist::ROLE_IC_UUID, 0), dev.userDataOr<uint32_t>(Dlist::ROLE_TRACK_ID, 0));
    emit send_Device_Arrival(dev);
    if (autoSearch_)
        request_search();
}

BRIDGEMP_LOG_SOURCE(kReceiveDeviceRemovalSource, "ENUM_DEVICE::receive_Device_Removal");
void ENUM_DEVICE::receive_Device_Removal(Dlist::DEVICE_INF dev)
{
    LOG_AT(LOG_DEBUG, kReceiveDeviceRemovalSource, "%s, IC_uuid = 0x%08x, trackID = 0x%08x",
           dev.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string()).c_str(),
           dev.userDataOr<uint32_t>(Dlist::ROLE_IC_UUID, 0), dev.userDataOr<uint32_t>(Dlist::ROLE_TRACK_ID, 0));
    emit send_Device_Removal(dev);
    if (autoSearch_)
        request_search();
}

void ENUM_DEVICE::receive_Disklist_ready()
{
    insert_tree_rows(model_, worker_->take_rows(), list_);
    searching_ = false;
    emit diskList_isReady(&list_);
    if (waiting_searches_ > 0 && !searching_) {
        --waiting_searches_;
        request_search();
    }
}
