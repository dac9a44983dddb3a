// The update controller: the one object through which a front end (the window, the
// command line, the tests) runs work on devices: the production sequence, the
// information query after a search, and a plain disk format.
//
// It lives in a thread of its own, starts one worker thread per unit of work, forwards
// the workers' values (results, progress, status texts, information records) as its own
// queued signals, counts finished workers and says when all are done. Every device
// arrival goes to its replug waiter, which wakes the update worker waiting for that
// restarted bridge.
//
// One operation at a time: a start while workers of the previous operation still run is
// refused (logged, and send_operation_refused emitted). The destructor waits for every
// worker.
#pragma once

#include <QModelIndex>
#include <QObject>
#include <QString>
#include <QVector>

#include <memory>

#include "bridge/flashinf.h"
#include "journal.h"
#include "lineclient.h"
#include "disklist.h"
#include "qfwupdatedata.h"
#include "qfwupdatethread.h"
#include "replugwaiter.h"

class qFormat_Disk;
class qQuiry_device;

class QFwUpdate : public QObject {
    Q_OBJECT
public:
    QFwUpdate();
    ~QFwUpdate() override;

    // The boot wait and custom-call limits given to every update worker (30 s each
    // unless changed; tests shorten them).
    void set_boot_wait_ms(int ms) { boot_wait_ms_ = ms; }
    void set_custom_call_timeout_ms(int ms) { custom_timeout_ms_ = ms; }
    // The station journal every unit's record goes to ("" : none) and the station's name
    // in it. The journal is opened in the controller's thread at the next update.
    void set_journal(const QString& path, const QString& station)
    {
        journal_path_ = path;
        station_ = station;
    }
    // The line database ("" : none): serials come from it, records go to it, through the
    // station's one line client. A new address takes effect at once, also mid-run.
    void set_line_db(const QString& where);

    // True while workers of the last operation run.
    bool busy() const;
    // The replug waiter of the workers' boot waits. Its calls are safe from any thread, so
    // an update session hands it arrivals directly: a boot wait never waits for this
    // thread (which writes the journal).
    std::shared_ptr<ReplugWaiter> replug_waiter() const { return replug_; }

signals:
    void send_qfwupdate_started();
    void Update_status(bool pass);
    void send_qfwupdate_finished();
    void Qidx_Flash_Info(QModelIndex CurrIdx, FLASH_INF FlashInf);
    void QuiryInfo_finished();
    // Values of the device cells and results of the current update; device is the
    // device's number within the update (its place in the selection).
    void Update_progress(int device, QModelIndex row, qint64 value, qint64 maximum);
    void Update_status_text(int device, QModelIndex row, QString text);
    void Update_device_result(UpdateDeviceResult result);
    // A start came while the previous operation was still running; nothing was started.
    void send_operation_refused();
    // The station journal cannot be opened or did not take a unit's record (text: why,
    // as logged); sent at every unit it happens to, so the front end can say so.
    void journal_failed(QString text);

public slots:
    void Start_FwUpdate_Thread(Dlist::DLIST_SEL devs, QFwUpdateData fwdata);
    void Start_QuiryDVInf_Thread(Dlist::DLIST_SEL devlist);
    void Start_FormatDV_Thread(Dlist::DLIST_SEL devs, QString Partition_type, QString Format, QString Vol_Label);
    void Forward_Update_status(bool pass);
    void Collect_Update_Thread_finished();
    void Forward_Flash_Info(QModelIndex CurrIdx, FLASH_INF FlashInf);
    void Collect_Quiry_Thread_finished();
    // A device arrival: to the replug waiter, which hands it to the worker waiting for it.
    void RECEIVE_Device_Arrival(Dlist::DEVICE_INF dev);
    // A worker's result: into the journal, then on to the front end.
    void Collect_device_result(UpdateDeviceResult result);

private:
    bool refuse_if_busy(const char* function);
    void delete_update_workers();
    void delete_format_workers();
    void delete_query_workers();

    int update_count_ = 0;     // workers of the current update
    int update_finished_ = 0;  // of them finished
    int query_count_ = 0;
    int query_finished_ = 0;
    int format_pending_ = 0;  // formats started by Start_FormatDV_Thread, not yet reported
    QVector<qQuiry_device*> query_workers_;
    QVector<qFormat_Disk*> format_workers_;
    QVector<QFwUpdateThread*> update_workers_;
    // Every boot wait of the workers; closed as the controller goes.
    std::shared_ptr<ReplugWaiter> replug_ = std::make_shared<ReplugWaiter>();
    int boot_wait_ms_ = 30000;
    int custom_timeout_ms_ = 30000;
    QString journal_path_;
    QString station_;
    std::unique_ptr<Journal> journal_;
    QString line_db_;
    // The station's line client (serials for the workers, records in the background);
    // made at the first run on a line.
    std::shared_ptr<LineClient> line_client_;
    // Opens the journal when it is not open (again at every unit after a failure, logged
    // each time). False when it cannot be used.
    bool ensure_journal(const char* function);
    // Logs why the journal missed a record and tells the front end.
    void report_journal_failure(const char* function, const QString& text);
    UnitRecord run_;  // the current run's part of its records
};
