// TreeStyleDelegate: draws the device tree's cells. The "Update Progress" column shows a
// progress bar (value in the user role, maximum in user role + 1, 100 when 0); status,
// link speed, boot mode and interface texts, and the firmware version and speed columns,
// are drawn as coloured badges (the cell style table).
#pragma once

#include <QColor>
#include <QStyledItemDelegate>

class TreeStyleDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TreeStyleDelegate(QObject* parent = nullptr);

    struct CellStyle {
        QColor background;
        QColor text;
    };
    // The badge of a cell's text in a column: a text entry wins over a column entry. False
    // for a cell drawn plainly.
    static bool cellStyle(const QString& text, int column, CellStyle* style);
    // The progress text and bar position of a cell: value and maximum as the cell holds
    // them (64-bit; a maximum of 0 counts as 100, the value is kept within 0 and maximum).
    static int progressPercent(qint64 value, qint64 maximum);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
