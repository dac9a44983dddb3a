// The USB walk that finds the attached bridges, and the operations on single devices
// that the hot-plug receiver, the device query and the format use.
//
// A search walks the USB tree the platform reports, from each host controller through
// its root hub, every port and every external hub below it. Each USB device that is not
// a hub and has a disk or CD-ROM unit is asked whether it is a bridge of the family (the
// target check); each accepted device becomes one record in the list, whatever number of
// units it shows. The walk never touches Qt objects: it returns the rows of the device
// tree to create, and the GUI thread inserts them (insert_tree_rows), storing each device
// row's index in its record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disklist.h"

class QStandardItemModel;
class QString;

namespace platform {
struct UsbPort;
}

// Icons of the tree rows (Qt resources of the library).
constexpr const char* USB_ICON_CONTROLLER = ":/enum_usb/usb_icon/controller.png";
constexpr const char* USB_ICON_HUB = ":/enum_usb/usb_icon/hub.png";
constexpr const char* USB_ICON_DEVICE = ":/enum_usb/usb_icon/usb.png";

// One row of the device tree the walk asks for.
struct TreeRow {
    enum Kind { Controller, RootHub, Hub, Device };
    Kind kind = Device;
    int parent = -1;  // index of the parent row in the same vector; -1: the model's root
    std::string icon;
    std::string text;  // UTF-8
    int record = -1;   // device rows: the record's index in the list
};

// One search. The caller owns the list and the model.
struct enum_context {
    Dlist::list* list = nullptr;  // receives the accepted devices
    bool topology = true;         // controller and hub rows, port form of the labels
    bool read_ic = true;          // the target check also identifies the chip (role 22)
    // The device tree model; rows are asked for only when one is given. The walk itself
    // never touches it (it belongs to the GUI thread).
    QStandardItemModel* model = nullptr;
    std::vector<TreeRow> rows;  // out: the rows to create, parents before children
};

// One complete search: appends the accepted devices to the list and the rows to create
// to ctx.rows. The target checks of the devices run side by side; records, labels and
// rows come out in the order of the walk.
void enum_usb_devices(enum_context& ctx);

// Creates the rows of a search in the model (GUI thread) and stores each device row's
// model index as role 501 of its record. Does nothing without a model.
void insert_tree_rows(QStandardItemModel* model, const std::vector<TreeRow>& rows, Dlist::list& list);

// The target check: opens the record's drive path (role 2) and asks whether the device is
// a bridge of the family; writes roles 22 (with read_ic), 3, 23 and 24. A bridge that
// passed the family and chip checks stays accepted when a later step fails (it then
// carries no roles 3, 23 and 24).
bool isTarget_common(Dlist::DEVICE_INF& dev, bool read_ic);
// The target check, then, when it passes, role 103 and the location roles.
bool probe_target(Dlist::DEVICE_INF& dev, bool read_ic);

// The drive path of the last unit (in the system's order) below a USB device.
bool find_storage_path(const platform::UsbPort& node, std::string* path);
// The drive path of a disk or CD-ROM interface, "" when it cannot be asked.
std::string drive_path_from_interface(const std::string& interface_path);
// The device number a drive path carries and its device type; -1 and type 0 when the
// path names neither a disk nor a CD-ROM.
int32_t parse_drive_path(const std::string& path, int32_t* type);
// Roles 101, 105 and 104 from the unit that role 2 names.
void add_location_roles(Dlist::DEVICE_INF& dev);
// The mount path standing for the drive letter of the volume on a drive; false and an
// empty letter when none is mounted.
bool find_drive_letter(const std::string& drive_path, std::string* letter);
// Label, file system and partition style of a mounted volume, each left at default_text
// when it cannot be read or letter is empty; the read-only flag only on success.
void get_volume_info(const std::string& letter, std::wstring* label, std::wstring* fs_name, std::wstring* part_style,
                     bool* read_only, const std::wstring& default_text);
// A wide text of `bytes` bytes as a new zero-terminated 8-bit text (the caller frees it
// with delete[]), or null on failure.
char* wide_to_ansi(const wchar_t* text, size_t bytes);

// Runs work(0) .. work(count - 1) side by side on a pool of threads that is kept between
// searches and queries (starting a thread per device each time costs more than the
// device's own work), and returns when all have finished.
void run_side_by_side(size_t count, const std::function<void(size_t)>& work);

// Text a device reported, made fit to show: invalid UTF-8 becomes U+FFFD and control
// characters their "\xNN" escapes.
QString printable_text(const std::string& text);
