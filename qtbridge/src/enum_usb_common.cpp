#include "enum_usb_common.h"

#include <QIcon>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QString>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "bridge/failure.h"
#include "bridge/icmodel.h"
#include "bridge/logger.h"
#include "protocol/protocol.h"
#include "bridge/sptiusb.h"
#include "platform/platform.h"
#include "platform/text.h"

// Resources of a static library are registered by name, outside any namespace.
static void init_usb_icons() { Q_INIT_RESOURCE(enum_usb); }

namespace {

// Threads kept between searches and queries. A thread that has nothing to do for a
// minute ends; the pool never ends (its threads may still wait on it at exit).
class DevicePool {
public:
    static DevicePool& instance()
    {
        static DevicePool* pool = new DevicePool;
        return *pool;
    }

    void run(std::function<void()> task)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        // An idle thread that was woken counts as idle until it takes its task: a burst of
        // tasks beyond the idle threads gets threads of its own, not a queue behind them.
        if (tasks_.size() <= static_cast<size_t>(idle_)) {
            wake_.notify_one();
        } else if (threads_ < kMaxThreads) {
            ++threads_;
            std::thread([this] { serve(); }).detach();
        }
    }

private:
    // One per bridge of a station of two controllers; more bridges wait for a thread.
    static constexpr int kMaxThreads = 128;

    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            const bool got = wake_.wait_for(lock, std::chrono::seconds(60), [this] { return !tasks_.empty(); });
            --idle_;
            if (!got) {
                --threads_;
                return;
            }
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    int threads_ = 0;
    int idle_ = 0;
};

// A USB device the walk found with a unit below it, waiting for its target check.
struct Candidate {
    uint32_t port = 0;
    int hub_row = -1;
    int row = -1;  // its place among the rows of the walk (a model is given)
    Dlist::DEVICE_INF record;
    platform::StorageUnit unit;  // the unit the drive path names
    bool accepted = false;
};

class Walk {
public:
    explicit Walk(enum_context& ctx) : ctx_(ctx) {}

    void run()
    {
        platform::UsbTopology topology;
        // Without the list of host controllers there is nothing to walk.
        if (platform::backend().usb_topology(&topology) != 0)
            return;
        for (const platform::UsbController& c : topology.controllers) {
            int parent = -1;
            if (make_hub_rows()) {
                const std::string text = c.description.empty() ? c.interface_path : c.description;
                parent = add_row(TreeRow::Controller, -1, USB_ICON_CONTROLLER, text);
            }
            for (const platform::UsbHub& root : c.root_hubs)
                hub(root, parent, 0, std::string(), true);
        }
        probe_all();
        finish();
    }

private:
    bool make_hub_rows() const { return ctx_.topology && ctx_.model; }

    // Rows are collected in the order of the walk, a device's row kept in its place until
    // its target check has answered; finish() drops the rows of devices not accepted.
    int add_row(TreeRow::Kind kind, int parent, const char* icon, const std::string& text)
    {
        TreeRow r;
        r.kind = kind;
        r.parent = parent;
        r.icon = icon;
        r.text = text;
        walk_rows_.push_back(std::move(r));
        return static_cast<int>(walk_rows_.size()) - 1;
    }

    void hub(const platform::UsbHub& h, int parent, uint32_t port, const std::string& description, bool root)
    {
        int hub_row = parent;
        if (make_hub_rows()) {
            // Labels are built as the system's 260-character buffers hold them.
            std::string label;
            if (root) {
                label = "Root Hub";
            } else {
                char prefix[32];
                std::snprintf(prefix, sizeof prefix, "[Port%u] : ", port);
                label = prefix + (description.empty() ? h.name : description);
            }
            if (label.size() > 259)
                label.resize(259);
            hub_row = add_row(root ? TreeRow::RootHub : TreeRow::Hub, parent, USB_ICON_HUB, label);
        }
        for (const platform::UsbPort& p : h.ports) {
            if (!p.connected)
                continue;
            if (p.is_hub) {
                if (p.hub)
                    hub(*p.hub, hub_row, p.number, p.description.empty() ? p.hub->description : p.description, false);
                continue;
            }
            // A device the system could not name was not found.
            if (p.description.empty() && p.instance_id.empty())
                continue;
            device(p, hub_row);
        }
    }

    void device(const platform::UsbPort& node, int hub_row)
    {
        std::string path;
        if (!find_storage_path(node, &path))
            return;
        Candidate c;
        c.port = node.number;
        c.hub_row = hub_row;
        if (ctx_.model)
            c.row = add_row(TreeRow::Device, ctx_.topology ? hub_row : -1, USB_ICON_DEVICE, std::string());
        c.record.setUserData(Dlist::ROLE_DRIVE_PATH, path);
        for (const platform::StorageUnit& u : node.units)
            if (platform::backend().drive_path(u.device_type, u.device_number) == path)
                c.unit = u;
        candidates_.push_back(std::move(c));
    }

    // The target checks talk to different bridges; they run side by side, so that a search
    // of many bridges takes about as long as a search of one.
    void probe_all()
    {
        run_side_by_side(candidates_.size(), [this](size_t i) {
            Candidate& c = candidates_[i];
            c.accepted = isTarget_common(c.record, ctx_.read_ic);
            if (c.accepted) {
                int32_t type = 0;
                c.record.setUserData(
                    Dlist::ROLE_DRIVE_NUMBER,
                    parse_drive_path(c.record.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, ""), &type));
                // The location roles of the unit, as add_location_roles finds them, from the
                // tree the walk already has (asking for every unit again per device would
                // make a search of many bridges slow).
                c.record.setUserData(Dlist::ROLE_INTERFACE_PATH, c.unit.interface_path);
                c.record.setUserData(Dlist::ROLE_INSTANCE, c.unit.instance_id);
                c.record.setUserData(Dlist::ROLE_PARENT_INSTANCE, c.unit.parent_instance_id);
            }
        });
    }

    // Labels, rows and list entries in the order of the walk.
    void finish()
    {
        std::vector<bool> keep(walk_rows_.size(), true);
        for (Candidate& c : candidates_) {
            if (!c.accepted) {
                if (c.row >= 0)
                    keep[static_cast<size_t>(c.row)] = false;
                continue;
            }
            const std::string name = c.record.userDataOr<std::string>(Dlist::ROLE_NAME, std::string());
            char label[260];
            const size_t index = ctx_.list->size();
            if (ctx_.topology)
                std::snprintf(label, sizeof label, "[Port%u] : %s #%zu", c.port, name.c_str(), index);
            else
                std::snprintf(label, sizeof label, "%s #%zu", name.c_str(), index);
            c.record.setUserData(Dlist::ROLE_NAME, std::string(label));
            if (c.row >= 0) {
                TreeRow& r = walk_rows_[static_cast<size_t>(c.row)];
                r.text = label;
                r.record = static_cast<int>(index);
            }
            ctx_.list->push_back(c.record);
        }
        // Parents come before their children, so one pass renumbers them.
        std::vector<int> placed(walk_rows_.size(), -1);
        for (size_t i = 0; i < walk_rows_.size(); ++i) {
            if (!keep[i])
                continue;
            TreeRow r = std::move(walk_rows_[i]);
            r.parent = r.parent >= 0 ? placed[static_cast<size_t>(r.parent)] : -1;
            placed[i] = static_cast<int>(ctx_.rows.size());
            ctx_.rows.push_back(std::move(r));
        }
    }

    enum_context& ctx_;
    std::vector<Candidate> candidates_;
    std::vector<TreeRow> walk_rows_;
};

}  // namespace

void run_side_by_side(size_t count, const std::function<void(size_t)>& work)
{
    if (count == 0)
        return;
    if (count == 1) {
        work(0);
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    size_t left = count;
    for (size_t i = 0; i < count; ++i) {
        DevicePool::instance().run([&, i] {
            work(i);
            std::lock_guard<std::mutex> lock(m);
            if (--left == 0)
                cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return left == 0; });
}

void enum_usb_devices(enum_context& ctx)
{
    if (!ctx.list)
        return;
    Walk(ctx).run();
}

void insert_tree_rows(QStandardItemModel* model, const std::vector<TreeRow>& rows, Dlist::list& list)
{
    if (!model)
        return;
    init_usb_icons();
    std::vector<QStandardItem*> items(rows.size(), nullptr);
    for (size_t i = 0; i < rows.size(); ++i) {
        const TreeRow& r = rows[i];
        auto* item = new QStandardItem(QIcon(QString::fromLatin1(r.icon.c_str())), printable_text(r.text));
        QStandardItem* parent = r.parent >= 0 && static_cast<size_t>(r.parent) < i
                                    ? items[static_cast<size_t>(r.parent)]
                                    : model->invisibleRootItem();
        parent->appendRow(item);
        items[i] = item;
        if (r.kind == TreeRow::Device && r.record >= 0 && static_cast<size_t>(r.record) < list.size())
            list[static_cast<size_t>(r.record)].setUserData(Dlist::ROLE_TREE_INDEX, item->index());
    }
}

BRIDGEMP_LOG_SOURCE(kIsTargetCommonSource, "isTarget_common");
bool isTarget_common(Dlist::DEVICE_INF& dev, bool read_ic)
{
    SptiUsb usb;
    bool result = false;
    Dlist::DeviceHold hold(dev);
    if (!hold.ok())
        return false;
    // A failure after the family (and chip) check leaves the bridge accepted, without the
    // identity roles.
    catch_failure(FailureLog(kIsTargetCommonSource), [&] {
        result = usb.is_supported_bridge(dev);
        if (result && read_ic) {
            IC chip;
            result = usb.get_IC_p(dev, &chip);
            if (result)
                dev.setUserData(Dlist::ROLE_IC, chip);
        }
        if (!result)
            return 0;
        if (usb.fw_write_unlock(dev) != 0)
            throw Failure(-1, "FW unlock write failed");
        std::string name;
        if (usb.get_device_str(dev, &name) != 0)
            throw Failure(-1, "Inquiry device failed.");
        uint32_t track_id = 0;
        if (usb.write_trackID_autogen(dev, &track_id) != 0)
            throw Failure(-1, "Write trackID failed.");
        uint32_t uuid = CHIP_UUID_UNKNOWN;
        if (usb.efuse_read_ic_uuid(dev, &uuid) != 0)
            throw Failure(-1, "Read efuse ic uuid failed.");
        dev.setUserData(Dlist::ROLE_NAME, name);
        dev.setUserData(Dlist::ROLE_TRACK_ID, track_id);
        dev.setUserData(Dlist::ROLE_IC_UUID, uuid);
        return 0;
    });
    return result;
}

bool probe_target(Dlist::DEVICE_INF& dev, bool read_ic)
{
    const bool accepted = isTarget_common(dev, read_ic);
    if (accepted) {
        int32_t type = 0;
        dev.setUserData(Dlist::ROLE_DRIVE_NUMBER,
                        parse_drive_path(dev.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, ""), &type));
        add_location_roles(dev);
    }
    return accepted;
}

bool find_storage_path(const platform::UsbPort& node, std::string* path)
{
    path->clear();
    bool found = false;
    // A bridge that shows a disk and a CD-ROM unit is known by the unit that comes last.
    for (const platform::StorageUnit& u : node.units) {
        const std::string p = platform::backend().drive_path(u.device_type, u.device_number);
        if (p.empty())
            continue;
        *path = p;
        found = true;
    }
    return found;
}

std::string drive_path_from_interface(const std::string& interface_path)
{
    platform::StorageDeviceNumber n;
    if (interface_path.empty() || platform::backend().storage_device_number(interface_path, &n) != 0)
        return std::string();
    return platform::backend().drive_path(n.device_type, n.device_number);
}

int32_t parse_drive_path(const std::string& path, int32_t* type)
{
    return platform::backend().parse_drive_path(path, type);
}

void add_location_roles(Dlist::DEVICE_INF& dev)
{
    int32_t type = 0;
    const int32_t number = parse_drive_path(dev.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, ""), &type);
    if (type != platform::kDeviceTypeDisk && type != platform::kDeviceTypeCdrom)
        return;
    std::vector<platform::StorageUnit> units;
    if (platform::backend().storage_units(&units) != 0)
        return;
    for (const platform::StorageUnit& u : units) {
        if (u.device_type != type || u.device_number != number)
            continue;
        // A later match would overwrite the roles, as the walk over the units goes to the end.
        dev.setUserData(Dlist::ROLE_INTERFACE_PATH, u.interface_path);
        dev.setUserData(Dlist::ROLE_INSTANCE, u.instance_id);
        dev.setUserData(Dlist::ROLE_PARENT_INSTANCE, u.parent_instance_id);
    }
}

bool find_drive_letter(const std::string& drive_path, std::string* letter)
{
    letter->clear();
    std::string mount;
    if (drive_path.empty() || platform::backend().find_volume(drive_path, &mount) != 0 || mount.empty())
        return false;
    *letter = mount;
    return true;
}

void get_volume_info(const std::string& letter, std::wstring* label, std::wstring* fs_name, std::wstring* part_style,
                     bool* read_only, const std::wstring& default_text)
{
    *label = default_text;
    *fs_name = default_text;
    *part_style = default_text;
    if (letter.empty())
        return;
    platform::VolumeInfo info;
    if (platform::backend().volume_info(letter, &info) != 0)
        return;
    *label = platform::wide_from_utf8(info.label);
    *fs_name = platform::wide_from_utf8(info.file_system);
    if (info.partition_style == "MBR" || info.partition_style == "GPT" || info.partition_style == "RAW")
        *part_style = platform::wide_from_utf8(info.partition_style);
    if (read_only)
        *read_only = info.read_only;
}

char* wide_to_ansi(const wchar_t* text, size_t bytes)
{
    if (!text)
        return nullptr;
    const std::string narrow = platform::utf8_from_wide(text, bytes / sizeof(wchar_t));
    char* out = new (std::nothrow) char[narrow.size() + 1];
    if (!out)
        return nullptr;
    std::copy(narrow.begin(), narrow.end(), out);
    out[narrow.size()] = 0;
    return out;
}

QString printable_text(const std::string& text)
{
    const QString in = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    QString out;
    out.reserve(in.size());
    for (const QChar c : in) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}
