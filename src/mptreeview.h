// The device tree of the main window (object name "treeView"): a tree view of its own type
// so that the form can name it.
#pragma once

#include <QTreeView>

class MpTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit MpTreeView(QWidget* parent = nullptr);
};
