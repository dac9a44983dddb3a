// The device tree: the model's columns, the cells of a device's row, filling a row from
// flash information with the row rename, the device combo box, and the delegate's progress
// bars and badges drawn into an image.
#include <QComboBox>
#include <QHeaderView>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

#include <gtest/gtest.h>

#include <vector>

#include "devicetree.h"
#include "mptreeview.h"
#include "treestyledelegate.h"
#include "ui_test_util.h"

namespace {

// A model with one hub item and a first cell per device, as a search leaves it.
class DeviceRows : public ::testing::Test {
protected:
    // The two records in list_ mirror the hub's two child rows, so device 0 is child row 0 with
    // port prefix and index, and device 1 is child row 1 with an index alone. The tests rely on
    // this pairing.
    DeviceRows()
    {
        Dlist::register_meta_types();
        DeviceTree::setup(&view_, &model_, &delegate_);
        auto* hub = new QStandardItem(QStringLiteral("[Port1] : Hub"));
        // The hub must join the model before its children do: an item outside a model has an
        // invalid index, and first->index() below would then store nothing usable.
        model_.appendRow(hub);
        const char* labels[] = {"[Port3] : Old Name #0", "Other #1"};
        for (const char* label : labels) {
            auto* first = new QStandardItem(QString::fromLatin1(label));
            hub->appendRow(first);
            Dlist::DEVICE_INF d;
            d.setUserData(Dlist::ROLE_NAME, std::string(label));
            d.setUserData(Dlist::ROLE_TREE_INDEX, first->index());
            list_.push_back(d);
        }
        // The loop takes references because the cells are stored in the record itself, where
        // cell() looks them up; filling a copy would lose them. EXPECT is used since a fatal
        // ASSERT cannot stand in a constructor.
        for (Dlist::DEVICE_INF& d : list_)
            EXPECT_TRUE(DeviceTree::addRowCells(&model_, d));
    }
    // Reads the cell back from the record, not from the model, so a test sees the same pointer the
    // row filling uses. It starts as null, so a lookup that writes nothing gives null.
    QStandardItem* cell(size_t device, int column)
    {
        QStandardItem* item = nullptr;
        list_[device].userData(Dlist::ROLE_CELL_BASE + column, &item);
        return item;
    }
    // A record without a stored index gives an invalid QModelIndex.
    QModelIndex row(size_t device) { return list_[device].userDataOr(Dlist::ROLE_TREE_INDEX, QModelIndex()); }

    MpTreeView view_;
    QStandardItemModel model_;
    TreeStyleDelegate delegate_;
    // Members are destroyed in reverse order, so the records with their raw cell pointers go
    // before the model that owns the items.
    Dlist::list list_;
};

TEST_F(DeviceRows, ModelColumnsAndRowCells)
{
    EXPECT_EQ(view_.minimumHeight(), 350);
    // Fatal, since the checks below read columns up to number 20.
    ASSERT_EQ(model_.columnCount(), 21);
    EXPECT_EQ(model_.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Device Name"));
    EXPECT_EQ(model_.headerData(11, Qt::Horizontal).toString(), QStringLiteral("scsi\nVendor"));
    EXPECT_EQ(model_.headerData(19, Qt::Horizontal).toString(), QStringLiteral("Label"));
    EXPECT_EQ(model_.headerData(20, Qt::Horizontal).toString(), QStringLiteral("Fail Reason"));
    // The reason is shown right after the status badge; the other columns keep their order.
    EXPECT_EQ(view_.header()->visualIndex(20), 3);
    // Logical column 20 moves to visual place 3, so logical 0 to 2 stay where they are and 3 to 19
    // each shift by one: 3 goes to 4, 19 goes to 20. Code that addresses cells uses the logical
    // number and is not affected.
    EXPECT_EQ(view_.header()->visualIndex(2), 2);
    EXPECT_EQ(view_.header()->visualIndex(3), 4);
    EXPECT_EQ(view_.header()->visualIndex(19), 20);
    // A stretched section takes the width the others leave over, so the progress column cannot be
    // fitted to its contents; the fit tests below leave it out for that reason.
    EXPECT_EQ(view_.header()->sectionResizeMode(1), QHeaderView::Stretch);
    EXPECT_EQ(view_.header()->sectionResizeMode(5), QHeaderView::Interactive);
    EXPECT_EQ(view_.itemDelegate(), &delegate_);

    QStandardItem* hub = model_.item(0);
    ASSERT_EQ(hub->columnCount(), 21);
    for (int c = 0; c < 21; ++c) {
        SCOPED_TRACE(c);
        ASSERT_NE(cell(1, c), nullptr);
        // The record must hold the very item shown in the tree; a separate item with equal
        // contents would take updates that never reach the view.
        EXPECT_EQ(cell(1, c), hub->child(1, c));
        // 0x84 is AlignHCenter (0x4) with AlignVCenter (0x80). Column 0 is the fixture's own item
        // and column 20 is aligned differently, so both are left out.
        if (c > 0 && c < 20) {
            EXPECT_EQ(cell(1, c)->data(Qt::TextAlignmentRole).toInt(), 0x84);
        }
    }
    // A reason reads from the left.
    EXPECT_EQ(cell(1, 20)->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft | Qt::AlignVCenter));
    // The progress cell starts with a value of 0, while the status cell carries no value in that
    // role.
    EXPECT_EQ(cell(0, 1)->data(Qt::UserRole).toInt(), 0);
    EXPECT_FALSE(cell(0, 2)->data(Qt::UserRole).isValid());

    // A record with no tree index has no row to extend, so the call must report false.
    Dlist::DEVICE_INF rowless;
    EXPECT_FALSE(DeviceTree::addRowCells(&model_, rowless));
}

// The new name replaces what stands between a leading "[...] : " and the last " #number". In "Name
// #with #hash #12" the last hash counts, which gives "New #12"; a text without an index gets none
// added, and an empty name leaves the old text as it was.
TEST(DeviceTreeRename, KeepsPortPrefixAndIndex)
{
    const struct {
        const char* old_text;
        const char* name;
        const char* expected;
    } cases[] = {
        {"[Port3] : Old Name #0", "New Box", "[Port3] : New Box #0"},
        {"Old Name #1", "New Box", "New Box #1"},
        {"Name #with #hash #12", "New", "New #12"},
        {"Vendor: Model #4", "New", "New #4"},  // a colon that is no port prefix
        {"[Port2] : Old", "New", "[Port2] : New"},
        {"[Port3] : Old #0", "", "[Port3] : Old #0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceTree::renamedRowText(QString::fromLatin1(c.old_text), QString::fromLatin1(c.name)),
                  QString::fromLatin1(c.expected))
            << c.old_text;
}

FLASH_INF info_for(const char* name)
{
    FLASH_INF info;
    // What is not set below keeps its reset value; FillRowFromFlashInformation sees that as "n/a"
    // in column 10.
    info.reset();
    info.dev_name = name;
    info.fw_ver = "2.0.16";
    info.fw_date = "2024.05.01";
    info.ic_model = "QX5840B";
    info.pkg_type = "PCIE(*)";
    info.boot_mode = "Flash";
    info.usb_speed = "5 Gbps";
    info.part_style = L"GPT";
    info.fs_name = L"exFAT";
    info.drive_letter = "/media/box";
    info.vol_label = L"My \u00dcSB";
    // The first pair spells out its type so that the list has a deducible element type; the other
    // braces convert to it.
    for (auto [tag, text] : {std::pair<int, const char*>{PG_TAG_MANUFACTURE, "Acme"},
                             {PG_TAG_VID, "0x4C1F"},
                             {PG_TAG_SERIAL, "ABC0099"}}) {
        PGParam p;
        p.tag = tag;
        p.text = text;
        info.params.push_back(p);
    }
    return info;
}

TEST_F(DeviceRows, FillRowFromFlashInformation)
{
    // The combo box is filled before the row because filling a row also renames the device's entry
    // there, and that entry must already exist.
    QComboBox combo;
    ASSERT_TRUE(DeviceTree::fillDeviceCombo(&combo, &list_));
    ASSERT_TRUE(DeviceTree::fillRow(&list_, row(0), info_for("Acme Box"), &combo));
    EXPECT_EQ(cell(0, 0)->text(), QStringLiteral("[Port3] : Acme Box #0"));
    // With two devices, entry 0 stands for all of them, so device 0 is entry 1 and device 1 is
    // entry 2. The second keeps its old name.
    EXPECT_EQ(combo.itemText(1), QStringLiteral("[Port3] : Acme Box #0"));
    EXPECT_EQ(combo.itemText(2), QStringLiteral("Other #1"));
    EXPECT_EQ(cell(0, 3)->text(), QStringLiteral("2.0.16"));
    EXPECT_EQ(cell(0, 4)->text(), QStringLiteral("2024.05.01"));
    EXPECT_EQ(cell(0, 5)->text(), QStringLiteral("QX5840B"));
    EXPECT_EQ(cell(0, 6)->text(), QStringLiteral("PCIE(*)"));
    EXPECT_EQ(cell(0, 7)->text(), QStringLiteral("Flash"));
    EXPECT_EQ(cell(0, 8)->text(), QStringLiteral("5 Gbps"));
    EXPECT_EQ(cell(0, 9)->text(), QStringLiteral("Acme"));
    // No value was given for this column, so it shows the placeholder instead of staying empty.
    EXPECT_EQ(cell(0, 10)->text(), QStringLiteral("n/a"));
    EXPECT_EQ(cell(0, 13)->text(), QStringLiteral("0x4C1F"));
    EXPECT_EQ(cell(0, 15)->text(), QStringLiteral("ABC0099"));
    EXPECT_EQ(cell(0, 16)->text(), QStringLiteral("GPT"));
    EXPECT_EQ(cell(0, 17)->text(), QStringLiteral("exFAT"));
    EXPECT_EQ(cell(0, 18)->text(), QStringLiteral("/media/box"));
    EXPECT_EQ(cell(0, 19)->text(), QStringLiteral("My \u00dcSB"));
    EXPECT_TRUE(cell(1, 3)->text().isEmpty()) << "the other row is untouched";

    // Fitting makes every column but the progress bar as wide as its widest cell.
    DeviceTree::fit(&view_);
    // A lower bound is enough here, since a cell adds margins to its text. The columns sample the
    // tree column, one in the middle and the label near the end.
    for (int c : {0, 5, 19}) {
        SCOPED_TRACE(c);
        EXPECT_GE(view_.columnWidth(c), view_.fontMetrics().horizontalAdvance(cell(0, c)->text()));
    }

    // An answer for a row that is not in the list is ignored.
    QStandardItemModel other;
    // This index is valid but belongs to another model, and the one after it is invalid. Both must
    // be refused without renaming the row or touching its cells.
    other.appendRow(new QStandardItem(QStringLiteral("x")));
    EXPECT_FALSE(DeviceTree::fillRow(&list_, other.index(0, 0), info_for("X"), &combo));
    EXPECT_FALSE(DeviceTree::fillRow(&list_, QModelIndex(), info_for("X"), &combo));
    EXPECT_EQ(cell(0, 0)->text(), QStringLiteral("[Port3] : Acme Box #0"));
}

// A row filled during a run widens the columns for itself alone: after rows filled one by
// one (and a result shown), each column is as wide as a whole fit makes it, the tree's
// column with the rows' indentation included; a shorter fill later narrows nothing.
TEST_F(DeviceRows, FitToOneRowWidensAsAWholeFit)
{
    view_.resize(1400, 400);
    DeviceTree::fit(&view_);  // as after a search: the rows have no information yet
    FLASH_INF longer = info_for("A Much Longer Device Name Than The Other");
    longer.fw_ver = "12.345.6789";
    longer.vol_label = L"A volume label of some length";
    // A null combo box is accepted: the row is filled and there is no entry to rename.
    ASSERT_TRUE(DeviceTree::fillRow(&list_, row(0), info_for("Box"), nullptr));
    DeviceTree::fitToRow(&view_, row(0));
    ASSERT_TRUE(DeviceTree::fillRow(&list_, row(1), longer, nullptr));
    DeviceTree::fitToRow(&view_, row(1));
    // The result is shown after row 0 was fitted, so the reason column needs another fit of that
    // row to grow with the new text.
    DeviceTree::showResult(&model_, row(0), false, QStringLiteral("Update normal fw failed. (code: -3)"));
    DeviceTree::fitToRow(&view_, row(0));
    // The widths reached row by row are saved before the whole fit sets its own; equality then
    // shows that the row fits came out neither too narrow nor too wide.
    std::vector<int> widths;
    for (int c = 0; c < DeviceTree::kColumnCount; ++c)
        widths.push_back(view_.columnWidth(c));

    DeviceTree::fit(&view_);
    for (int c = 0; c < DeviceTree::kColumnCount; ++c) {
        // The stretched column's width depends on the view and the other columns, not on its
        // cells.
        if (c == DeviceTree::ColProgress)
            continue;
        SCOPED_TRACE(c);
        EXPECT_EQ(widths[static_cast<size_t>(c)], view_.columnWidth(c));
    }
    EXPECT_GT(view_.columnWidth(DeviceTree::ColName), view_.fontMetrics().horizontalAdvance(cell(1, 0)->text()))
        << "the indentation of a row below its hub counts";

    // Row 1 held the longest name and label, and now gets short ones. A whole fit could narrow
    // these columns, but a row fit must leave them at the saved widths.
    ASSERT_TRUE(DeviceTree::fillRow(&list_, row(1), info_for("Box"), nullptr));
    DeviceTree::fitToRow(&view_, row(1));
    EXPECT_EQ(view_.columnWidth(DeviceTree::ColName), widths[DeviceTree::ColName]);
    EXPECT_EQ(view_.columnWidth(DeviceTree::ColLabel), widths[DeviceTree::ColLabel]);
}

TEST_F(DeviceRows, DeviceComboBox)
{
    QComboBox combo;
    // The spy has to be connected before the box is filled, as the signal it waits for comes
    // during the filling. QOverload picks the int form where Qt offers the signal in more than
    // one.
    QSignalSpy changed(&combo, QOverload<int>::of(&QComboBox::currentIndexChanged));
    ASSERT_TRUE(DeviceTree::fillDeviceCombo(&combo, &list_));
    ASSERT_EQ(combo.count(), 3);
    EXPECT_EQ(combo.itemText(0), QStringLiteral("All Devices"));
    EXPECT_EQ(combo.currentIndex(), 0);
    EXPECT_GE(changed.count(), 1) << "making an entry current starts the selection change";
    const auto all = combo.itemData(0).value<Dlist::DLIST_SEL>();
    ASSERT_EQ(all.size(), 2u);
    // The selection holds pointers to the list's own records, which is why addresses are compared.
    // They stay valid only as long as those records stay in place.
    EXPECT_EQ(all[0], &list_[0]);
    EXPECT_EQ(all[1], &list_[1]);
    const auto one = combo.itemData(2).value<Dlist::DLIST_SEL>();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], &list_[1]);
    // Each device entry carries two values: the selection in Qt::UserRole, the default of
    // itemData(), and the tree index in the role after it.
    EXPECT_EQ(combo.itemData(2, Qt::UserRole + 1).value<QModelIndex>(), row(1));
    EXPECT_FALSE(combo.itemIcon(1).isNull());

    Dlist::list single;
    single.push_back(list_[0]);
    QComboBox one_box;
    ASSERT_TRUE(DeviceTree::fillDeviceCombo(&one_box, &single));
    // With one device there is no entry for all of them, so the device itself is entry 0 and
    // becomes current.
    EXPECT_EQ(one_box.count(), 1);
    EXPECT_EQ(one_box.currentIndex(), 0);

    Dlist::list empty;
    QComboBox none;
    // An empty list and a null list are refused alike, and the box gets no entries.
    EXPECT_FALSE(DeviceTree::fillDeviceCombo(&none, &empty));
    EXPECT_FALSE(DeviceTree::fillDeviceCombo(&none, nullptr));
    EXPECT_EQ(none.count(), 0);
}

// Paints one cell with the delegate into an image.
QImage paint_cell(TreeStyleDelegate& delegate, QStandardItem* item, QSize size)
{
    // A white ground makes untouched pixels recognisable: what is still white afterwards was not
    // painted on.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    // The cell starts at the image's origin, so pixel positions in the tests are positions within
    // the cell.
    option.rect = QRect(QPoint(0, 0), size);
    option.state = QStyle::State_Enabled;
    option.palette = QApplication::palette();
    option.font = QApplication::font();
    // The metrics must belong to the font set above, or text would be measured with one font and
    // drawn with another.
    option.fontMetrics = QFontMetrics(option.font);
    delegate.paint(&painter, option, item->index());
    // The painter has to let go of the image before the image is returned.
    painter.end();
    return image;
}

// Ranges instead of one exact colour let shades of the bar pass. White fails on red and blue, both
// 255.
bool greenish(QColor c) { return c.green() > 120 && c.red() < 90 && c.blue() < 110; }

TEST_F(DeviceRows, ProgressBarFillsItsShare)
{
    QStandardItem* progress = cell(0, 1);
    progress->setData(50, Qt::UserRole);
    progress->setData(0, Qt::UserRole + 1);  // a maximum of 0 counts as 100
    const QImage half = paint_cell(delegate_, progress, QSize(200, 24));
    // Along the bar's middle row, the green part ends near the middle of the inset bar.
    int last_green = -1;
    // The scan keeps the rightmost green pixel, so a gap in the green does not end it early. For a
    // width of 200 the bar is 194 wide after the inset, and half of it ends near 3 + 97 = 100,
    // with 20 pixels of tolerance on both sides. With no green at all the value stays -1 and the
    // lower bound fails.
    for (int x = 0; x < half.width(); ++x) {
        if (greenish(half.pixelColor(x, 7)))
            last_green = x;
    }
    EXPECT_GT(last_green, 80);
    EXPECT_LT(last_green, 120);
    // The first point has x = 2, left of the bar, and the second has y = 2, above it, although x =
    // 60 lies within the filled half.
    EXPECT_FALSE(greenish(half.pixelColor(2, 12))) << "inset by 3 pixels";
    EXPECT_FALSE(greenish(half.pixelColor(60, 2))) << "inset by 4 pixels";

    // 64-bit counts: a 6 GiB job at two thirds.
    progress->setData(qlonglong(4) << 30, Qt::UserRole);
    progress->setData(qlonglong(6) << 30, Qt::UserRole + 1);
    const QImage large = paint_cell(delegate_, progress, QSize(200, 24));
    last_green = -1;
    for (int x = 0; x < large.width(); ++x) {
        if (greenish(large.pixelColor(x, 7)))
            last_green = x;
    }
    EXPECT_GT(last_green, 115);
    EXPECT_LT(last_green, 150);
    // 66.67 is cut to 66, not rounded. Values outside the range are clamped: 150 of 100 gives 100
    // and -5 gives 0.
    EXPECT_EQ(TreeStyleDelegate::progressPercent(qlonglong(4) << 30, qlonglong(6) << 30), 66);
    EXPECT_EQ(TreeStyleDelegate::progressPercent(50, 0), 50);
    EXPECT_EQ(TreeStyleDelegate::progressPercent(150, 100), 100);
    EXPECT_EQ(TreeStyleDelegate::progressPercent(-5, 100), 0);
    // Multiplying this value by 100 would overflow 64 bits. The maximum is odd, so its half is
    // rounded down and the share is just below 50 percent, which is cut to 49.
    EXPECT_EQ(
        TreeStyleDelegate::progressPercent(std::numeric_limits<qint64>::max() / 2, std::numeric_limits<qint64>::max()),
        49);
}

// A known text decides the colours first; otherwise the column's own badge applies, if it has one.
// So "5 Gbps" and "12 Mbps" differ within column 8, and an unknown text in column 2 is drawn
// plainly.
TEST_F(DeviceRows, BadgesByTextThenColumn)
{
    const struct {
        int column;
        const char* text;
        const char* background;  // null: drawn plainly
        const char* foreground;
    } cases[] = {
        {2, "PASS", "#06b025", "#ffffff"},
        {2, "FAIL", "#ff0000", "#ffffff"},
        {2, "UPDATING", "#ffee00", "#000000"},
        {8, "5 Gbps", "#66cdaa", "#000000"},
        {8, "12 Mbps", "#d3d3d3", "#000000"},  // the Speed column's own badge
        {3, "2.0.16", "#d3d3d3", "#000000"},
        {7, "Golden", "#ff0000", "#ffffff"},
        {2, "Update Stopped! reason: no device", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QStandardItem* item = cell(0, c.column);
        item->setText(QString::fromLatin1(c.text));
        const QImage image = paint_cell(delegate_, item, QSize(100, 24));
        // This point lies inside the inset badge but near its corner, so it shows the background
        // and not a letter.
        const QColor corner = image.pixelColor(4, 5);
        if (!c.background) {
            EXPECT_EQ(corner, QColor(Qt::white));
            continue;
        }
        EXPECT_EQ(corner.name(), QString::fromLatin1(c.background));
        EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::white)) << "outside the inset badge";
        // Some pixels of the text colour inside the badge.
        int text_pixels = 0;
        // Smoothed letters have many blended edge pixels, so a few exact matches are enough. The
        // ranges stay inside the badge.
        for (int y = 5; y < 20; ++y)
            for (int x = 4; x < 96; ++x)
                text_pixels += image.pixelColor(x, y).name() == QString::fromLatin1(c.foreground);
        EXPECT_GT(text_pixels, 5);
    }
    // The first column is never a badge.
    cell(0, 0)->setText(QStringLiteral("PASS"));
    // The same text gives a green badge in column 2, so the whole image is searched for that exact
    // green.
    const QImage first = paint_cell(delegate_, cell(0, 0), QSize(100, 24));
    int badge_pixels = 0;
    for (int y = 0; y < first.height(); ++y)
        for (int x = 0; x < first.width(); ++x)
            badge_pixels += first.pixelColor(x, y).name() == QStringLiteral("#06b025");
    EXPECT_EQ(badge_pixels, 0);
    // The hints depend on the column: the progress cell asks for 120 pixels and the status cell
    // for 100.
    EXPECT_EQ(delegate_.sizeHint(QStyleOptionViewItem(), cell(0, 1)->index()).height(), 24);
    EXPECT_EQ(delegate_.sizeHint(QStyleOptionViewItem(), cell(0, 1)->index()).width(), 120);
    EXPECT_EQ(delegate_.sizeHint(QStyleOptionViewItem(), cell(0, 2)->index()).width(), 100);
}

}  // namespace

// A FAIL's reason fills its row's reason cell and is the tool tip of the badge and of the
// cell; a PASS, or a row cleared for a new update, shows none.
TEST_F(DeviceRows, ResultReasonAndToolTips)
{
    const QString reason = QStringLiteral("Update normal fw failed. (code: -5)");
    // The flag is the pass state: with false the text is taken as the reason, with true it is
    // dropped, as the check on row 1 below shows.
    DeviceTree::showResult(&model_, row(0), false, reason);
    EXPECT_EQ(cell(0, DeviceTree::ColReason)->text(), reason);
    EXPECT_EQ(cell(0, DeviceTree::ColReason)->toolTip(), reason);
    EXPECT_EQ(cell(0, DeviceTree::ColStatus)->toolTip(), reason);
    EXPECT_TRUE(cell(1, DeviceTree::ColReason)->text().isEmpty()) << "only its own row";

    DeviceTree::clearResult(&model_, row(0));
    EXPECT_TRUE(cell(0, DeviceTree::ColReason)->text().isEmpty());
    // The role must hold no value at all, which is stricter than an empty tool tip text.
    EXPECT_FALSE(cell(0, DeviceTree::ColStatus)->data(Qt::ToolTipRole).isValid());

    DeviceTree::showResult(&model_, row(1), true, QStringLiteral("ignored"));
    EXPECT_TRUE(cell(1, DeviceTree::ColReason)->text().isEmpty());
    EXPECT_FALSE(cell(1, DeviceTree::ColStatus)->data(Qt::ToolTipRole).isValid());

    // A long reason is fitted to at most the column's cap (the tool tip keeps it whole).
    DeviceTree::showResult(&model_, row(0), false, reason.repeated(20));
    view_.resize(800, 400);
    DeviceTree::fit(&view_);
    EXPECT_EQ(view_.columnWidth(DeviceTree::ColReason), DeviceTree::kReasonMaxWidth);
}
