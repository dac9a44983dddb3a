// The line database on a PostgreSQL server of the test's own: serials issued once each to
// stations running side by side, records taken once each, the line going away and coming
// back, a station killed in the middle of a run, hostile texts kept as values.
#include "linedb.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QThread>

#include <fstream>
#include <memory>
#include <thread>

#include "journal.h"
#include "support/pg_server.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

const std::string kTool = BRIDGEMP_TOOL_PATH;

class LineDbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new pgtest::PgServer();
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
        std::string error;
        // A server a test stopped comes back for the next.
        LineDatabase probe;
        QString e;
        if (!probe.open(url(), &e)) {
            ASSERT_TRUE(server->restart(&error)) << error;
        }
    }
    static QString url() { return QString::fromStdString(server->url()); }
    // Whether the server is this program's to stop and start again (not the one of
    // BRIDGEMP_TEST_LINE_SERVER the tests under Wine use).
    static bool own_server() { return server->own(); }

    // The images and cfg of a station's folder, made by the tool.
    void make_inputs(const TempDir& dir, const std::string& serial_template)
    {
        ASSERT_EQ(
            testutil::run_tool(kTool, {"image-make", "normal", dir.file("normal.bin"), "--chip", "0xA002:2:0"}, dir)
                .exit_code,
            0);
        std::ofstream(dir.file("product.cfg"))
            << "VID = 0x1234\nPID = 0x5678\nPRODUCT = \"QX5840\"\nSERIAL = \"" << serial_template << "\"\n";
    }

    // A scenario of bridges whose chips' unique ids are the station's own (from base on):
    // a quick station's ids are the same on every station, as no two real chips are.
    static void write_station(const TempDir& dir, const std::string& name, int bridges, uint32_t base)
    {
        std::ofstream scenario(dir.file(name));
        scenario << "{ \"controllers\": [ { \"ports\": " << bridges << " } ], \"bridges\": [";
        for (int i = 1; i <= bridges; ++i)
            scenario << (i > 1 ? ", " : "") << "{ \"at\": \"0:" << i << "\", \"uuid\": " << base + uint32_t(i) << " }";
        scenario << "] }";
    }

    // bridgemp-tool update in a station's folder, as a child process.
    QProcess* start_update(const TempDir& dir, const QStringList& extra, const QString& steps = QStringLiteral("pg"))
    {
        auto* p = new QProcess();
        p->setWorkingDirectory(QString::fromStdString(dir.path().string()));
        p->setProgram(QString::fromStdString(testutil::native_path(kTool)));
        p->setArguments(QStringList{"update", "--parallel", "--steps", steps, "--cfg", "product.cfg", "--fw",
                                    "normal.bin", "--line-db", url(), "--json"} +
                        extra);
        p->start();
        return p;
    }

    static pgtest::PgServer* server;
    static bool started;
    static std::string start_error;
};
pgtest::PgServer* LineDbTest::server = nullptr;
bool LineDbTest::started = false;
std::string LineDbTest::start_error;

TEST_F(LineDbTest, SerialsFromManyConnectionsAreIssuedOnceEach)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<QStringList> issued(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            LineDatabase db;
            QString error;
            if (!db.open(url(), &error)) {
                ADD_FAILURE() << error.toStdString();
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                QString serial, previous;
                if (!db.allocate_serial("MT+00000", QStringLiteral("st%1").arg(t), QStringLiteral("u%1").arg(i),
                                        &serial, &previous, &error))
                    ADD_FAILURE() << error.toStdString();
                else
                    issued[static_cast<size_t>(t)] << serial;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    QSet<QString> all;
    for (const QStringList& l : issued)
        for (const QString& s : l)
            all.insert(s);
    EXPECT_EQ(all.size(), kThreads * kEach);
    // The counter moved by exactly that many: the next one is the hundred-and-first.
    LineDatabase db;
    QString error, serial, previous;
    ASSERT_TRUE(db.open(url(), &error)) << error.toStdString();
    ASSERT_TRUE(db.allocate_serial("MT+00000", "check", "u", &serial, &previous, &error)) << error.toStdString();
    EXPECT_EQ(serial, QStringLiteral("MT00101"));
    EXPECT_EQ(previous, QStringLiteral("MT+00100"));
    EXPECT_TRUE(all.contains("MT00001") && all.contains("MT00100"));
}

TEST_F(LineDbTest, RecordsAreTakenOnceAndHostileTextsStayValues)
{
    LineDatabase db;
    QString error;
    ASSERT_TRUE(db.open(url(), &error)) << error.toStdString();
    UnitRecord r;
    r.record_id = QStringLiteral("hostile-1");
    r.station = QStringLiteral("st'); DROP TABLE unit_record; --");
    r.serial = QStringLiteral("SN\"\n;") + QString(3000, QLatin1Char('x'));
    r.reason = QStringLiteral("<script>\\'\"");
    r.started = QDateTime::currentDateTime();
    r.ended = r.started;
    ASSERT_TRUE(db.push(r, &error)) << error.toStdString();
    ASSERT_TRUE(db.push(r, &error)) << error.toStdString();
    const std::vector<UnitRecord> back = db.trace(r.serial, &error);
    ASSERT_EQ(back.size(), 1u) << error.toStdString();
    EXPECT_EQ(back[0].station, r.station);
    EXPECT_EQ(back[0].serial, r.serial);
    EXPECT_EQ(back[0].reason, r.reason);
}

TEST_F(LineDbTest, AddressesThatCannotBeUsedAreRefusedWithoutTheirPassword)
{
    const struct {
        QString where;
        const char* message;
    } cases[] = {
        {"postgresql://bridgemp:s3cret-pw@127.0.0.1:5432/line", "holds a password"},
        {"http://127.0.0.1/line", "is no address"},
        {"service=a b", "is no service name"},
        {QStringLiteral("postgresql://bridgemp@127.0.0.1:%1/line").arg(pgtest::free_port()), "does not answer"},
    };
    for (const auto& c : cases) {
        LineDatabase db;
        QString error;
        EXPECT_FALSE(db.open(c.where, &error)) << c.where.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1String("s3cret"))) << error.toStdString();
    }
}

// Four stations of sixteen bridges each, in parallel, against one line database.
TEST_F(LineDbTest, FourStationsSideBySideGetSixtyFourDistinctSerials)
{
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int s = 0; s < 4; ++s) {
        dirs.push_back(std::make_unique<TempDir>("bridgemp-station"));
        make_inputs(*dirs.back(), "FS+0000");
        write_station(*dirs.back(), "station.json", 16, 0x61000000u + 0x100u * uint32_t(s));
    }
    for (int s = 0; s < 4; ++s)
        runs.emplace_back(start_update(*dirs[static_cast<size_t>(s)],
                                       {"--sim-scenario", "station.json", "--station", QStringLiteral("st%1").arg(s)}));
    QSet<QString> serials;
    for (auto& p : runs) {
        ASSERT_TRUE(p->waitForFinished(240000));
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        for (const QByteArray& line : p->readAllStandardOutput().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o["event"].toString() == "result") {
                EXPECT_EQ(o["result"].toString(), "PASS") << o["reason"].toString().toStdString();
                serials.insert(o["serial"].toString());
            }
        }
    }
    EXPECT_EQ(serials.size(), 64);
    LineDatabase db;
    QString error;
    ASSERT_TRUE(db.open(url(), &error)) << error.toStdString();
    const std::vector<UnitRecord> records = db.records(QDateTime(), QString(), &error);
    int ours = 0;
    for (const UnitRecord& r : records)
        ours += serials.contains(r.serial);
    EXPECT_EQ(ours, 64);
    int written = 0;
    for (const LineDatabase::Allocation& a : db.allocations(&error))
        if (a.serial.startsWith("FS"))
            written += a.state == "written";
    EXPECT_EQ(written, 64);
    QString serial, previous;
    ASSERT_TRUE(db.allocate_serial("FS+0000", "check", "u", &serial, &previous, &error));
    EXPECT_EQ(serial, "FS0065") << "the counter moved by exactly 64";
}

// Without the line database, a run that needs new serials does not start; a run that
// needs none does, and its records reach the line database once it is back.
TEST_F(LineDbTest, WhileTheLineIsAwayNothingIsIssuedAndRecordsWait)
{
    if (!own_server())
        GTEST_SKIP() << "the line server is not this program's to stop";
    TempDir dir("bridgemp-station");
    make_inputs(dir, "AW+0000");
    server->stop();
    const std::string update = testutil::shell_quote(kTool) + " update --sim 2 --line-db " +
                               testutil::shell_quote(server->url()) + " --cfg product.cfg --fw normal.bin";
    const auto run = [&](const std::string& steps) {
        return testutil::run_tool(
            "/bin/sh",
            {"-c", "cd " + testutil::shell_quote(dir.path().string()) + " && exec " + update + " --steps " + steps},
            dir);
    };
    const testutil::ToolRun refused = run("pg");
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("does not answer"), std::string::npos) << refused.err;
    std::ifstream cfg(dir.file("product.cfg"));
    std::string text((std::istreambuf_iterator<char>(cfg)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("AW+0000"), std::string::npos) << "a serial was counted behind the line's back";

    const testutil::ToolRun alone = run("fw");
    EXPECT_EQ(alone.exit_code, 0) << alone.err;
    std::string error;
    ASSERT_TRUE(server->restart(&error)) << error;
    // The next run delivers what waited, then its own.
    const testutil::ToolRun back = run("pg");
    EXPECT_EQ(back.exit_code, 0) << back.err;
    LineDatabase db;
    QString e;
    ASSERT_TRUE(db.open(url(), &e)) << e.toStdString();
    Journal journal;
    ASSERT_TRUE(journal.open(QString::fromStdString(dir.file("bridgemp.db")), &e)) << e.toStdString();
    const std::vector<UnitRecord> local = journal.records(QDateTime(), QString(), &e);
    ASSERT_EQ(local.size(), 4u);
    EXPECT_TRUE(journal.unacknowledged(&e).empty());
    for (const UnitRecord& r : local) {
        bool found = false;
        for (const UnitRecord& l : db.records(QDateTime(), r.station, &e))
            found |= l.record_id == r.record_id;
        EXPECT_TRUE(found) << r.record_id.toStdString();
    }
}

// The server stopped in the middle of a run and started again: units that needed a serial
// while it was away fail with the reason, nothing is issued twice, every allocation ends,
// and every record reaches the line database once it is back.
TEST_F(LineDbTest, TheServerStoppedMidRunLosesNothingAndIssuesNothingTwice)
{
    if (!own_server())
        GTEST_SKIP() << "the line server is not this program's to stop";
    TempDir dir("bridgemp-station");
    make_inputs(dir, "MR+0000");
    // The firmware step's restarts take each bridge a different time, so the bridges reach
    // their PG steps over seconds (the station asks for serials quicker than a server
    // stops): the server goes once the first serial is out, while others still need theirs.
    std::ofstream(dir.file("slow.json"))
        << R"({ "timing": true, "controllers": [ { "ports": 6 } ], "bridges": [)"
        << R"({ "at": "0:1", "restart_delay_ms": 100 }, { "at": "0:2", "restart_delay_ms": 1500 },)"
        << R"({ "at": "0:3", "restart_delay_ms": 3000 }, { "at": "0:4", "restart_delay_ms": 4500 },)"
        << R"({ "at": "0:5", "restart_delay_ms": 6000 }, { "at": "0:6", "restart_delay_ms": 7500 } ] })";
    std::unique_ptr<QProcess> run(
        start_update(dir, {"--sim-scenario", "slow.json", "--station", "midrun", "--boot-wait", "60"}, "fw,pg"));
    ASSERT_TRUE(run->waitForStarted());
    LineDatabase db;
    QString error;
    ASSERT_TRUE(db.open(url(), &error)) << error.toStdString();
    for (int i = 0; i < 3000; ++i) {  // up to 30 s on a loaded machine
        int ours = 0;
        for (const LineDatabase::Allocation& a : db.allocations(&error))
            ours += a.station == "midrun";
        if (ours >= 1)
            break;
        QThread::msleep(10);
    }
    server->stop();
    ASSERT_TRUE(run->waitForFinished(120000));
    const QByteArray out = run->readAllStandardOutput();
    std::string restart_error;
    ASSERT_TRUE(server->restart(&restart_error)) << restart_error;

    // The next run of the station delivers what waited and ends what was left issued (a
    // unit of its own: a new serial, not the one the first bridge's chip may hold).
    std::unique_ptr<QProcess> again(start_update(dir, {"--sim", "1", "--station", "midrun", "--new-serial"}));
    ASSERT_TRUE(again->waitForFinished(120000));
    EXPECT_EQ(again->exitCode(), 0) << again->readAllStandardError().toStdString();

    LineDatabase after;
    ASSERT_TRUE(after.open(url(), &error)) << error.toStdString();
    QSet<QString> seen;
    for (const LineDatabase::Allocation& a : after.allocations(&error)) {
        if (a.station != "midrun")
            continue;
        EXPECT_FALSE(seen.contains(a.serial)) << a.serial.toStdString();
        seen.insert(a.serial);
        EXPECT_TRUE(a.state == "written" || a.state == "failed" || a.state == "void")
            << a.serial.toStdString() << " " << a.state.toStdString();
    }
    EXPECT_GE(seen.size(), 2);
    Journal journal;
    ASSERT_TRUE(journal.open(QString::fromStdString(dir.file("bridgemp.db")), &error)) << error.toStdString();
    const std::vector<UnitRecord> local = journal.records(QDateTime(), QString(), &error);
    EXPECT_EQ(local.size(), 7u);
    EXPECT_TRUE(journal.unacknowledged(&error).empty());
    std::vector<UnitRecord> line = after.records(QDateTime(), QStringLiteral("midrun"), &error);
    EXPECT_EQ(line.size(), local.size());
    // While the server was away, a unit that needed a serial failed and said why.
    EXPECT_TRUE(out.contains("No serial is issued")) << out.toStdString();
}

// A station killed in the middle of a run: no serial is issued twice, its allocations end
// when it runs again, its journal opens.
TEST_F(LineDbTest, AStationKilledMidRunLeavesNoSerialIssuedTwice)
{
    TempDir dir("bridgemp-station");
    make_inputs(dir, "KL+0000");
    std::ofstream(dir.file("slow.json")) << R"({ "timing": true, "controllers": [ { "ports": 8 } ], "bridges": [)"
                                         << R"({ "at": "0:1" }, { "at": "0:2" }, { "at": "0:3" }, { "at": "0:4" },)"
                                         << R"({ "at": "0:5" }, { "at": "0:6" }, { "at": "0:7" }, { "at": "0:8" } ] })";
    std::unique_ptr<QProcess> first(start_update(dir, {"--sim-scenario", "slow.json", "--station", "killed"}));
    ASSERT_TRUE(first->waitForStarted());
    // Killed once the first serials are out.
    LineDatabase db;
    QString error;
    ASSERT_TRUE(db.open(url(), &error)) << error.toStdString();
    for (int i = 0; i < 3000; ++i) {  // up to 30 s on a loaded machine
        int ours = 0;
        for (const LineDatabase::Allocation& a : db.allocations(&error))
            ours += a.station == "killed";
        if (ours >= 2)
            break;
        QThread::msleep(10);
    }
    first->kill();  // SIGKILL; TerminateProcess on Windows
    first->waitForFinished();
#if defined(_WIN32)
    // Under Wine the killed station's connection can outlive it, holding the serial
    // counter's lock in its open transaction until the server ends that transaction
    // (idle_in_transaction_session_timeout); the next run would meet the lock first.
    QThread::msleep(LineDatabase::kIdleInTransactionTimeoutMs + 1000);
#endif

    std::unique_ptr<QProcess> again(start_update(dir, {"--sim", "3", "--station", "killed", "--new-serial"}));
    ASSERT_TRUE(again->waitForFinished(120000));
    EXPECT_EQ(again->exitCode(), 0) << again->readAllStandardError().toStdString();
    QSet<QString> seen;
    for (const LineDatabase::Allocation& a : db.allocations(&error)) {
        if (a.station != "killed")
            continue;
        EXPECT_FALSE(seen.contains(a.serial)) << a.serial.toStdString();
        seen.insert(a.serial);
        EXPECT_TRUE(a.state == "written" || a.state == "failed" || a.state == "void")
            << a.serial.toStdString() << " " << a.state.toStdString();
    }
    EXPECT_GE(seen.size(), 5);
    Journal journal;
    EXPECT_TRUE(journal.open(QString::fromStdString(dir.file("bridgemp.db")), &error)) << error.toStdString();
}

}  // namespace
