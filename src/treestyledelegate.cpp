/*
 * Paints a tree cell in one of two ways. A cell in the progress column whose user role holds an
 * integer becomes a progress bar, and the base class is not asked to paint it. Any other cell is
 * painted by the base class first, and a coloured badge then goes on top if cellStyle() finds an
 * entry for its text or its column. The style table behind that lookup is built on first use and
 * only read afterwards. Sizes are set apart from painting, so the fixed widths and height in
 * sizeHint() have to leave room for the insets used in paint().
 */
#include "treestyledelegate.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QStyleOptionProgressBar>

#include <algorithm>
#include <limits>

namespace {

constexpr int kProgressColumn = 1;
// Taken off each side of the cell for bars and badges alike: a cell 120 wide and 24 high leaves a
// rectangle of 114 by 16.
constexpr int kInsetX = 3;
constexpr int kInsetY = 4;

struct StyleTable {
    QHash<QString, TreeStyleDelegate::CellStyle> byText;
    QHash<int, TreeStyleDelegate::CellStyle> byColumn;
};

const StyleTable& style_table()
{
    // A function-local static is initialised once, on the first call, so no colour is parsed again
    // while cells are painted.
    static const StyleTable table = [] {
        StyleTable t;
        auto s = [](const char* bg, const char* fg) { return TreeStyleDelegate::CellStyle{QColor(bg), QColor(fg)}; };
        t.byText.insert(QStringLiteral("PASS"), s("#06B025", "white"));
        t.byText.insert(QStringLiteral("FAIL"), s("red", "white"));
        t.byText.insert(QStringLiteral("UPDATING"), s("#FFEE00", "black"));
        t.byText.insert(QStringLiteral("WAITING"), s("lightgray", "black"));
        t.byText.insert(QStringLiteral("480 Mbps"), s("coral", "black"));
        t.byText.insert(QStringLiteral("5 Gbps"), s("mediumaquamarine", "black"));
        t.byText.insert(QStringLiteral("10 Gbps"), s("#0057F0", "white"));
        t.byText.insert(QStringLiteral("20 Gbps"), s("#4202a8", "white"));
        t.byText.insert(QStringLiteral("Rom"), s("red", "white"));
        t.byText.insert(QStringLiteral("Golden"), s("red", "white"));
        t.byText.insert(QStringLiteral("PCIE(*)"), s("yellow", "black"));
        t.byText.insert(QStringLiteral("SATA(*)"), s("yellow", "black"));
        t.byText.insert(QStringLiteral("PCIE_SATA(*)"), s("yellow", "black"));
        // Column entries catch the texts that have no entry of their own: in column 8 "5 Gbps"
        // keeps its green, while an unlisted text there turns light gray.
        t.byColumn.insert(3, s("lightgray", "black"));  // fwver
        t.byColumn.insert(8, s("lightgray", "black"));  // Speed
        return t;
    }();
    return table;
}

// Tells a real number from a text or an empty variant. toLongLong() alone would turn those into 0
// and draw an empty bar where a text such as "PASS" belongs.
bool integer_variant(const QVariant& v)
{
    switch (static_cast<QMetaType::Type>(v.userType())) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

}  // namespace

TreeStyleDelegate::TreeStyleDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

bool TreeStyleDelegate::cellStyle(const QString& text, int column, CellStyle* style)
{
    const StyleTable& table = style_table();
    // The match is exact and case-sensitive. On a miss in both tables *style stays untouched, so
    // callers must look at the result first.
    auto t = table.byText.constFind(text);
    if (t != table.byText.constEnd()) {
        *style = t.value();
        return true;
    }
    auto c = table.byColumn.constFind(column);
    if (c != table.byColumn.constEnd()) {
        *style = c.value();
        return true;
    }
    return false;
}

int TreeStyleDelegate::progressPercent(qint64 value, qint64 maximum)
{
    if (maximum <= 0)
        maximum = 100;
    // Clamping first keeps the result within 0 to 100: 150 of 100 gives 100, and -5 gives 0.
    value = std::clamp<qint64>(value, 0, maximum);
    // Up to this bound value * 100 fits in 64 bits; larger values need the wider types below. The
    // integer division rounds down, so 999 of 1000 gives 99.
    if (value <= std::numeric_limits<qint64>::max() / 100)
        return static_cast<int>(value * 100 / maximum);
#if defined(__SIZEOF_INT128__)
    return static_cast<int>(static_cast<__int128>(value) * 100 / maximum);
#else
    return static_cast<int>(static_cast<long double>(value) * 100 / maximum);
#endif
}

void TreeStyleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const int column = index.column();
    const QVariant progress = index.data(Qt::UserRole);
    if (column == kProgressColumn && integer_variant(progress)) {
        qint64 maximum = index.data(Qt::UserRole + 1).toLongLong();
        // Repeats the rule of progressPercent() because the bar's own range needs it too: Qt shows
        // a bar with minimum and maximum both 0 as a busy indicator.
        if (maximum <= 0)
            maximum = 100;
        const qint64 value = std::clamp<qint64>(progress.toLongLong(), 0, maximum);
        const int percent = progressPercent(value, maximum);

        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(kInsetX, kInsetY, -kInsetX, -kInsetY);
        bar.state = option.state | QStyle::State_Enabled | QStyle::State_Horizontal;
        bar.direction = option.direction;
        bar.fontMetrics = option.fontMetrics;
        bar.palette = option.palette;
        bar.palette.setColor(QPalette::Highlight, QColor("#06B025"));
        bar.palette.setColor(QPalette::HighlightedText, Qt::white);
        // The bar's own range is int; a larger maximum is drawn on a scale of 10000.
        if (maximum > std::numeric_limits<int>::max()) {
            bar.minimum = 0;
            bar.maximum = 10000;
            // Example: 3000000000 of 6000000000 becomes 5000 of 10000.
            bar.progress = static_cast<int>(static_cast<long double>(value) * 10000 / maximum);
        } else {
            bar.minimum = 0;
            bar.maximum = static_cast<int>(maximum);
            bar.progress = static_cast<int>(value);
        }
        bar.text = QStringLiteral("%1%").arg(percent);
        bar.textAlignment = Qt::AlignCenter;
        bar.textVisible = true;
        const QWidget* widget = option.widget;
        // The widget's own style may differ from the application's; the latter serves when the
        // option carries no widget.
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
        return;
    }

    // Must come before the badge, which then covers the text drawn here. The cell's background and
    // selection stay visible in the margin around it.
    QStyledItemDelegate::paint(painter, option, index);
    const QString text = index.data(Qt::DisplayRole).toString();
    if (column == 0 || text.isEmpty())
        return;
    CellStyle cell;
    if (!cellStyle(text, column, &cell))
        return;
    const QRect badge = option.rect.adjusted(kInsetX, kInsetY, -kInsetX, -kInsetY);
    // The view uses the same painter for other cells, so the pen and font set here must not stay
    // behind.
    painter->save();
    painter->fillRect(badge, cell.background);
    painter->setPen(cell.text);
    painter->setFont(option.font);
    painter->drawText(badge, Qt::AlignCenter, text);
    painter->restore();
}

QSize TreeStyleDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The height is fixed whatever the font. The 8 extra pixels of the other columns make up for
    // the 6 a badge loses to its side insets.
    size.setHeight(24);
    if (index.column() == 1)
        size.setWidth(120);
    else if (index.column() == 2)
        size.setWidth(100);
    else
        size.setWidth(size.width() + 8);
    return size;
}
