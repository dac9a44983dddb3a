// The device tree of the main window: the model's columns, the cells of a device's row
// (kept in the device record, roles 1000 + column), filling a row from a device's flash
// information, the row rename, a unit's result with the reason it failed, and the device
// selection combo box built from the same list.
// The main window owns the model, the view and the delegate and calls these on the GUI
// thread.
#pragma once

#include <QModelIndex>
#include <QString>
#include <QStringList>

#include "disklist.h"

class QComboBox;
class QStandardItemModel;
class QTreeView;
class TreeStyleDelegate;

namespace DeviceTree {

constexpr int kColumnCount = 21;
enum Column : int {
    ColName = 0,
    ColProgress = 1,
    ColStatus = 2,
    ColFwVer = 3,
    ColBuildDate = 4,
    ColIcModel = 5,
    ColType = 6,
    ColBoot = 7,
    ColSpeed = 8,
    ColManu = 9,
    ColProduct = 10,
    ColScsiVendor = 11,
    ColScsiProduct = 12,
    ColVid = 13,
    ColPid = 14,
    ColSerial = 15,
    ColPt = 16,
    ColFmt = 17,
    ColLtr = 18,
    ColLabel = 19,
    // Why the unit failed (the step message of its FAIL). Shown beside "Update Status".
    ColReason = 20,
};

// The widest the reason column is fitted to, and the narrowest the window lets it become
// to keep the identity columns up to "Serial No." in view; a longer reason is elided in
// the cell and read whole in its tool tip.
constexpr int kReasonMaxWidth = 300;
constexpr int kReasonMinWidth = 120;

// "Device Name", "Update Progress", ... "Label", "Fail Reason".
QStringList headerLabels();
// The columns with their header labels; "Update Progress" stretches, every other section
// is fitted to its contents by fit(). "Fail Reason" is shown right after "Update Status".
// The delegate draws the view's cells.
void setup(QTreeView* view, QStandardItemModel* model, TreeStyleDelegate* delegate);

// After a search: for a device whose row exists (role 501 valid), creates the other
// cells beside its first cell, centred, and keeps every cell's item in the record
// (roles 1000 + column); the progress cell starts at 0. False when the device has no row.
bool addRowCells(QStandardItemModel* model, Dlist::DEVICE_INF& device);

// The new text of a row whose first cell reads oldText, for the device name from its
// flash information: "[Port%d] : " kept when oldText begins with "[Port", the index after
// the last " #" kept, so "[Port3] : Old #0" becomes "[Port3] : New #0" and "Old #1" becomes
// "New #1". An empty name keeps the old text.
QString renamedRowText(const QString& oldText, const QString& deviceName);

// Fills the row of the device of list whose row index equals rowIndex from its flash
// information: renames the row (and the matching entry of deviceCombo), then sets the
// columns 3 to 19. False, with nothing changed, when no device of the list has that row.
bool fillRow(Dlist::list* list, const QModelIndex& rowIndex, const FLASH_INF& info, QComboBox* deviceCombo);

// A unit's result in its row: on a FAIL the reason goes into the "Fail Reason" cell and is
// the tool tip of the status badge and of that cell; a PASS clears both. clearResult
// empties them when a new update begins for the row.
void showResult(QStandardItemModel* model, const QModelIndex& row, bool pass, const QString& reason);
void clearResult(QStandardItemModel* model, const QModelIndex& row);

// Expands the whole tree and fits every column but "Update Progress" to its contents
// ("Fail Reason" to at most kReasonMaxWidth).
void fit(QTreeView* view);
// Fits "Fail Reason" alone, as fit() does: all that a device's result changes.
void fitReason(QTreeView* view);
// Widens every column but "Update Progress" that a cell of `row` does not fit in, as fit()
// measures it ("Fail Reason" to at most kReasonMaxWidth); narrows none. After one row's
// fill it measures that row, not the whole tree: a station's worth of rows filled one by
// one during a run would otherwise hold the GUI thread for a whole fit each.
void fitToRow(QTreeView* view, const QModelIndex& row);

// Rebuilds the device combo box from the list: one entry per device (icon, display name,
// a selection of that device in the user role, its row index in user role + 1), and with
// two or more devices "All Devices" (every device) at index 0, made current. Returns false
// for an empty or missing list (the window then shows "Device not found.").
bool fillDeviceCombo(QComboBox* combo, Dlist::list* list);

}  // namespace DeviceTree
