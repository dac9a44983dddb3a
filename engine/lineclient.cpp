#include "lineclient.h"

#include <QThread>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#if defined(BRIDGEMP_HAVE_LIBPQ) && defined(_WIN32)
#include <winsock2.h>
#elif defined(BRIDGEMP_HAVE_LIBPQ)
#include <sys/socket.h>
#endif

#include "bridge/logger.h"
#include "journal.h"
#include "linedb.h"
#include "stationid.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whatever libpq waits for on the socket ends at once; the descriptor stays libpq's.
void shut_socket_down(int socket)
{
#if defined(BRIDGEMP_HAVE_LIBPQ) && defined(_WIN32)
    // libpq hands out Windows' SOCKET as an int (PQsocket).
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
#elif defined(BRIDGEMP_HAVE_LIBPQ)
    ::shutdown(socket, SHUT_RDWR);
#else
    (void)socket;
#endif
}

void log_line(int level, const char* where, const QString& text)
{
    LOG_AT(level, where, "%s", text.toUtf8().constData());
}

}  // namespace

class LineClient_p {
public:
    struct Reply {
        bool done = false;
        bool ok = false;
        bool abandoned = false;  // the worker stopped waiting
        QString serial;
        QString previous;
        bool reused = false;
        QString error;
    };
    struct Request {
        enum Kind { Allocate, Finish, VoidLeft } kind = Allocate;
        QString a;  // Allocate: the template; Finish: the serial
        QString b;  // Allocate: the unit; Finish: the state
        std::shared_ptr<Reply> reply;
        Clock::time_point deadline;
        QString chip;             // Allocate: the chip's unique id ("" : unknown)
        bool new_serial = false;  // Allocate: a new serial even for a unit worked again
    };

    class Thread : public QThread {
    public:
        explicit Thread(LineClient_p* d) : d_(d) {}

    protected:
        void run() override { d_->run(); }

    private:
        LineClient_p* d_;
    };

    LineClient_p(const QString& where, const QString& station, const QString& journal_path,
                 const LineClient::Bounds& bounds)
        : bounds_(bounds), journal_path_(journal_path), station_id_(resolve_station_id(journal_path)),
          station_(station), where_(where), thread_(this)
    {
        thread_.setObjectName(QStringLiteral("LineClient"));
        watchdog_ = std::thread([this] { watch(); });
        thread_.start();
    }

    ~LineClient_p()
    {
        {
            std::lock_guard<std::mutex> l(lock_);
            stop_ = true;
            stop_deadline_ = Clock::now() + std::chrono::milliseconds(bounds_.final_flush_ms);
            fail_queued_locked(QStringLiteral("the station stops."));
        }
        wake_.notify_all();
        thread_.wait();
        {
            std::lock_guard<std::mutex> l(lock_);
            watch_stop_ = true;
        }
        watch_cv_.notify_all();
        watchdog_.join();
    }

    // The station's id: the one kept beside the journal (made the first time), or, without
    // a journal, this process's own.
    static constexpr char kStationIdSource[] = "LineClient::station_id";
    static QString resolve_station_id(const QString& journal_path)
    {
        if (journal_path.isEmpty())
            return transient_station_id();
        QString id;
        QString error;
        QString note;
        if (!station_id(journal_path, &id, &error, &note)) {
            // Serials still come, under an id of this run only; nothing the journal holds
            // under another id is ended by it.
            log_line(LOG_CRITICAL, kStationIdSource,
                     error + QStringLiteral(" The station works under an id of this run only."));
            return transient_station_id();
        }
        if (!note.isEmpty())
            log_line(LOG_INFO, kStationIdSource, note);
        return id;
    }

    QString timeout_text() const
    {
        return QStringLiteral("the line database did not answer within %1 s.")
            .arg(QString::number(bounds_.request_ms / 1000.0));
    }

    // ---- Calls from other threads ----

    bool allocate(const LineClient::SerialAsk& ask, QString* serial, QString* previous, bool* reused, QString* error)
    {
        auto reply = std::make_shared<Reply>();
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bounds_.request_ms);
        std::unique_lock<std::mutex> l(lock_);
        if (stop_) {
            *error = QStringLiteral("the station stops.");
            return false;
        }
        queue_.push_back(
            {Request::Allocate, ask.cfg_template, ask.unit, reply, deadline, ask.chip_uuid, ask.new_serial});
        wake_.notify_all();
        replies_.wait_until(l, deadline, [&] { return reply->done; });
        if (!reply->done) {
            // The client cuts the connection at the same deadline; a serial it still gets
            // for this request ends as void.
            reply->abandoned = true;
            *error = timeout_text();
            return false;
        }
        if (!reply->ok) {
            *error = reply->error;
            return false;
        }
        *serial = reply->serial;
        *previous = reply->previous;
        *reused = reply->reused;
        return true;
    }

    void enqueue(Request::Kind kind, const QString& a, const QString& b)
    {
        {
            std::lock_guard<std::mutex> l(lock_);
            if (stop_)
                return;
            queue_.push_back({kind, a, b, std::make_shared<Reply>(),
                              Clock::now() + std::chrono::milliseconds(bounds_.background_ms), QString(), false});
        }
        wake_.notify_all();
    }

    void records_waiting()
    {
        {
            std::lock_guard<std::mutex> l(lock_);
            ++requested_;
            waiting_ = true;
            delivered_ = false;
        }
        wake_.notify_all();
    }

    void set_where(const QString& where)
    {
        {
            std::lock_guard<std::mutex> l(lock_);
            if (where == where_)
                return;
            where_ = where;
            ++where_generation_;
            // The records the old line did not take go to the new one.
            waiting_ = true;
            delivered_ = false;
        }
        wake_.notify_all();
    }

    bool wait_until_delivered(int ms)
    {
        std::unique_lock<std::mutex> l(lock_);
        return replies_.wait_for(l, std::chrono::milliseconds(ms), [this] { return delivered_ && queue_.empty(); });
    }

    const LineClient::Bounds bounds_;
    const QString journal_path_;
    const QString station_id_;

private:
    // ---- The client's thread ----

    void run()
    {
        for (;;) {
            Request request;
            bool have = false;
            bool push = false;
            {
                std::unique_lock<std::mutex> l(lock_);
                for (;;) {
                    if (where_generation_ != used_generation_) {
                        used_generation_ = where_generation_;
                        l.unlock();
                        drop();
                        away_ = false;
                        next_retry_ = Clock::time_point();
                        l.lock();
                        continue;
                    }
                    if (!queue_.empty()) {
                        request = std::move(queue_.front());
                        queue_.pop_front();
                        have = true;
                        break;
                    }
                    if (stop_)
                        break;
                    if (waiting_ && Clock::now() >= next_retry_) {
                        push = true;
                        break;
                    }
                    if (waiting_)
                        wake_.wait_until(l, next_retry_);
                    else
                        wake_.wait(l);
                }
            }
            if (have)
                serve(request);
            else if (push)
                push_batch(Clock::now() + std::chrono::milliseconds(bounds_.background_ms));
            else
                break;
        }
        final_flush();
        drop();
        journal_.reset();
        std::lock_guard<std::mutex> l(lock_);
        replies_.notify_all();
    }

    void final_flush()
    {
        bool tried_connect = false;
        for (;;) {
            {
                std::lock_guard<std::mutex> l(lock_);
                if (!waiting_)
                    return;
            }
            const Clock::time_point now = Clock::now();
            if (now >= stop_deadline_ || (!db_ && tried_connect))
                return;
            tried_connect = true;
            const Clock::time_point bound = now + std::chrono::milliseconds(bounds_.background_ms);
            if (!push_batch(std::min(bound, stop_deadline_)))
                return;
        }
    }

    // Runs f with the watchdog armed for deadline: past it the connection's socket is
    // shut down, so that whatever libpq waits for ends at once. False when f failed or
    // was cut (*cut says which).
    template <typename F>
    bool guarded(Clock::time_point deadline, bool* cut, F f)
    {
        {
            std::lock_guard<std::mutex> l(lock_);
            in_op_ = true;
            ++op_generation_;
            op_deadline_ = deadline;
            cut_ = false;
        }
        watch_cv_.notify_all();
        bool ok = f();
        std::lock_guard<std::mutex> l(lock_);
        in_op_ = false;
        *cut = cut_;
        return ok && !cut_;
    }

    void watch()
    {
        std::unique_lock<std::mutex> l(lock_);
        quint64 done = 0;
        while (!watch_stop_) {
            if (!in_op_ || op_generation_ == done) {
                watch_cv_.wait(l);
                continue;
            }
            if (Clock::now() >= op_deadline_) {
                cut_ = true;
                // While connecting, the socket is known to the driver only: its statements
                // at connect wait on it before the connection is handed over.
                const int socket = socket_ >= 0 ? socket_ : LineDatabase::socket_of(driver_);
                if (socket >= 0) {
                    shut_socket_down(socket);
                    done = op_generation_;
                    continue;
                }
                // No socket yet (libpq's own connect bound runs): looked for again shortly.
                watch_cv_.wait_for(l, std::chrono::milliseconds(50));
                continue;
            }
            watch_cv_.wait_until(l, op_deadline_);
        }
    }

    // Closes the connection (the watchdog forgets its socket first).
    void drop()
    {
        {
            std::lock_guard<std::mutex> l(lock_);
            socket_ = -1;
            driver_ = nullptr;
        }
        db_.reset();
    }

    // Log sources, the "Class::method" of a log line, are named once next to the function
    // that logs under them: the log's readers know a line by its source (here the
    // client's public call that leads there), so renaming a function leaves its lines as
    // they are.
    static constexpr char kConnectSource[] = "LineClient::connect";
    bool connect(Clock::time_point deadline, QString* error)
    {
        if (db_)
            return true;
        QString where;
        {
            std::lock_guard<std::mutex> l(lock_);
            where = where_;
        }
        db_ = std::make_unique<LineDatabase>();
        db_->set_station(station_, station_id_);
        db_->set_socket_listener([this](int socket) {
            std::lock_guard<std::mutex> l(lock_);
            socket_ = socket;
        });
        db_->set_driver_listener([this](QSqlDriver* driver) {
            std::lock_guard<std::mutex> l(lock_);
            driver_ = driver;
        });
        bool cut = false;
        const bool ok = guarded(deadline, &cut, [&] { return db_->open(where, error); });
        if (!ok) {
            if (cut)
                *error = timeout_text();
            drop();
            return false;
        }
        if (db_->server_fsync_off())
            log_line(LOG_WARNING, kConnectSource,
                     QStringLiteral("The line database runs with fsync off: unsafe for serials (a crash of its "
                                    "host can lose serials it issued)."));
        if (away_)
            log_line(LOG_INFO, kConnectSource, QStringLiteral("The line database answers again."));
        away_ = false;
        next_retry_ = Clock::time_point();
        return true;
    }

    static constexpr char kDeclareDeadSource[] = "LineClient::declare_dead";
    // The connection is gone or cannot be trusted: closed, and the background waits a
    // little before it connects again.
    void declare_dead(const QString& error)
    {
        drop();
        if (!away_)
            log_line(LOG_WARNING, kDeclareDeadSource, error + QStringLiteral(" Records wait in the journal."));
        away_ = true;
        next_retry_ = Clock::now() + std::chrono::milliseconds(bounds_.retry_ms);
    }

    void fail_queued_locked(const QString& error)
    {
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->kind == Request::Allocate) {
                it->reply->done = true;
                it->reply->error = error;
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        replies_.notify_all();
    }

    // The request and every serial request queued behind it fail together.
    void fail_allocations(Request& request, const QString& error)
    {
        std::lock_guard<std::mutex> l(lock_);
        request.reply->done = true;
        request.reply->error = error;
        fail_queued_locked(error);
    }

    void serve(Request& request)
    {
        switch (request.kind) {
        case Request::Allocate:
            allocate_for(request);
            break;
        case Request::Finish:
            finish_for(request);
            break;
        case Request::VoidLeft:
            void_left(request);
            break;
        }
    }

    static constexpr char kAllocateSource[] = "LineClient::allocate";
    void allocate_for(Request& request)
    {
        {
            std::lock_guard<std::mutex> l(lock_);
            if (request.reply->abandoned || Clock::now() >= request.deadline) {
                request.reply->done = true;
                request.reply->error = timeout_text();
                replies_.notify_all();
                return;
            }
        }
        QString error;
        if (!connect(request.deadline, &error)) {
            declare_dead(error);
            fail_allocations(request, error);
            return;
        }
        LineDatabase::SerialAnswer answer;
        // Known to the journal before the line commits it: a station stopped from here on
        // ends it as void at its next start, unless its page was written.
        const bool journaled = open_journal(&error) && journal_;
        if (!error.isEmpty())
            log_line(LOG_CRITICAL, kAllocateSource, error);
        const std::function<bool(const QString&, QString*)> keep = [this](const QString& issued, QString* why) {
            return journal_->mark_serial(issued, QStringLiteral("issued"), why, station_id_);
        };
        LineDatabase::SerialRequest ask;
        ask.cfg_template = request.a;
        ask.station = station_;
        ask.unit = request.b;
        ask.chip_uuid = request.chip;
        ask.new_serial = request.new_serial;
        bool cut = false;
        if (!guarded(request.deadline, &cut, [&] {
                return db_->allocate_serial(ask, &answer, &error,
                                            journaled ? keep : std::function<bool(const QString&, QString*)>());
            })) {
            if (cut)
                error = timeout_text();
            if (cut || !db_->connected()) {
                declare_dead(error);
                fail_allocations(request, error);
            } else {
                // The server refused this one (a lock it waited too long for): the
                // connection stands, the requests behind it go on.
                std::lock_guard<std::mutex> l(lock_);
                request.reply->done = true;
                request.reply->error = error;
                replies_.notify_all();
            }
            return;
        }
        bool abandoned = false;
        {
            std::lock_guard<std::mutex> l(lock_);
            abandoned = request.reply->abandoned;
            if (!abandoned) {
                request.reply->done = true;
                request.reply->ok = true;
                request.reply->serial = answer.serial;
                request.reply->previous = answer.previous;
                request.reply->reused = answer.reused;
            }
            replies_.notify_all();
        }
        const QString& serial = answer.serial;
        if (abandoned && !answer.reused) {
            // Issued after its unit stopped waiting: no board carries it.
            log_line(LOG_WARNING, kAllocateSource,
                     QStringLiteral("Serial %1 came after its unit stopped waiting; it ends as void.").arg(serial));
            if (journal_)
                journal_->mark_serial(serial, QStringLiteral("void"), &error);
            finish_on_line(serial, QStringLiteral("void"));
        }
    }

    bool finish_on_line(const QString& serial, const QString& state)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bounds_.background_ms);
        QString error;
        if (!connect(deadline, &error)) {
            declare_dead(error);
            return false;
        }
        bool cut = false;
        if (!guarded(deadline, &cut, [&] { return db_->finish_serial(serial, state, &error); })) {
            declare_dead(cut ? timeout_text() : error);
            return false;
        }
        return true;
    }

    static constexpr char kFinishSerialSource[] = "LineClient::finish_serial";
    void finish_for(Request& request)
    {
        if (!finish_on_line(request.a, request.b))
            log_line(
                LOG_WARNING, kFinishSerialSource,
                QStringLiteral("The line database did not hear that serial %1 ended %2.").arg(request.a, request.b));
    }

    static constexpr char kVoidLeftIssuedSource[] = "LineClient::void_left_issued";
    // The serials this station's journal holds as issued and never ended belong to units of
    // a run that stopped (killed, or its machine went down): void, in the journal and then
    // on the line. The journal's serial ends go first, so a serial a board carries stays
    // written. Keyed by the journal, not by the station's name: a station of the same name
    // elsewhere never ends this one's serials, nor this one its.
    void void_left(Request& request)
    {
        QString error;
        if (!open_journal(&error)) {
            log_line(LOG_CRITICAL, kVoidLeftIssuedSource, error);
            return;
        }
        if (!journal_)
            return;
        const int voided = journal_->void_issued_marks(station_id_, &error);
        if (voided < 0) {
            log_line(LOG_CRITICAL, kVoidLeftIssuedSource, error);
            return;
        }
        if (voided > 0)
            log_line(LOG_INFO, kVoidLeftIssuedSource,
                     QStringLiteral("%1 serials an earlier run of this station left issued end as void.").arg(voided));
        if (!connect(request.deadline, &error)) {
            declare_dead(error);
            return;
        }
        bool cut = false;
        const bool ok = guarded(request.deadline, &cut, [&] {
            for (;;) {
                const int n = db_->push_marks(*journal_, station_, bounds_.batch, &error);
                if (n < 0)
                    return false;
                if (n < bounds_.batch)
                    return true;
            }
        });
        if (!ok)
            declare_dead(cut ? timeout_text() : error);
    }

    bool open_journal(QString* error)
    {
        if (journal_path_.isEmpty() || journal_)
            return true;
        auto journal = std::make_unique<Journal>();
        if (!journal->open(journal_path_, error))
            return false;
        journal_ = std::move(journal);
        return true;
    }

    static constexpr char kPushSource[] = "LineClient::push";
    // One batch of serial ends and one of records. True when it went through.
    bool push_batch(Clock::time_point deadline)
    {
        quint64 seen = 0;
        {
            std::lock_guard<std::mutex> l(lock_);
            seen = requested_;
        }
        QString error;
        if (journal_path_.isEmpty()) {
            settle(seen, false);
            return true;
        }
        if (!open_journal(&error)) {
            if (!away_)
                log_line(LOG_CRITICAL, kPushSource, error);
            away_ = true;
            next_retry_ = Clock::now() + std::chrono::milliseconds(bounds_.retry_ms);
            return false;
        }
        if (!connect(deadline, &error)) {
            declare_dead(error);
            return false;
        }
        int marks = 0;
        int records = 0;
        bool cut = false;
        const bool ok = guarded(deadline, &cut, [&] {
            marks = db_->push_marks(*journal_, station_, bounds_.batch, &error);
            if (marks < 0)
                return false;
            if (marks == bounds_.batch)
                return true;
            records = db_->push_records(*journal_, bounds_.batch, &error);
            return records >= 0;
        });
        if (!ok) {
            declare_dead(cut ? timeout_text() : error);
            return false;
        }
        settle(seen, marks == bounds_.batch || records == bounds_.batch);
        return true;
    }

    // After a batch: the backlog is delivered unless more remains or more came meanwhile.
    void settle(quint64 seen, bool more)
    {
        std::lock_guard<std::mutex> l(lock_);
        if (!more && requested_ == seen) {
            waiting_ = false;
            delivered_ = true;
            replies_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;      // the client's thread: work queued
    std::condition_variable replies_;   // the callers: a reply, or the backlog delivered
    std::condition_variable watch_cv_;  // the watchdog: an operation began

    const QString station_;
    // Under lock_.
    QString where_;
    quint64 where_generation_ = 0;
    std::deque<Request> queue_;
    bool stop_ = false;
    Clock::time_point stop_deadline_;
    bool waiting_ = true;  // the journal may hold what the line has not taken
    bool delivered_ = false;
    quint64 requested_ = 0;
    int socket_ = -1;
    QSqlDriver* driver_ = nullptr;  // the connection's driver, while it connects and after
    bool in_op_ = false;
    quint64 op_generation_ = 0;
    Clock::time_point op_deadline_;
    bool cut_ = false;
    bool watch_stop_ = false;

    // The client's thread only.
    quint64 used_generation_ = 0;
    std::unique_ptr<LineDatabase> db_;
    std::unique_ptr<Journal> journal_;
    bool away_ = false;
    Clock::time_point next_retry_;

    Thread thread_;
    std::thread watchdog_;
};

LineClient::LineClient(const QString& where, const QString& station, const QString& journal_path)
    : LineClient(where, station, journal_path, Bounds())
{}

LineClient::LineClient(const QString& where, const QString& station, const QString& journal_path, const Bounds& bounds)
    : d(std::make_unique<LineClient_p>(where, station, journal_path, bounds))
{}

LineClient::~LineClient() = default;

const LineClient::Bounds& LineClient::bounds() const { return d->bounds_; }

void LineClient::set_where(const QString& where) { d->set_where(where); }

bool LineClient::allocate_serial(const QString& cfg_template, const QString& unit, QString* serial, QString* previous,
                                 QString* error)
{
    SerialAsk ask;
    ask.cfg_template = cfg_template;
    ask.unit = unit;
    ask.new_serial = true;
    bool reused = false;
    return d->allocate(ask, serial, previous, &reused, error);
}

bool LineClient::allocate_serial(const SerialAsk& ask, QString* serial, QString* previous, bool* reused, QString* error)
{
    return d->allocate(ask, serial, previous, reused, error);
}

const QString& LineClient::station_id() const { return d->station_id_; }

bool LineClient::finish_serial(const QString& serial, const QString& state, QString* error)
{
    if (!d->journal_path_.isEmpty()) {
        // Durable on the station first: a station killed right after still knows the end.
        Journal journal;
        if (journal.open(d->journal_path_, error) && journal.mark_serial(serial, state, error)) {
            d->records_waiting();
            return true;
        }
    }
    d->enqueue(LineClient_p::Request::Finish, serial, state);
    return d->journal_path_.isEmpty();
}

void LineClient::void_left_issued() { d->enqueue(LineClient_p::Request::VoidLeft, QString(), QString()); }

void LineClient::records_waiting() { d->records_waiting(); }

bool LineClient::wait_until_delivered(int ms) { return d->wait_until_delivered(ms); }
