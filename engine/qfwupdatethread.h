// The update worker: takes its bridges through the production sequence, one after another.
//
// The controller gives each worker a copy of the job, its devices (one in parallel mode,
// all of them in serial mode), the update's shared format worker and the numbers of its
// devices within the update, then starts it. The worker sizes every device's progress
// bar, then runs each device through the selected steps (firmware with golden, LED,
// parameter page, CD-ROM image, disk format, shadow MBR, preload files, custom call) in
// one loop over the rows of the step table (productionsteps.h), each with its run
// function, switching the bridge between its boot modes and waiting for it to come back on the bus
// whenever a step needs another mode, and ends it with PASS or FAIL, a fresh reading of
// its identity and a CSV record.
//
// The worker never touches a model or a widget: progress, status texts and results leave
// it as queued values (device number, value, maximum, text). Restarted bridges are waited
// for through the controller's replug waiter: a wait is armed just before the restart is
// sent and waited for after it.
#pragma once

#include <QDateTime>
#include <QModelIndex>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/flashinf.h"
#include "disklist.h"
#include "productionsteps.h"
#include "qfwupdatedata.h"
#include "replugwaiter.h"
#include "settingsbits.h"

class qFormat_Disk;
class LineClient;

// One device's outcome, for front ends that list results (the command line, the tests).
struct UpdateDeviceResult {
    int device = -1;  // number of the device within the update
    QString path;     // its drive path at the end
    bool pass = false;
    quint32 steps = 0;           // the selected step bits
    quint32 step_results = 0;    // result bits of the steps that succeeded
    QString serial;              // serial number written (PG step) or read back
    QString reason;              // the step message that stopped it, "" on PASS
    bool serial_reused = false;  // on a line: the unit was worked again and kept its serial
    // For the journal: when it ran and what the unit is.
    QDateTime started;
    QDateTime ended;
    QString chip_model;
    QString chip_uuid;   // "0x5A17C0DE", "" when unknown
    QString track_id;    // "0x0000ABCD", "" when unknown
    QString location;    // the unit's name on the station
    QString fw_version;  // read back at the end ("" when unknown)
};
Q_DECLARE_METATYPE(UpdateDeviceResult)

class QFwUpdateThread : public QThread {
    Q_OBJECT
public:
    QFwUpdateThread();
    ~QFwUpdateThread() override;

    // Set up by the controller before start.
    void set_job(const QFwUpdateData& job) { job_ = job; }
    // The worker's devices, in order, and the number of the first within the update (the
    // next ones count on from it).
    void set_devices(const QVector<Dlist::DEVICE_INF*>& devices, int first_number);
    void set_format_worker(qFormat_Disk* worker) { format_ = worker; }
    // The controller's replug waiter, through which restarted bridges are waited for. The
    // controller closes it before it destroys a worker that may still wait.
    void set_replug_waiter(ReplugWaiter* waiter) { replug_ = waiter; }
    // The station's line client, shared by every worker of the run (none: the station
    // works alone and counts serials in its cfg).
    void set_line_client(std::shared_ptr<LineClient> client) { line_client_ = std::move(client); }
    // How long a boot wait lasts before the bridge counts as gone (30 s unless changed).
    void set_boot_wait_ms(int ms) { boot_wait_ms_ = ms; }
    // How long the custom program may take to start and to finish (30 s each unless changed).
    void set_custom_call_timeout_ms(int ms) { custom_timeout_ms_ = ms; }

    // Runs a program with an argument list (never through a shell) in the folder that
    // holds it; appends what it printed and what went wrong to *output. Returns its exit
    // code, or -1 when it did not start, crashed, was killed or did not finish in time.
    static int run_custom_call(const QString& program, const QStringList& arguments, QString* output,
                               int timeout_ms = 30000);

signals:
    void Update_result(bool pass);
    void Flash_Info(QModelIndex CurrIdx, FLASH_INF FlashInf);
    void Thread_finished();
    // Progress cell of a device: value and maximum in units (bytes of images, one per
    // PG, format, preload entry and custom call).
    void send_progress(int device, QModelIndex row, qint64 value, qint64 maximum);
    // Status cell of a device: "WAITING", "UPDATING", "PASS", "FAIL".
    void send_status(int device, QModelIndex row, QString text);
    void send_device_result(UpdateDeviceResult result);

protected:
    void run() override;

private:
    // Each step's run (the step table's run functions) works on the worker's unit.
    friend struct ProductionStepRuns;

    struct Device {
        Dlist::DEVICE_INF* record = nullptr;
        int number = 0;
        QModelIndex row;
        bool golden_ready = false;
        qint64 progress = 0;
        qint64 maximum = 0;
    };

    // Sequence.
    qint64 golden_isReady();
    bool Update_device_single();
    int Change_Boot(int target, const QString& image, bool skipIfCurrent, bool restart);
    int Wait_Boot_Ready(int target, int milliseconds);
    // The images a step writes into the flash: the firmware (keeping the parameter half)
    // and the LED image.
    enum class FlashImage { Firmware, Led };
    int write_flash_image(FlashImage form, const QString& image);
    int Pg_update();
    int cmd_write_unlock();
    uint32_t current_boot();
    void advance_progress(qint64 units);
    // After an image write: moves the bar on to the whole size of the image file, which
    // the progress total counts (an image form may write fewer bytes than the file holds,
    // as the LED image's header).
    void finish_image_progress(qint64 reported, const QString& image);
    void set_status(const char* text);

    // Media steps.
    int Burn_iso();
    // Cleans a drive that shows a shadow MBR. *msid_refused: the drive answered and
    // refused its MSID (it has an owner); then nothing is sent with it again.
    int clean_mbr(bool* cleaned, bool* msid_refused = nullptr);
    int Write_mbr();
    int Write_preload_files();
    // The custom program with the CSV row's fields as its arguments; its exit code.
    int Custom_call();

    // CSV row.
    void csv_set_start_fields();
    void csv_set_result_fields();
    void csv_set_device_fields(const FLASH_INF& info);

    // Before a step that works on the disk (format, shadow MBR, preload): a bridge that
    // shows a disk and a CD-ROM unit is driven through its disk unit from here on.
    void use_disk_unit();
    // Whether the current record's drive path still leads to the bridge it named: after a
    // boot wait failed, the path may have gone to another bridge. Compares the chip
    // unique id (or the track id when the chip has none); a record with neither is
    // trusted as before.
    bool still_same_unit();
    // Whether a restart may rewrite the conf page's boot header from the normal image:
    // only from an image this run wrote, or the one the conf page holds already.
    bool may_rewrite_boot_header(Dlist::DEVICE_INF& record, const QString& image);
    // The serial the current unit holds as far as the run knows: the one its PG step
    // wrote, else "" (the read-back at the end tells the rest).
    QString serial_written() const;
    // On a line: a new serial from the line client for the current unit (waiting at most
    // its request bound); returns the counter's template before it. Raises the step
    // failure when none is issued.
    QString allocate_line_serial(const QString& cfg_template);
    // A unit whose serial was issued but whose page was never written: the serial ends as
    // failed ("written" is told as soon as the page is read back).
    void end_line_serial();
    // The unit's identity for its result (chip, ids, name; the firmware version of info
    // when the unit's identity was read).
    static void describe_unit(const Dlist::DEVICE_INF* record, const FLASH_INF* info, UpdateDeviceResult* result);

    std::string current_path() const;
    // Boot waits: armed just before a restart, so that a bridge that comes back at once
    // is not missed; disarmed when the wait ends or the boot change fails.
    void arm_boot_wait();
    // The identity of the current device after its sequence, and the mount path of its
    // volume ("n/a" when it has none).
    void read_device_info(FLASH_INF* info);
    QString volume_of_current();

    QFwUpdateData job_;
    QVector<Device> devices_;
    Device* current_ = nullptr;
    qFormat_Disk* format_ = nullptr;
    int boot_wait_ms_ = 30000;
    int custom_timeout_ms_ = 30000;
    QString stop_reason_;
    bool pg_written_ = false;                  // the current unit's PG step wrote its page
    QString allocated_serial_;                 // the serial the line database issued the current unit
    bool allocated_reused_ = false;            // it is the one the unit's board carries from before
    QString line_failure_;                     // why the line database issued the current unit none
    std::shared_ptr<LineClient> line_client_;  // the station's line client ("" : alone)

    // Boot waits: the waiter, the matcher the next wait is armed with and the wait armed.
    ReplugWaiter* replug_ = nullptr;
    ReplugWaiter::Matcher boot_matcher_ = ReplugWaiter::same_unit;
    ReplugWaiter::Ticket boot_ticket_;
    std::atomic<bool> aborted_{false};
};
