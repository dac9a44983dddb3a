#include "qfwupdate.h"

#include "bridge/logger.h"
#include "qformat_disk.h"
#include "qquiry_device.h"
#include "runrecord.h"

// Log sources, the "Class::method" of a log line, are named once next to the function
// that logs under them: the log's readers know a line by its source, so renaming a
// function leaves its lines as they are.
constexpr char kConstructorSource[] = "QFwUpdate::QFwUpdate";

QFwUpdate::QFwUpdate()
{
    LOG_AT(LOG_INFO, kConstructorSource, "%s", "");
    Dlist::register_meta_types();
    register_qfwupdatedata_meta_type();
    qRegisterMetaType<UpdateDeviceResult>("UpdateDeviceResult");
}

constexpr char kDestructorSource[] = "QFwUpdate::~QFwUpdate";

QFwUpdate::~QFwUpdate()
{
    LOG_AT(LOG_INFO, kDestructorSource, "%s", "");
    // Workers in a boot wait stop waiting before they are waited for.
    replug_->close();
    delete_update_workers();
    delete_format_workers();
    delete_query_workers();
}

bool QFwUpdate::busy() const
{
    return update_finished_ < update_count_ || query_finished_ < query_count_ || format_pending_ > 0;
}

bool QFwUpdate::refuse_if_busy(const char* function)
{
    if (!busy())
        return false;
    LOG_AT(LOG_WARNING, function, "%s", "Workers of the previous operation still run; the request is refused.");
    emit send_operation_refused();
    return true;
}

void QFwUpdate::delete_update_workers()
{
    for (QFwUpdateThread* w : update_workers_)
        delete w;  // waits for its thread
    update_workers_.clear();
}

void QFwUpdate::delete_format_workers()
{
    for (qFormat_Disk* f : format_workers_)
        delete f;  // waits for its thread
    format_workers_.clear();
}

void QFwUpdate::delete_query_workers()
{
    for (qQuiry_device* q : query_workers_) {
        q->wait();
        delete q;
    }
    query_workers_.clear();
}

constexpr char kStartFwUpdateThreadSource[] = "QFwUpdate::Start_FwUpdate_Thread";

void QFwUpdate::Start_FwUpdate_Thread(Dlist::DLIST_SEL devs, QFwUpdateData fwdata)
{
    if (refuse_if_busy(kStartFwUpdateThreadSource))
        return;
    const bool parallel = fwdata.MenuUpdate & MenuUpdateBit::Parallel;
    const int workers = parallel ? devs.size() : 1;
    update_count_ = workers;
    update_finished_ = 0;
    emit send_qfwupdate_started();
    if (devs.empty()) {
        // Nothing to update: the finish follows the start all the same.
        update_count_ = 0;
        emit send_qfwupdate_finished();
        return;
    }

    delete_update_workers();
    delete_format_workers();
    if (!journal_path_.isEmpty()) {
        // Opened here, in the controller's thread, which writes every record. A journal
        // that cannot be used was refused by the front end before the start; should it
        // fail now, the run goes on, the journal is tried again at every unit and every
        // record it misses is logged.
        ensure_journal(kStartFwUpdateThreadSource);
        run_ = run_record(fwdata, station_.isEmpty() ? default_station_name() : station_);
    }
    fwdata.station = station_.isEmpty() ? default_station_name() : station_;
    fwdata.line_db = line_db_;
    if (!line_db_.isEmpty()) {
        // The line client talks to the line from its own thread; this thread only asks.
        // Allocations a stopped run of this station left issued end as void, before any
        // serial of this run is asked for.
        if (!line_client_)
            line_client_ = std::make_shared<LineClient>(line_db_, fwdata.station, journal_path_);
        line_client_->void_left_issued();
        line_client_->records_waiting();
    }
    qFormat_Disk* shared_format = new qFormat_Disk();
    format_workers_.push_back(shared_format);

    for (int i = 0; i < workers; ++i) {
        QFwUpdateThread* w = new QFwUpdateThread();
        w->set_boot_wait_ms(boot_wait_ms_);
        w->set_custom_call_timeout_ms(custom_timeout_ms_);
        connect(w, &QFwUpdateThread::Update_result, this, &QFwUpdate::Forward_Update_status);
        connect(w, &QFwUpdateThread::Flash_Info, this, &QFwUpdate::Forward_Flash_Info);
        connect(w, &QFwUpdateThread::Thread_finished, this, &QFwUpdate::Collect_Update_Thread_finished);
        connect(w, &QFwUpdateThread::send_progress, this, &QFwUpdate::Update_progress);
        connect(w, &QFwUpdateThread::send_status, this, &QFwUpdate::Update_status_text);
        connect(w, &QFwUpdateThread::send_device_result, this, &QFwUpdate::Collect_device_result);
        update_workers_.push_back(w);
    }
    for (int i = 0; i < workers; ++i) {
        QFwUpdateThread* w = update_workers_[i];
        w->set_job(fwdata);
        if (parallel)
            w->set_devices({devs[static_cast<size_t>(i)]}, i);
        else
            w->set_devices(QVector<Dlist::DEVICE_INF*>(devs.begin(), devs.end()), 0);
        w->set_format_worker(shared_format);
        w->set_replug_waiter(replug_.get());
        w->set_line_client(line_client_);
        w->start(QThread::InheritPriority);
    }
}

constexpr char kCollectDeviceResultSource[] = "QFwUpdate::Collect_device_result";

void QFwUpdate::Collect_device_result(UpdateDeviceResult result)
{
    if (!journal_path_.isEmpty() && ensure_journal(kCollectDeviceResultSource)) {
        QString error;
        if (!journal_->append(unit_record(run_, result), &error)) {
            LOG_AT(LOG_CRITICAL, kCollectDeviceResultSource, "%s", error.toUtf8().constData());
            emit journal_failed(error + QStringLiteral(" The unit's record is not kept."));
            // Opened again at the next unit: a journal whose file went away comes back.
            journal_.reset();
        } else if (line_client_)
            line_client_->records_waiting();  // pushed by the line client, never here
    }
    emit Update_device_result(result);
}

bool QFwUpdate::ensure_journal(const char* function)
{
    if (journal_ && journal_->is_open() && journal_->path() == journal_path_)
        return true;
    journal_ = std::make_unique<Journal>();
    QString error;
    if (journal_->open(journal_path_, &error))
        return true;
    report_journal_failure(function, error + QStringLiteral(" The unit's record is not kept."));
    return false;
}

void QFwUpdate::report_journal_failure(const char* function, const QString& text)
{
    LOG_AT(LOG_CRITICAL, function, "%s", text.toUtf8().constData());
    emit journal_failed(text);
}

void QFwUpdate::set_line_db(const QString& where)
{
    line_db_ = where;
    if (!line_client_)
        return;
    if (where.isEmpty())
        line_client_.reset();  // workers still running keep theirs until they end
    else
        line_client_->set_where(where);
}

void QFwUpdate::Collect_Update_Thread_finished()
{
    ++update_finished_;
    if (update_finished_ == update_count_)
        emit send_qfwupdate_finished();
}

constexpr char kStartQuiryDVInfThreadSource[] = "QFwUpdate::Start_QuiryDVInf_Thread";

void QFwUpdate::Start_QuiryDVInf_Thread(Dlist::DLIST_SEL devlist)
{
    if (devlist.empty()) {
        emit QuiryInfo_finished();
        return;
    }
    if (refuse_if_busy(kStartQuiryDVInfThreadSource))
        return;
    delete_query_workers();
    query_count_ = static_cast<int>(devlist.size());
    query_finished_ = 0;
    for (Dlist::DEVICE_INF* dev : devlist) {
        qQuiry_device* q = new qQuiry_device();
        connect(q, &qQuiry_device::Send_FlashInfo, this, &QFwUpdate::Forward_Flash_Info);
        connect(q, &QThread::finished, this, &QFwUpdate::Collect_Quiry_Thread_finished);
        q->device = dev;
        query_workers_.push_back(q);
    }
    for (qQuiry_device* q : query_workers_)
        q->start(QThread::InheritPriority);
}

void QFwUpdate::Collect_Quiry_Thread_finished()
{
    ++query_finished_;
    if (query_finished_ == query_count_)
        emit QuiryInfo_finished();
}

constexpr char kStartFormatDVThreadSource[] = "QFwUpdate::Start_FormatDV_Thread";

void QFwUpdate::Start_FormatDV_Thread(Dlist::DLIST_SEL devs, QString Partition_type, QString Format, QString Vol_Label)
{
    if (refuse_if_busy(kStartFormatDVThreadSource))
        return;
    delete_format_workers();
    for (Dlist::DEVICE_INF* dev : devs) {
        qFormat_Disk* f = new qFormat_Disk();
        connect(f, &qFormat_Disk::send_qFormat_Disk_status, this, &QFwUpdate::Forward_Update_status);
        connect(f, &qFormat_Disk::send_qFormat_Disk_status, this, [this] { --format_pending_; });
        f->set_job(dev, Partition_type, Format, Vol_Label);
        format_workers_.push_back(f);
    }
    format_pending_ = format_workers_.size();
    for (qFormat_Disk* f : format_workers_)
        f->start(QThread::InheritPriority);
}

void QFwUpdate::Forward_Update_status(bool pass) { emit Update_status(pass); }

void QFwUpdate::Forward_Flash_Info(QModelIndex CurrIdx, FLASH_INF FlashInf) { emit Qidx_Flash_Info(CurrIdx, FlashInf); }

void QFwUpdate::RECEIVE_Device_Arrival(Dlist::DEVICE_INF dev) { replug_->arrival(dev); }
