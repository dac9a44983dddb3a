#include "updatesession.h"

#include "enum_device.h"

UpdateSession::UpdateSession(ENUM_DEVICE* enumerator) : UpdateSession(enumerator, Limits()) {}

UpdateSession::UpdateSession(ENUM_DEVICE* enumerator, const Limits& limits)
{
    Dlist::register_meta_types();
    register_qfwupdatedata_meta_type();
    QFwUpdate* controller = new QFwUpdate();
    controller->set_boot_wait_ms(limits.boot_wait_ms);
    controller->set_custom_call_timeout_ms(limits.custom_call_timeout_ms);
    controller->set_journal(limits.journal_path, limits.station);
    controller->set_line_db(limits.line_db);
    replug_ = controller->replug_waiter();
    controller->moveToThread(&thread_);
    controller_ = controller;
    // The controller goes with its thread: the deferred deletion runs in that thread as it
    // finishes, after its event loop has ended.
    QObject::connect(&thread_, &QThread::finished, controller, &QObject::deleteLater);
    if (enumerator)
        connect_enumerator(enumerator);
    thread_.setObjectName(QStringLiteral("QFwUpdate"));
    thread_.start(QThread::InheritPriority);
}

UpdateSession::~UpdateSession()
{
    for (const QMetaObject::Connection& c : arrivals_)
        QObject::disconnect(c);
    thread_.quit();
    thread_.wait();
    // Deleted as the thread finished; should it not have been, the thread is gone now and
    // nothing else can reach it.
    if (controller_)
        delete controller_.data();
}

void UpdateSession::connect_enumerator(ENUM_DEVICE* enumerator)
{
    // Straight to the replug waiter in the enumerator's thread: the controller's thread
    // may be writing the journal, and no boot wait waits for that. The waiter outlives
    // the controller as long as a connection holds it (closed, it drops every arrival).
    arrivals_.push_back(QObject::connect(
        enumerator, &ENUM_DEVICE::send_Device_Arrival, enumerator,
        [waiter = replug_](Dlist::DEVICE_INF dev) { waiter->arrival(dev); }, Qt::DirectConnection));
}

void UpdateSession::deliver_arrival(const Dlist::DEVICE_INF& dev) { replug_->arrival(dev); }

void UpdateSession::start_update(const Dlist::DLIST_SEL& devices, const QFwUpdateData& job)
{
    QMetaObject::invokeMethod(controller_.data(), "Start_FwUpdate_Thread", Qt::QueuedConnection,
                              Q_ARG(Dlist::DLIST_SEL, devices), Q_ARG(QFwUpdateData, job));
}

void UpdateSession::start_query(const Dlist::DLIST_SEL& devices)
{
    QMetaObject::invokeMethod(controller_.data(), "Start_QuiryDVInf_Thread", Qt::QueuedConnection,
                              Q_ARG(Dlist::DLIST_SEL, devices));
}
