// dump: the device information window, a text report of every attached device that the
// operator can save to a text file. dump_device_block builds one device's part of it.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "disklist.h"

namespace Ui {
class dump;
}

class dump : public QWidget {
    Q_OBJECT
public:
    explicit dump(QWidget* parent = nullptr);
    ~dump() override;

    // Clears the view and shows text.
    void setText(const QString& text);
    QString text() const;
    // Writes the view's text to path as a whole (never half-written); on failure the
    // failure box "Save %1 failed!" with the path. True when written.
    bool saveTo(const QString& path);

    Ui::dump* form() const { return ui; }

public slots:
    // Asks for a file name ("Save Dump Device Information to ...") and saves there;
    // cancelling writes nothing.
    void on_SaveDump_toolButton_clicked();

private:
    Ui::dump* ui;
};

// One device's block of the report: the banner with its display name, the record's
// printed lines, boot mode, firmware version and date, package type, UUID and the
// force-USB2 option.
QString dump_device_block(const QString& displayName, const FLASH_INF& info);

// The device information query of one device, run on the calling thread (it takes the
// device's lock while it reads).
FLASH_INF query_for_dump(Dlist::DEVICE_INF& device);

// The report of a device list: each device queried right away through query and its block
// appended in list order; the printed lines come from the parameters the query decoded. An
// empty or missing list gives an empty text.
using DumpQuery = std::function<FLASH_INF(Dlist::DEVICE_INF& device)>;
QString get_dump_text(Dlist::list* list, const DumpQuery& query = query_for_dump);

// The report of the devices given by drive path and display name, in that order. Each is
// queried on a record of the report's own, all side by side, so that the report can be
// read on a thread of its own while the list's records are held by workers or replaced by
// a search; the device's own lock still keeps a query from coming between a worker's
// commands.
using DumpDevice = std::pair<std::string, std::string>;  // drive path, display name
QString read_dump_text(const std::vector<DumpDevice>& devices);
