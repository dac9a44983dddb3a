// The line client and the runs on a line when the line fails: a wire gone silent (the
// test's own proxy stops forwarding without closing anything), a server killed and
// started again, a station killed after its page write, two stations on a server with
// PostgreSQL's default connection limit. No run waits for the line beyond its bound, and
// every serial ends accounted for.
#include "lineclient.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "journal.h"
#include "linedb.h"
#include "support/pg_server.h"
#include "testutil.h"
#include "wire_proxy.h"

namespace {

using testutil::TempDir;

const std::string kTool = BRIDGEMP_TOOL_PATH;

// Generous: the machine is shared and loaded. Only "it ended" is asserted, never a time.
constexpr int kRunEndsMs = 240000;

struct Unit {
    bool pass = false;
    QString serial;
    QString reason;
};

class LineClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new pgtest::PgServer(0);  // PostgreSQL's default connection limit
        std::string error;
        started = server->start(&error);
        start_error = error;
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(started) << start_error;
        proxy = std::make_unique<pgtest::WireProxy>(server->port());
        ASSERT_GT(proxy->port(), 0);
    }
    void TearDown() override { proxy.reset(); }

    static QString direct() { return QString::fromStdString(server->url()); }
    QString through_proxy() const
    {
        return QStringLiteral("postgresql://bridgemp@127.0.0.1:%1/line").arg(proxy->port());
    }

    static UnitRecord record(const QString& id, const QString& station)
    {
        UnitRecord r;
        r.record_id = id;
        r.station = station;
        r.run_id = QStringLiteral("run");
        r.started = QDateTime::currentDateTime();
        r.ended = r.started;
        r.step_results = QStringLiteral("fw=Pass");
        r.pass = true;
        return r;
    }

    // Allocations of one station on the line, by serial.
    static QMap<QString, QString> states(const QString& station)
    {
        LineDatabase db;
        QString error;
        QMap<QString, QString> out;
        EXPECT_TRUE(db.open(direct(), &error)) << error.toStdString();
        for (const LineDatabase::Allocation& a : db.allocations(&error))
            if (a.station == station)
                out.insert(a.serial, a.state);
        return out;
    }
    static int line_records(const QString& station)
    {
        LineDatabase db;
        QString error;
        EXPECT_TRUE(db.open(direct(), &error)) << error.toStdString();
        return static_cast<int>(db.records(QDateTime(), station, &error).size());
    }

    // uuid_base: the chips' unique ids from base + 1 on (0: the simulator's own, the same
    // on every station).
    void make_inputs(const TempDir& dir, const std::string& serial_template, int bridges, bool timing,
                     uint32_t uuid_base = 0)
    {
        ASSERT_EQ(
            testutil::run_tool(kTool, {"image-make", "normal", dir.file("normal.bin"), "--chip", "0xA002:2:0"}, dir)
                .exit_code,
            0);
        std::ofstream(dir.file("product.cfg"))
            << "VID = 0x1234\nPID = 0x5678\nPRODUCT = \"QX5840\"\nSERIAL = \"" << serial_template << "\"\n";
        std::ofstream scenario(dir.file("station.json"));
        scenario << "{ \"timing\": " << (timing ? "true" : "false") << ", \"controllers\": [ { \"ports\": " << bridges
                 << " } ], \"bridges\": [";
        for (int i = 1; i <= bridges; ++i) {
            scenario << (i > 1 ? ", " : "") << "{ \"at\": \"0:" << i << "\"";
            if (uuid_base)
                scenario << ", \"uuid\": " << uuid_base + uint32_t(i);
            scenario << " }";
        }
        scenario << "] }";
    }

    QProcess* start_update(const TempDir& dir, const QString& where, const QString& steps, const QStringList& extra)
    {
        auto* p = new QProcess();
        p->setWorkingDirectory(QString::fromStdString(dir.path().string()));
        p->setProgram(QString::fromStdString(kTool));
        p->setArguments(QStringList{"update", "--parallel", "--steps", steps, "--cfg", "product.cfg", "--fw",
                                    "normal.bin", "--line-db", where, "--json"} +
                        extra);
        p->start();
        return p;
    }

    static std::vector<Unit> units(const QByteArray& out)
    {
        std::vector<Unit> all;
        for (const QByteArray& line : out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o["event"].toString() == "result")
                all.push_back({o["result"].toString() == "PASS", o["serial"].toString(), o["reason"].toString()});
        }
        return all;
    }

    // Waits (bounded) until cond holds; false when it never did.
    template <typename F>
    static bool eventually(F cond, int ms = 60000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (cond())
                return true;
            QThread::msleep(20);
        }
        return cond();
    }

    static pgtest::PgServer* server;
    static bool started;
    static std::string start_error;
    std::unique_ptr<pgtest::WireProxy> proxy;
};
pgtest::PgServer* LineClientTest::server = nullptr;
bool LineClientTest::started = false;
std::string LineClientTest::start_error;

LineClient::Bounds short_bounds()
{
    LineClient::Bounds b;
    b.request_ms = 1500;
    b.background_ms = 1500;
    b.retry_ms = 300;
    b.final_flush_ms = 3000;
    return b;
}

// Serial requests on a silent wire all fail, together, with the reason; once the wire is
// back, one reconnect serves the next request.
TEST_F(LineClientTest, SerialRequestsOnASilentWireFailTogetherAndTheNextReconnects)
{
    LineClient client(through_proxy(), QStringLiteral("silent"), QString(), short_bounds());
    QString serial, previous, error;
    ASSERT_TRUE(client.allocate_serial("SW+0000", "u0", &serial, &previous, &error)) << error.toStdString();
    EXPECT_EQ(serial, "SW0001");

    proxy->cut();
    constexpr int kWorkers = 4;
    std::vector<QString> errors(kWorkers);
    std::vector<int> ok(kWorkers, 1);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&, i] {
            QString s, p;
            ok[static_cast<size_t>(i)] =
                client.allocate_serial("SW+0000", QStringLiteral("u%1").arg(i + 1), &s, &p, &errors[size_t(i)]);
        });
    for (std::thread& t : workers)
        t.join();
    for (int i = 0; i < kWorkers; ++i) {
        EXPECT_FALSE(ok[static_cast<size_t>(i)]);
        EXPECT_TRUE(errors[size_t(i)].contains("did not answer") || errors[size_t(i)].contains("does not answer") ||
                    errors[size_t(i)].contains("issued no serial"))
            << errors[size_t(i)].toStdString();
    }

    proxy->mend();
    ASSERT_TRUE(client.allocate_serial("SW+0000", "u9", &serial, &previous, &error)) << error.toStdString();
    // Every serial the silent requests may have got meanwhile is accounted for: none is
    // left issued but the last one, and none was issued twice (the primary key says so).
    const QMap<QString, QString> line = states("silent");
    EXPECT_EQ(line.value(serial), "issued");
    for (auto it = line.begin(); it != line.end(); ++it) {
        if (it.key() != serial && it.key() != "SW0001") {
            EXPECT_EQ(it.value(), "void") << it.key().toStdString();
        }
    }
}

// The wire goes silent right after the login, while the driver's own statements at
// connect wait for their answers: the request still ends within its bound, and the next
// one on a sound wire is served.
TEST_F(LineClientTest, AWireSilentRightAfterTheLoginFailsTheRequestWithinItsBound)
{
    proxy->mute_after_login();
    auto client = std::make_unique<LineClient>(through_proxy(), QStringLiteral("login"), QString(), short_bounds());
    std::promise<QString> answer;
    std::thread asker([&] {
        QString serial, previous, error;
        client->allocate_serial("LG+0000", "u1", &serial, &previous, &error);
        answer.set_value(error);
    });
    std::future<QString> error = answer.get_future();
    const bool answered = error.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the request waited on the silent wire";
    if (!answered)
        proxy.reset();  // closes the silent connections: the test ends
    asker.join();
    if (answered) {
        const QString text = error.get();
        EXPECT_TRUE(text.contains("did not answer") || text.contains("does not answer")) << text.toStdString();
        client.reset();  // its thread is not stuck on the wire either
    }
}

// A station whose line address changes uses the new line at once: records the old line
// acknowledged stay there, the rest (also those that waited while the old line was
// silent) and every serial from now on go to the new one.
TEST_F(LineClientTest, ANewLineAddressTakesEffectAtOnce)
{
    {
        LineDatabase admin;
        QString error;
        ASSERT_TRUE(admin.open(direct(), &error)) << error.toStdString();
        QSqlQuery q(QSqlDatabase::database(admin.connection_name(), false));
        q.exec(QStringLiteral("DROP DATABASE IF EXISTS line_b"));
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE DATABASE line_b")));
    }
    const QString line_b = QStringLiteral("postgresql://bridgemp@127.0.0.1:%1/line_b").arg(server->port());
    const auto count_on = [](const QString& where, const QString& station) {
        LineDatabase db;
        QString error;
        EXPECT_TRUE(db.open(where, &error)) << error.toStdString();
        return static_cast<int>(db.records(QDateTime(), station, &error).size());
    };

    TempDir dir("bridgemp-station");
    const QString path = QString::fromStdString(dir.file("bridgemp.db"));
    Journal journal;
    QString error;
    ASSERT_TRUE(journal.open(path, &error)) << error.toStdString();
    LineClient client(through_proxy(), QStringLiteral("mover"), path, short_bounds());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(journal.append(record(QStringLiteral("mv-%1").arg(i), "mover"), &error));
    client.records_waiting();
    ASSERT_TRUE(client.wait_until_delivered(60000));

    proxy->cut();  // the old line goes silent with two records still waiting
    for (int i = 3; i < 5; ++i)
        ASSERT_TRUE(journal.append(record(QStringLiteral("mv-%1").arg(i), "mover"), &error));
    client.records_waiting();
    client.set_where(line_b);
    ASSERT_TRUE(client.wait_until_delivered(60000));
    QString serial, previous;
    ASSERT_TRUE(client.allocate_serial("MV+0000", "u1", &serial, &previous, &error)) << error.toStdString();
    EXPECT_EQ(serial, "MV0001");

    EXPECT_EQ(count_on(direct(), "mover"), 3);
    EXPECT_EQ(count_on(line_b, "mover"), 2);
    LineDatabase b;
    ASSERT_TRUE(b.open(line_b, &error)) << error.toStdString();
    const std::vector<LineDatabase::Allocation> on_b = b.allocations(&error);
    ASSERT_EQ(on_b.size(), 1u);
    EXPECT_EQ(on_b[0].serial, serial);
    EXPECT_TRUE(states("mover").isEmpty()) << "no serial of the old line";
}

// The server's durability is not assumed: a server with fsync off is named unsafe for
// serials in the log at connect; one with fsync on is not.
TEST_F(LineClientTest, AServerWithFsyncOffIsNamedUnsafeForSerials)
{
    const struct {
        bool fsync;
        bool named;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fsync ? "fsync on" : "fsync off");
        server->stop();
        server->set_fsync(c.fsync);
        std::string e;
        ASSERT_TRUE(server->restart(&e)) << e;
        testutil::LogCapture log;
        {
            LineClient client(direct(), QStringLiteral("durable"), QString(), short_bounds());
            QString serial, previous, error;
            ASSERT_TRUE(client.allocate_serial("DU+0000", "u1", &serial, &previous, &error)) << error.toStdString();
        }
        EXPECT_EQ(log.contains("fsync off: unsafe for serials"), c.named);
        LineDatabase db;
        QString error;
        ASSERT_TRUE(db.open(direct(), &error)) << error.toStdString();
        EXPECT_EQ(db.server_fsync_off(), !c.fsync);
    }
    server->stop();
    server->set_fsync(false);
    std::string e;
    ASSERT_TRUE(server->restart(&e)) << e;
}

// The backlog goes in batches, in the background, once each: records of a station that was
// alone, records appended after a clean restart of the server, and records that waited
// while the wire was silent.
TEST_F(LineClientTest, TheBacklogReachesTheLineOnceInBatchesAfterRestartsAndSilence)
{
    TempDir dir("bridgemp-station");
    const QString path = QString::fromStdString(dir.file("bridgemp.db"));
    Journal journal;
    QString error;
    ASSERT_TRUE(journal.open(path, &error)) << error.toStdString();
    for (int i = 0; i < 700; ++i)
        ASSERT_TRUE(journal.append(record(QStringLiteral("bl-%1").arg(i), "backlog"), &error));

    LineClient::Bounds bounds = short_bounds();
    bounds.batch = 64;
    LineClient client(through_proxy(), QStringLiteral("backlog"), path, bounds);
    client.records_waiting();
    ASSERT_TRUE(client.wait_until_delivered(120000));
    EXPECT_EQ(line_records("backlog"), 700);

    server->stop();
    std::string e;
    ASSERT_TRUE(server->restart(&e)) << e;
    for (int i = 700; i < 710; ++i)
        ASSERT_TRUE(journal.append(record(QStringLiteral("bl-%1").arg(i), "backlog"), &error));
    client.records_waiting();
    ASSERT_TRUE(client.wait_until_delivered(120000));
    EXPECT_EQ(line_records("backlog"), 710);

    proxy->cut();
    for (int i = 710; i < 720; ++i)
        ASSERT_TRUE(journal.append(record(QStringLiteral("bl-%1").arg(i), "backlog"), &error));
    client.records_waiting();
    EXPECT_FALSE(client.wait_until_delivered(4000));
    proxy->mend();
    ASSERT_TRUE(client.wait_until_delivered(120000));
    EXPECT_EQ(line_records("backlog"), 720);
    EXPECT_TRUE(journal.unacknowledged(&error).empty());
}

// A serial whose page was written is marked in the journal first; a later start of the
// station, which ends its leftovers as void, pushes that mark before and leaves it
// written. A serial another station of the same name holds is not its to end either.
TEST_F(LineClientTest, AWrittenSerialIsNeverVoided)
{
    TempDir dir("bridgemp-station");
    const QString path = QString::fromStdString(dir.file("bridgemp.db"));
    {
        Journal journal;
        QString error;
        ASSERT_TRUE(journal.open(path, &error)) << error.toStdString();
    }
    QString written, left, previous, error;
    {
        LineClient client(through_proxy(), QStringLiteral("marks"), path, short_bounds());
        ASSERT_TRUE(client.allocate_serial("WM+0000", "u1", &written, &previous, &error)) << error.toStdString();
        ASSERT_TRUE(client.allocate_serial("WM+0000", "u2", &left, &previous, &error)) << error.toStdString();
        proxy->cut();  // the mark reaches the journal only
        ASSERT_TRUE(client.finish_serial(written, QStringLiteral("written"), &error)) << error.toStdString();
    }
    proxy->mend();
    EXPECT_EQ(states("marks").value(written), "issued");
    // Another station of the same name (a copied set-up), with a unit holding its serial.
    TempDir other_dir("bridgemp-station");
    LineClient other(direct(), QStringLiteral("marks"), QString::fromStdString(other_dir.file("bridgemp.db")),
                     short_bounds());
    QString theirs;
    ASSERT_TRUE(other.allocate_serial("WM+0000", "u3", &theirs, &previous, &error)) << error.toStdString();

    LineClient again(through_proxy(), QStringLiteral("marks"), path, short_bounds());
    again.void_left_issued();
    ASSERT_TRUE(eventually([&] { return states("marks").value(left) == "void"; }));
    EXPECT_EQ(states("marks").value(written), "written");
    EXPECT_EQ(states("marks").value(theirs), "issued");
}

// A station folder copied whole (journal and id file) while the first station holds an
// issued serial, started under the same name: the copy takes an id of its own, its start
// leaves the first station's serial alone, and each station's allocations carry its id
// (its connection names it to the server's administrator too).
TEST_F(LineClientTest, ACopiedStationFolderNeverVoidsTheFirstStationsSerials)
{
    TempDir first_dir("bridgemp-station");
    const QString first_journal = QString::fromStdString(first_dir.file("bridgemp.db"));
    LineClient first(direct(), QStringLiteral("clone"), first_journal, short_bounds());
    QString held, previous, error;
    ASSERT_TRUE(first.allocate_serial("CL+0000", "u1", &held, &previous, &error)) << error.toStdString();
    ASSERT_EQ(first.station_id().size(), 16);

    TempDir copy_dir("bridgemp-station");
    for (const char* name : {"bridgemp.db", "bridgemp-station.id"})
        std::filesystem::copy_file(first_dir.file(name), copy_dir.file(name));
    for (const char* name : {"bridgemp.db-wal", "bridgemp.db-shm"})
        if (std::filesystem::exists(first_dir.file(name)))
            std::filesystem::copy_file(first_dir.file(name), copy_dir.file(name));
    LineClient copy(direct(), QStringLiteral("clone"), QString::fromStdString(copy_dir.file("bridgemp.db")),
                    short_bounds());
    EXPECT_NE(copy.station_id(), first.station_id());
    copy.void_left_issued();
    QString theirs;
    ASSERT_TRUE(copy.allocate_serial("CL+0000", "u2", &theirs, &previous, &error)) << error.toStdString();
    ASSERT_TRUE(copy.wait_until_delivered(60000));
    EXPECT_EQ(states("clone").value(held), "issued") << "the copy voided the first station's serial";

    ASSERT_TRUE(first.finish_serial(held, QStringLiteral("written"), &error)) << error.toStdString();
    ASSERT_TRUE(eventually([&] { return states("clone").value(held) == "written"; }));

    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "clone-check");
    {
        db.setHostName("127.0.0.1");
        db.setPort(server->port());
        db.setUserName("bridgemp");
        db.setDatabaseName("line");
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT serial, station_id FROM serial_allocation WHERE station = 'clone'")));
        QMap<QString, QString> ids;
        while (q.next())
            ids.insert(q.value(0).toString(), q.value(1).toString());
        EXPECT_EQ(ids.value(held), first.station_id());
        EXPECT_EQ(ids.value(theirs), copy.station_id());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = '%1'")
                               .arg(QStringLiteral("bridgemp ") + first.station_id())));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toInt(), 1);
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("clone-check");

    // bridgemp-tool --version in the station's folder names the same id.
    QProcess version;
    version.setWorkingDirectory(QString::fromStdString(first_dir.path().string()));
    version.start(QString::fromStdString(kTool), {"--version"});
    ASSERT_TRUE(version.waitForFinished(60000));
    const QByteArray out = version.readAllStandardOutput();
    EXPECT_TRUE(out.contains("station id:          " + first.station_id().toUtf8() + "\n")) << out.toStdString();
}

// Two stations of one name (folders of their own), the second started while the first
// holds issued serials (its units keep them for a custom program of 6 s after the page):
// every unit passes and no serial of a passed unit ends void.
TEST_F(LineClientTest, TwoStationsOfOneNameNeverVoidEachOthersSerials)
{
    std::vector<std::unique_ptr<TempDir>> dirs;
    for (int s = 0; s < 2; ++s) {
        dirs.push_back(std::make_unique<TempDir>("bridgemp-station"));
        make_inputs(*dirs.back(), "TN+0000", 8, false, 0x63000000u + 0x100u * uint32_t(s));
        std::ofstream(dirs.back()->file("hold.sh")) << "#!/bin/sh\nsleep 6\nexit 0\n";
        std::filesystem::permissions(dirs.back()->file("hold.sh"), std::filesystem::perms::owner_all);
    }
    const QStringList extra{"--sim-scenario", "station.json", "--station",
                            "twins",          "--custom",     QString::fromStdString(dirs[0]->file("hold.sh"))};
    std::unique_ptr<QProcess> first(start_update(*dirs[0], direct(), "pg,custom", extra));
    ASSERT_TRUE(first->waitForStarted());
    ASSERT_TRUE(eventually([&] { return states("twins").size() >= 8; }, kRunEndsMs));
    std::unique_ptr<QProcess> second(start_update(*dirs[1], direct(), "pg,custom", extra));
    std::vector<Unit> all;
    for (QProcess* p : {first.get(), second.get()}) {
        ASSERT_TRUE(p->waitForFinished(kRunEndsMs));
        for (const Unit& u : units(p->readAllStandardOutput()))
            all.push_back(u);
    }
    ASSERT_EQ(all.size(), 16u);
    const QMap<QString, QString> line = states("twins");
    QSet<QString> seen;
    for (const Unit& u : all) {
        EXPECT_TRUE(u.pass) << u.reason.toStdString();
        EXPECT_EQ(line.value(u.serial), "written") << u.serial.toStdString();
        seen.insert(u.serial);
    }
    EXPECT_EQ(seen.size(), 16);
}

// A unit worked again (its chip's unique id holds a written serial) gets that serial back:
// nothing new is spent, the cfg stays, the record says so; --new-serial asks for a new
// one; a unit whose unique id cannot be read gets a new one each time.
TEST_F(LineClientTest, AUnitWorkedAgainGetsItsSerialBack)
{
    TempDir dir("bridgemp-station");
    make_inputs(dir, "RW+0000", 2, false, 0x64000000u);
    std::ofstream(dir.file("station.json"))
        << R"({ "controllers": [ { "ports": 3 } ], "bridges": [)"
        << R"({ "at": "0:1", "uuid": 1677721601 }, { "at": "0:2", "uuid": 1677721602 }, { "at": "0:3", "uuid": null } ] })";
    const auto run = [&](const QStringList& more) {
        std::unique_ptr<QProcess> p(start_update(
            dir, direct(), "pg", QStringList{"--sim-scenario", "station.json", "--station", "rework"} + more));
        EXPECT_TRUE(p->waitForFinished(kRunEndsMs));
        QMap<QString, QString> by_location;
        for (const QByteArray& line : p->readAllStandardOutput().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o["event"].toString() == "result") {
                EXPECT_EQ(o["result"].toString(), "PASS") << o["reason"].toString().toStdString();
                by_location.insert(QString::number(o["device"].toInt()), o["serial"].toString());
            }
        }
        return by_location;
    };
    const auto cfg_serial = [&] {
        std::ifstream in(dir.file("product.cfg"));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.substr(text.find("SERIAL"));
    };
    const QMap<QString, QString> once = run({});
    ASSERT_EQ(once.size(), 3);
    const std::string after_first = cfg_serial();
    EXPECT_NE(after_first.find("RW+0003"), std::string::npos) << after_first;

    const QMap<QString, QString> again = run({});
    ASSERT_EQ(again.size(), 3);
    QSet<QString> all_first(once.begin(), once.end());
    int kept = 0;
    for (const QString& serial : again)
        kept += all_first.contains(serial);
    EXPECT_EQ(kept, 2) << "the two units of known chips keep their serials";
    EXPECT_NE(cfg_serial().find("RW+0004"), std::string::npos) << "only the unknown chip spent one";
    QMap<QString, QString> line = states("rework");
    EXPECT_EQ(line.size(), 4);
    for (const QString& state : line)
        EXPECT_EQ(state, "written");

    // The records of the second run name the serial kept.
    LineDatabase db;
    QString error;
    ASSERT_TRUE(db.open(direct(), &error)) << error.toStdString();
    ASSERT_TRUE(eventually([&] { return db.records(QDateTime(), "rework", &error).size() == 6; }));
    int reused = 0;
    for (const UnitRecord& r : db.records(QDateTime(), "rework", &error))
        reused += r.options.contains("serial=reused");
    EXPECT_EQ(reused, 2);

    const QMap<QString, QString> fresh = run({"--new-serial"});
    ASSERT_EQ(fresh.size(), 3);
    for (const QString& serial : fresh)
        EXPECT_FALSE(all_first.contains(serial) || again.values().contains(serial)) << serial.toStdString();
    EXPECT_EQ(states("rework").size(), 7);
}

// An engineer scraps a serial with a command of its own: the allocation ends as void even
// when written, and the scrap, with its station and time, joins the serial's trace. A
// serial the line never issued is refused, and nothing is scrapped without a reason.
TEST_F(LineClientTest, AnEngineerScrapsASerialWithACommandOfItsOwn)
{
    LineClient client(direct(), QStringLiteral("scrapper"), QString(), short_bounds());
    QString serial, previous, error;
    ASSERT_TRUE(client.allocate_serial("SC+0000", "u1", &serial, &previous, &error)) << error.toStdString();
    ASSERT_TRUE(client.finish_serial(serial, QStringLiteral("written"), &error)) << error.toStdString();
    ASSERT_TRUE(eventually([&] { return states("scrapper").value(serial) == "written"; }));

    TempDir dir("bridgemp-scrap");
    const auto scrap = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{"serial-scrap"};
        all.insert(all.end(), args.begin(), args.end());
        return testutil::run_tool(kTool, all, dir);
    };
    const std::string url = server->url();
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* says;
    } refused[] = {
        {{"SC9999", "--reason", "typo", "--line-db", url}, 1, "never issued"},
        {{serial.toStdString(), "--line-db", url}, 2, "usage"},
    };
    for (const auto& c : refused) {
        const testutil::ToolRun r = scrap(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(states("scrapper").value(serial), "written");

    const testutil::ToolRun done =
        scrap({serial.toStdString(), "--reason", "label misprinted", "--line-db", url, "--station", "bench 3"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(states("scrapper").value(serial), "void");
    LineDatabase db;
    ASSERT_TRUE(db.open(direct(), &error)) << error.toStdString();
    const std::vector<UnitRecord> trace = db.trace(serial, &error);
    ASSERT_EQ(trace.size(), 1u) << error.toStdString();
    EXPECT_EQ(trace[0].station, "bench 3");
    EXPECT_TRUE(trace[0].reason.contains("label misprinted")) << trace[0].reason.toStdString();
    EXPECT_TRUE(trace[0].started.isValid());
}

// A run without new serials whose wire goes silent: every unit passes and the run ends;
// its records reach the line once the wire is back.
TEST_F(LineClientTest, ASilentWireDoesNotStopARunWithoutNewSerials)
{
    TempDir dir("bridgemp-station");
    make_inputs(dir, "FW+0000", 8, true);
    std::unique_ptr<QProcess> run(
        start_update(dir, through_proxy(), "fw", {"--sim-scenario", "station.json", "--station", "fwsilent"}));
    ASSERT_TRUE(run->waitForStarted());
    // The line client's connection is up (the pre-run check's was the first).
    ASSERT_TRUE(eventually([&] { return proxy->accepted() >= 2; }));
    proxy->cut();
    ASSERT_TRUE(run->waitForFinished(kRunEndsMs)) << "the run hung on the silent line";
    const std::vector<Unit> all = units(run->readAllStandardOutput());
    ASSERT_EQ(all.size(), 8u);
    for (const Unit& u : all)
        EXPECT_TRUE(u.pass) << u.reason.toStdString();
    EXPECT_EQ(run->exitCode(), 0);

    proxy->mend();
    std::unique_ptr<QProcess> next(start_update(dir, through_proxy(), "fw", {"--sim", "1", "--station", "fwsilent"}));
    ASSERT_TRUE(next->waitForFinished(kRunEndsMs));
    EXPECT_EQ(next->exitCode(), 0) << next->readAllStandardError().toStdString();
    EXPECT_EQ(line_records("fwsilent"), 9);
}

// A run that needs serials, its wire silent once the first are out: the run ends, every
// failed unit says why, and every unit that passed holds a serial the line has as written.
TEST_F(LineClientTest, ASilentWireEndsARunNeedingSerialsWithEveryUnitAccountedFor)
{
    TempDir dir("bridgemp-station");
    make_inputs(dir, "PG+0000", 8, true);
    std::unique_ptr<QProcess> run(
        start_update(dir, through_proxy(), "pg", {"--sim-scenario", "station.json", "--station", "pgsilent"}));
    ASSERT_TRUE(run->waitForStarted());
    ASSERT_TRUE(eventually([&] { return !states("pgsilent").isEmpty(); }, kRunEndsMs));
    proxy->cut();
    ASSERT_TRUE(run->waitForFinished(kRunEndsMs)) << "the run hung on the silent line";
    const std::vector<Unit> all = units(run->readAllStandardOutput());
    ASSERT_EQ(all.size(), 8u);

    proxy->mend();
    std::unique_ptr<QProcess> next(start_update(dir, through_proxy(), "fw", {"--sim", "1", "--station", "pgsilent"}));
    ASSERT_TRUE(next->waitForFinished(kRunEndsMs));
    const QMap<QString, QString> line = states("pgsilent");
    QSet<QString> seen;
    for (const Unit& u : all) {
        if (u.pass) {
            EXPECT_EQ(line.value(u.serial), "written") << u.serial.toStdString();
            EXPECT_FALSE(seen.contains(u.serial)) << u.serial.toStdString();
            seen.insert(u.serial);
        } else {
            EXPECT_FALSE(u.reason.isEmpty());
        }
    }
}

// The server's host dies mid-run (postmaster killed with SIGKILL) and comes back: no serial
// is issued twice, and every unit that passed holds a serial written on the line.
TEST_F(LineClientTest, AServerKilledMidRunIssuesNoSerialTwice)
{
    // A server that syncs its commits, as a line's must.
    server->stop();
    server->set_fsync(true);
    std::string restarted;
    ASSERT_TRUE(server->restart(&restarted)) << restarted;
    TempDir dir("bridgemp-station");
    make_inputs(dir, "SK+0000", 8, true);
    std::unique_ptr<QProcess> run(
        start_update(dir, direct(), "fw,pg", {"--sim-scenario", "station.json", "--station", "srvkill"}));
    ASSERT_TRUE(run->waitForStarted());
    ASSERT_TRUE(eventually([&] { return !states("srvkill").isEmpty(); }, kRunEndsMs));
    const int pid = server->postmaster_pid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    QThread::msleep(2000);
    std::string e;
    ASSERT_TRUE(server->start_after_kill(&e)) << e;
    ASSERT_TRUE(run->waitForFinished(kRunEndsMs));
    const std::vector<Unit> all = units(run->readAllStandardOutput());
    ASSERT_EQ(all.size(), 8u);

    std::unique_ptr<QProcess> next(start_update(dir, direct(), "fw", {"--sim", "1", "--station", "srvkill"}));
    ASSERT_TRUE(next->waitForFinished(kRunEndsMs));
    const QMap<QString, QString> line = states("srvkill");
    QSet<QString> seen;
    for (const Unit& u : all) {
        if (!u.pass) {
            EXPECT_FALSE(u.reason.isEmpty());
            continue;
        }
        EXPECT_EQ(line.value(u.serial), "written") << u.serial.toStdString();
        EXPECT_FALSE(seen.contains(u.serial)) << u.serial.toStdString();
        seen.insert(u.serial);
    }
}

// A station killed after a unit's page was written, before the unit ended: the serial the
// board carries stays written once the station runs again.
TEST_F(LineClientTest, AStationKilledAfterThePageWriteLeavesTheSerialWritten)
{
    TempDir dir("bridgemp-station");
    make_inputs(dir, "PK+0000", 4, true);
    std::unique_ptr<QProcess> run(
        start_update(dir, through_proxy(), "pg", {"--sim-scenario", "station.json", "--station", "pagekill"}));
    ASSERT_TRUE(run->waitForStarted());
    // The wire goes silent once the first serial is out: the written mark of its page
    // stays in the journal, where the kill finds it.
    ASSERT_TRUE(eventually([&] { return !states("pagekill").isEmpty(); }, kRunEndsMs));
    proxy->cut();
    const QString path = QString::fromStdString(dir.file("bridgemp.db"));
    QString marked;
    ASSERT_TRUE(eventually(
        [&] {
            Journal journal;
            QString error;
            if (!journal.open(path, &error))
                return false;
            for (const Journal::SerialMark& m : journal.unacknowledged_marks(10, &error))
                if (m.state == "written")
                    marked = m.serial;
            return !marked.isEmpty();
        },
        kRunEndsMs));
    ::kill(static_cast<pid_t>(run->processId()), SIGKILL);
    run->waitForFinished();

    std::unique_ptr<QProcess> next(start_update(dir, direct(), "fw", {"--sim", "1", "--station", "pagekill"}));
    ASSERT_TRUE(next->waitForFinished(kRunEndsMs));
    EXPECT_EQ(next->exitCode(), 0) << next->readAllStandardError().toStdString();
    EXPECT_EQ(states("pagekill").value(marked), "written");
}

// Two stations of sixty-four bridges on a server with PostgreSQL's default connection
// limit: a station keeps to its one line client, so all 128 pass with distinct serials.
TEST_F(LineClientTest, TwoStationsOfSixtyFourBridgesFitTheDefaultConnectionLimit)
{
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int s = 0; s < 2; ++s) {
        dirs.push_back(std::make_unique<TempDir>("bridgemp-station"));
        make_inputs(*dirs.back(), "MC+0000", 64, false, 0x62000000u + 0x1000u * uint32_t(s));
    }
    for (int s = 0; s < 2; ++s)
        runs.emplace_back(start_update(*dirs[static_cast<size_t>(s)], direct(), "pg",
                                       {"--sim-scenario", "station.json", "--station", QStringLiteral("mc%1").arg(s)}));
    QSet<QString> serials;
    int passed = 0;
    for (auto& p : runs) {
        ASSERT_TRUE(p->waitForFinished(kRunEndsMs));
        for (const Unit& u : units(p->readAllStandardOutput())) {
            EXPECT_TRUE(u.pass) << u.reason.toStdString();
            passed += u.pass;
            serials.insert(u.serial);
        }
    }
    EXPECT_EQ(passed, 128);
    EXPECT_EQ(serials.size(), 128);
}

}  // namespace
