#include "devicetree.h"

#include <QComboBox>
#include <QHeaderView>
#include <QIcon>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QTreeView>

#include <algorithm>

#include "appresources.h"
#include "treestyledelegate.h"

namespace DeviceTree {

namespace {

QString narrow(const std::string& text) { return QString::fromStdString(text); }

QString wide(const std::wstring& text) { return QString::fromStdWString(text); }

QStandardItem* cell(const Dlist::DEVICE_INF& device, int column)
{
    QStandardItem* item = nullptr;
    device.userData(Dlist::ROLE_CELL_BASE + column, &item);
    return item;
}

}  // namespace

QStringList headerLabels()
{
    return {QStringLiteral("Device Name"),
            QStringLiteral("Update Progress"),
            QStringLiteral("Update Status"),
            QStringLiteral("fwver"),
            QStringLiteral("Build Date"),
            QStringLiteral("IC Model"),
            QStringLiteral("Type"),
            QStringLiteral("Boot"),
            QStringLiteral("Speed"),
            QStringLiteral("Manu"),
            QStringLiteral("Product"),
            QStringLiteral("scsi\nVendor"),
            QStringLiteral("scsi\nProduct"),
            QStringLiteral("VID"),
            QStringLiteral("PID"),
            QStringLiteral("Serial No."),
            QStringLiteral("Pt"),
            QStringLiteral("Fmt"),
            QStringLiteral("Ltr"),
            QStringLiteral("Label"),
            QStringLiteral("Fail Reason")};
}

void setup(QTreeView* view, QStandardItemModel* model, TreeStyleDelegate* delegate)
{
    model->setColumnCount(kColumnCount);
    model->setHorizontalHeaderLabels(headerLabels());
    view->setModel(model);
    view->setItemDelegate(delegate);
    // Every row is as high as the delegate makes each cell (TreeStyleDelegate::sizeHint):
    // told so, the view does not measure all the cells of a row again on each change of
    // one of them (a progress step, a status), which with a station's worth of rows kept
    // the GUI thread for milliseconds per change.
    view->setUniformRowHeights(true);
    QHeaderView* header = view->header();
    header->setStretchLastSection(false);
    // The sections are fitted by fit(), after a fill and on a resize of the window, not by
    // the header's own resize-to-contents mode: that mode measures a whole column again
    // on every change of one of its cells, and with a station's worth of rows each
    // status and information change of an update held the GUI thread for tens of
    // milliseconds.
    for (int c = 0; c < kColumnCount; ++c)
        header->setSectionResizeMode(c, c == ColProgress ? QHeaderView::Stretch : QHeaderView::Interactive);
    // The reason sits beside the badge it explains.
    header->moveSection(header->visualIndex(ColReason), header->visualIndex(ColStatus) + 1);
}

bool addRowCells(QStandardItemModel* model, Dlist::DEVICE_INF& device)
{
    QModelIndex index;
    if (!device.userData(Dlist::ROLE_TREE_INDEX, &index) || !index.isValid() || index.model() != model)
        return false;
    QStandardItem* first = model->itemFromIndex(index);
    if (!first)
        return false;
    QStandardItem* parent = first->parent() ? first->parent() : model->invisibleRootItem();
    device.setUserData(Dlist::ROLE_CELL_BASE, first);
    for (int c = 1; c < kColumnCount; ++c) {
        auto* item = new QStandardItem();
        // A reason is a sentence: it reads from the left, and an elided one keeps its start.
        item->setData(int((c == ColReason ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter),
                      Qt::TextAlignmentRole);
        if (c == ColProgress)
            item->setData(0, Qt::UserRole);
        parent->setChild(first->row(), c, item);
        device.setUserData(Dlist::ROLE_CELL_BASE + c, item);
    }
    return true;
}

QString renamedRowText(const QString& oldText, const QString& deviceName)
{
    if (deviceName.isEmpty())
        return oldText;
    QString prefix;
    const int colon = oldText.indexOf(QLatin1Char(':'));
    if (oldText.startsWith(QLatin1String("[Port")) && colon >= 0)
        prefix = oldText.left(colon) + QStringLiteral(": ");
    const int hash = oldText.lastIndexOf(QLatin1String(" #"));
    const QString suffix = hash >= 0 ? oldText.mid(hash) : QString();
    return prefix + deviceName + suffix;
}

bool fillRow(Dlist::list* list, const QModelIndex& rowIndex, const FLASH_INF& info, QComboBox* deviceCombo)
{
    if (!list || !rowIndex.isValid())
        return false;
    Dlist::DEVICE_INF* device = nullptr;
    for (Dlist::DEVICE_INF& d : *list) {
        QModelIndex index;
        if (d.userData(Dlist::ROLE_TREE_INDEX, &index) && index == rowIndex) {
            device = &d;
            break;
        }
    }
    if (!device)
        return false;

    if (QStandardItem* first = cell(*device, ColName)) {
        const QString old_text = first->text();
        const QString new_text = renamedRowText(old_text, narrow(info.dev_name));
        if (new_text != old_text) {
            first->setText(new_text);
            if (deviceCombo) {
                const int entry =
                    deviceCombo->findData(QVariant::fromValue(rowIndex), Qt::UserRole + 1, Qt::MatchExactly);
                if (entry >= 0)
                    deviceCombo->setItemText(entry, new_text);
            }
        }
    }

    const struct {
        int column;
        QString text;
    } cells[] = {
        {ColFwVer, narrow(info.fw_ver)},
        {ColBuildDate, narrow(info.fw_date)},
        {ColIcModel, narrow(info.ic_model)},
        {ColType, narrow(info.pkg_type)},
        {ColBoot, narrow(info.boot_mode)},
        {ColSpeed, narrow(info.usb_speed)},
        {ColManu, narrow(info.get_param_text(PG_TAG_MANUFACTURE))},
        {ColProduct, narrow(info.get_param_text(PG_TAG_PRODUCT))},
        {ColScsiVendor, narrow(info.get_param_text(PG_TAG_SCSI_VENDOR))},
        {ColScsiProduct, narrow(info.get_param_text(PG_TAG_SCSI_PRODUCT))},
        {ColVid, narrow(info.get_param_text(PG_TAG_VID))},
        {ColPid, narrow(info.get_param_text(PG_TAG_PID))},
        {ColSerial, narrow(info.get_param_text(PG_TAG_SERIAL))},
        {ColPt, wide(info.part_style)},
        {ColFmt, wide(info.fs_name)},
        {ColLtr, narrow(info.drive_letter)},
        {ColLabel, wide(info.vol_label)},
    };
    for (const auto& c : cells) {
        if (QStandardItem* item = cell(*device, c.column))
            item->setText(c.text);
    }
    return true;
}

void showResult(QStandardItemModel* model, const QModelIndex& row, bool pass, const QString& reason)
{
    if (!row.isValid() || row.model() != model)
        return;
    const QString text = pass ? QString() : reason;
    model->setData(row.sibling(row.row(), ColReason), text, Qt::DisplayRole);
    model->setData(row.sibling(row.row(), ColReason), text.isEmpty() ? QVariant() : QVariant(text), Qt::ToolTipRole);
    model->setData(row.sibling(row.row(), ColStatus), text.isEmpty() ? QVariant() : QVariant(text), Qt::ToolTipRole);
}

void clearResult(QStandardItemModel* model, const QModelIndex& row) { showResult(model, row, true, QString()); }

void fit(QTreeView* view)
{
    view->expandAll();
    for (int c = 0; c < kColumnCount; ++c) {
        if (c != ColProgress && c != ColReason)
            view->resizeColumnToContents(c);
    }
    fitReason(view);
}

void fitReason(QTreeView* view)
{
    view->resizeColumnToContents(ColReason);
    if (view->columnWidth(ColReason) > kReasonMaxWidth)
        view->setColumnWidth(ColReason, kReasonMaxWidth);
}

void fitToRow(QTreeView* view, const QModelIndex& row)
{
    if (!row.isValid())
        return;
    // The tree's own column also holds the row's indentation, as the view counts it.
    int level = view->rootIsDecorated() ? 1 : 0;
    for (QModelIndex p = row.parent(); p.isValid(); p = p.parent())
        ++level;
    const int tree_column = view->header()->logicalIndex(0);
    for (int c = 0; c < kColumnCount; ++c) {
        if (c == ColProgress)
            continue;
        int width = view->sizeHintForIndex(row.sibling(row.row(), c)).width();
        if (c == tree_column)
            width += level * view->indentation();
        if (c == ColReason)
            width = std::min(width, kReasonMaxWidth);
        if (width > view->columnWidth(c))
            view->setColumnWidth(c, width);
    }
}

bool fillDeviceCombo(QComboBox* combo, Dlist::list* list)
{
    init_app_resources();
    if (!list || list->empty())
        return false;
    const QIcon icon(QStringLiteral(":/icon/icon_src/flash-drive.png"));
    Dlist::DLIST_SEL all;
    for (Dlist::DEVICE_INF& device : *list) {
        std::string name;
        device.userData(Dlist::ROLE_NAME, &name);
        QModelIndex row;
        device.userData(Dlist::ROLE_TREE_INDEX, &row);
        Dlist::DLIST_SEL one{&device};
        combo->insertItem(combo->count(), icon, QString::fromStdString(name), QVariant::fromValue(one));
        combo->setItemData(combo->count() - 1, QVariant::fromValue(row), Qt::UserRole + 1);
        all.push_back(&device);
    }
    if (all.size() >= 2) {
        combo->insertItem(0, QStringLiteral("All Devices"), QVariant::fromValue(all));
        combo->setCurrentIndex(0);
    }
    return true;
}

}  // namespace DeviceTree
