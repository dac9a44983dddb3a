#include "mptreeview.h"

MpTreeView::MpTreeView(QWidget* parent) : QTreeView(parent) { setMinimumHeight(350); }
