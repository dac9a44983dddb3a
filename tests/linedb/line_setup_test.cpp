// A line database as a line's administrator sets it up and reads it, on a PostgreSQL
// server of the test's own: the address's parameters honoured or refused, the schema
// moving forward under stations of the version before, the roles of stations and
// reports, and the report and trace read from the line.
#include "lineaddress.h"
#include "linedb.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "support/pg_server.h"
#include "report.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

const std::string kTool = BRIDGEMP_TOOL_PATH;

class LineSetupTest : public ::testing::Test {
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
        QSqlDatabase::removeDatabase(QStringLiteral("observer"));
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started) << start_error; }

    // The program's own line database (its server's "line", or one made for it on the
    // server the tests under Wine share).
    static QString line() { return QString::fromStdString(server->database()); }
    static QString url(const QString& database = QString())
    {
        return QStringLiteral("postgresql://bridgemp@127.0.0.1:%1/%2")
            .arg(QString::number(server->port()), database.isEmpty() ? line() : database);
    }

    // A connection of the server's own user beside the stations', to see what they do.
    static QSqlDatabase observer()
    {
        if (!QSqlDatabase::contains(QStringLiteral("observer"))) {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("observer"));
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(server->port());
            db.setUserName(QStringLiteral("bridgemp"));
            db.setDatabaseName(line());
        }
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("observer"));
        EXPECT_TRUE(db.isOpen()) << db.lastError().text().toStdString();
        return db;
    }
    static QString observe(const QString& sql)
    {
        QSqlQuery q(observer());
        EXPECT_TRUE(q.exec(sql) && q.next()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return q.value(0).toString();
    }

    // A database of its own for a test, and a connection to it as a given user.
    static void create_database(const QString& name)
    {
        QSqlQuery q(observer());
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE DATABASE %1").arg(name))) << q.lastError().text().toStdString();
    }
    static QSqlDatabase connect(const QString& name, const QString& database, const QString& user)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(server->port());
        db.setUserName(user);
        db.setDatabaseName(database);
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        return db;
    }
    static QString url_as(const QString& user, const QString& database)
    {
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(user).arg(server->port()).arg(database);
    }

    static pgtest::PgServer* server;
    static bool started;
    static std::string start_error;
};
pgtest::PgServer* LineSetupTest::server = nullptr;
bool LineSetupTest::started = false;
std::string LineSetupTest::start_error;

// Parameters the client does not pass on are refused by name; a password in any place
// is refused without being echoed; TLS asked of a server without it fails and says so.
TEST_F(LineSetupTest, AddressParametersThatCannotBeHonouredAreRefused)
{
    const struct {
        QString query;
        const char* message;
    } cases[] = {
        {"?password=s3cret-pw", "holds a password"},
        {"?sslmode=disable&password=s3cret-pw", "holds a password"},
        {"?sslmode=require", "gives no TLS connection as sslmode=require asks"},
        {"?sslmode=verify-full", "gives no TLS connection as sslmode=verify-full asks"},
        {"?sslmode=verify-ca&sslrootcert=/nonexistent/root.crt", "sslmode=verify-ca"},
        {"?sslmode=sometimes", "sslmode \"sometimes\""},
        {"?passfile=/tmp/s3cret", "does not take: \"passfile\""},
        {"?host=elsewhere", "does not take: \"host\""},
        {"?keepalives=0", "does not take: \"keepalives\""},
        {"?sslmode=disable&sslmode=require", "\"sslmode\" twice"},
        {"?connect_timeout=soon", "connect_timeout \"soon\""},
        {"?connect_timeout=-1", "connect_timeout \"-1\""},
        {"?application_name=a%3Bb", "holds a ';'"},
        {"?options=-c%20a%3D1%0Ahost%3Dx", "control character"},
        {"?sslcert=", "no value"},
    };
    for (const auto& c : cases) {
        LineDatabase db;
        QString error;
        EXPECT_FALSE(db.open(url() + c.query, &error)) << c.query.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << c.query.toStdString() << ": " << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1String("s3cret"))) << error.toStdString();
        EXPECT_FALSE(db.is_open());
    }
}

// What an address asks for reaches the server: the station's name as the connection's
// application_name (the address's own when it gives one), libpq's options, and the
// client's durability over whatever the options say.
TEST_F(LineSetupTest, AddressParametersReachTheServer)
{
    const struct {
        QString query;
        QString station_id;
        QString application_name;
        QString work_mem;
    } cases[] = {
        {"", "st-7f3a", "bridgemp st-7f3a", "4MB"},
        {"?sslmode=disable", "", "bridgemp Line_1_'x'", "4MB"},
        {"?sslmode=prefer&application_name=bay%204%20%27north%27", "st-7f3a", "bay 4 'north'", "4MB"},
        {"?options=-c%20work_mem%3D8MB%20-c%20synchronous_commit%3Doff&connect_timeout=2", "st-1", "bridgemp st-1",
         "8MB"},
    };
    for (const auto& c : cases) {
        LineDatabase db;
        db.set_station(QStringLiteral("Line 1 'x'"), c.station_id);
        QString error;
        ASSERT_TRUE(db.open(url() + c.query, &error)) << c.query.toStdString() << ": " << error.toStdString();
        QSqlQuery q(QSqlDatabase::database(db.connection_name(), false));
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT current_setting('application_name'), current_setting('work_mem'), "
                                          "current_setting('synchronous_commit'), "
                                          "(SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid())")) &&
                    q.next())
            << q.lastError().text().toStdString();
        EXPECT_EQ(q.value(0).toString(), c.application_name) << c.query.toStdString();
        EXPECT_EQ(q.value(1).toString(), c.work_mem) << c.query.toStdString();
        EXPECT_EQ(q.value(2).toString(), QStringLiteral("on")) << c.query.toStdString();
        EXPECT_FALSE(q.value(3).toBool()) << "the test's server has no TLS";
        // The server's administrator sees the station by that name.
        EXPECT_EQ(observe(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = '%1'")
                              .arg(QString(c.application_name).replace(QLatin1Char('\''), QLatin1String("''")))),
                  QStringLiteral("1"));
    }
}

// The client's bound on the connection holds whatever the address asks, and no value can
// add a connection keyword of its own.
TEST(LineAddress, ValuesAreQuotedAndTheConnectBoundHolds)
{
    const struct {
        QString where;
        QString options;
    } cases[] = {
        {"postgresql://h/l", "connect_timeout='5';application_name='bridgemp s1'"},
        {"postgresql://h/l?connect_timeout=600", "connect_timeout='5';application_name='bridgemp s1'"},
        {"postgresql://h/l?connect_timeout=0", "connect_timeout='5';application_name='bridgemp s1'"},
        {"postgresql://h/l?connect_timeout=3", "connect_timeout='3';application_name='bridgemp s1'"},
        {"postgresql://h/l?application_name=a%20host%3Devil", "application_name='a host=evil';connect_timeout='5'"},
        {"postgresql://h/l?application_name=it%27s%20%5C", "application_name='it\\'s \\\\';connect_timeout='5'"},
        {"service=line", "service='line';connect_timeout='5';application_name='bridgemp s1'"},
    };
    for (const auto& c : cases) {
        LineAddress a;
        QString error;
        ASSERT_TRUE(parse_line_address(c.where, QStringLiteral("s1"), &a, &error))
            << c.where.toStdString() << ": " << error.toStdString();
        EXPECT_EQ(a.connect_options, c.options) << c.where.toStdString();
    }
    LineAddress a;
    QString error;
    ASSERT_TRUE(parse_line_address(QStringLiteral("postgres://op%20one@[::1]:6543/line%20db?sslmode=verify-full"),
                                   QString(), &a, &error))
        << error.toStdString();
    EXPECT_EQ(a.host, QStringLiteral("::1"));
    EXPECT_EQ(a.port, 6543);
    EXPECT_EQ(a.user, QStringLiteral("op one"));
    EXPECT_EQ(a.database, QStringLiteral("line db"));
    EXPECT_EQ(a.sslmode, QStringLiteral("verify-full"));
    EXPECT_FALSE(a.shown.contains(QLatin1String("sslmode")));
}

// The schema of the line as stations of schema 1 made it, and what such a station does
// on it: the line a newer station moves forward must still take all of it.
const char* const kSchemaOne[] = {
    "CREATE TABLE line_schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE serial_counter (product TEXT PRIMARY KEY, template TEXT NOT NULL)",
    "CREATE TABLE serial_allocation ("
    " serial TEXT PRIMARY KEY, product TEXT NOT NULL, station TEXT NOT NULL, unit TEXT NOT NULL,"
    " allocated_at TIMESTAMPTZ NOT NULL DEFAULT now(), ended_at TIMESTAMPTZ,"
    " state TEXT NOT NULL CHECK (state IN ('issued', 'written', 'failed', 'void')))",
    "CREATE TABLE unit_record ("
    " record_id TEXT PRIMARY KEY, station TEXT NOT NULL, run_id TEXT NOT NULL, started TEXT NOT NULL,"
    " ended TEXT NOT NULL, cfg_name TEXT NOT NULL, cfg_sha256 TEXT NOT NULL, images TEXT NOT NULL,"
    " steps TEXT NOT NULL, options TEXT NOT NULL, chip_model TEXT NOT NULL, chip_uuid TEXT NOT NULL,"
    " track_id TEXT NOT NULL, location TEXT NOT NULL, drive_path TEXT NOT NULL, serial TEXT NOT NULL,"
    " step_results TEXT NOT NULL, result TEXT NOT NULL, reason TEXT NOT NULL, fw_version TEXT NOT NULL,"
    " received_at TIMESTAMPTZ NOT NULL DEFAULT now())",
    "CREATE INDEX unit_record_serial ON unit_record (serial)",
    "CREATE INDEX unit_record_chip ON unit_record (chip_uuid)",
    "INSERT INTO line_schema_version (version) VALUES (1)",
};

// A station of schema 1 at work: its version check, a serial, the record, the end of the
// allocation. False with the failing statement's error.
bool station_of_schema_one(QSqlDatabase db, const QString& serial, std::string* error)
{
    QSqlQuery q(db);
    const auto fail = [&](const QString& what) {
        *error = what.toStdString() + ": " + q.lastError().text().toStdString();
        db.rollback();
        return false;
    };
    if (!q.exec(QStringLiteral("SELECT version FROM line_schema_version")) || !q.next())
        return fail(QStringLiteral("version"));
    if (q.value(0).toInt() > 1) {
        *error = "a station of schema 1 refuses a line at version " + q.value(0).toString().toStdString();
        return false;
    }
    const QString product = LineDatabase::product_key(QStringLiteral("V1+0000"));
    db.transaction();
    q.prepare(QStringLiteral(
        "INSERT INTO serial_counter (product, template) VALUES (?, 'V1+0000') ON CONFLICT (product) DO NOTHING"));
    q.addBindValue(product);
    if (!q.exec())
        return fail(QStringLiteral("counter"));
    q.prepare(QStringLiteral("SELECT template FROM serial_counter WHERE product = ? FOR UPDATE"));
    q.addBindValue(product);
    if (!q.exec() || !q.next())
        return fail(QStringLiteral("lock"));
    q.prepare(QStringLiteral("UPDATE serial_counter SET template = ? WHERE product = ?"));
    q.addBindValue(QStringLiteral("V1+") + serial.mid(2));
    q.addBindValue(product);
    if (!q.exec())
        return fail(QStringLiteral("advance"));
    q.prepare(QStringLiteral("INSERT INTO serial_allocation (serial, product, station, unit, state) VALUES "
                             "(?, ?, 'old', 'u', 'issued')"));
    q.addBindValue(serial);
    q.addBindValue(product);
    if (!q.exec())
        return fail(QStringLiteral("allocation"));
    if (!db.commit())
        return fail(QStringLiteral("commit"));
    q.prepare(QStringLiteral(
        "INSERT INTO unit_record (record_id, station, run_id, started, ended, cfg_name, cfg_sha256, images, steps, "
        "options, chip_model, chip_uuid, track_id, location, drive_path, serial, step_results, result, reason, "
        "fw_version) VALUES (?, 'old', 'r', '2026-12-16T09:00:00.000Z', '2026-12-16T09:01:00.000Z', 'p.cfg', '', '', "
        "'pg', '', '', '', '', '', '', ?, 'pg=Pass', 'PASS', '', '') ON CONFLICT (record_id) DO NOTHING"));
    q.addBindValue(QStringLiteral("old-") + serial);
    q.addBindValue(serial);
    if (!q.exec())
        return fail(QStringLiteral("record"));
    q.prepare(QStringLiteral(
        "UPDATE serial_allocation SET state = 'written', ended_at = now() WHERE serial = ? AND state = 'issued'"));
    q.addBindValue(serial);
    if (!q.exec() || q.numRowsAffected() != 1)
        return fail(QStringLiteral("end"));
    return true;
}

// A newer station moves the line's schema forward and the station of the schema before
// goes on beside it; a line that takes newer stations only refuses this one, naming both
// schemas; a line moved on by a station newer than this one still takes it.
TEST_F(LineSetupTest, TheSchemaMovesForwardUnderStationsOfTheVersionBefore)
{
    create_database(QStringLiteral("schemaline"));
    QSqlDatabase old = connect(QStringLiteral("schema-one"), QStringLiteral("schemaline"), QStringLiteral("bridgemp"));
    {
        QSqlQuery q(old);
        for (const char* statement : kSchemaOne)
            ASSERT_TRUE(q.exec(QString::fromLatin1(statement))) << q.lastError().text().toStdString();
    }
    std::string why;
    ASSERT_TRUE(station_of_schema_one(old, QStringLiteral("V10001"), &why)) << why;

    const QString line_url = url(QStringLiteral("schemaline"));
    {
        LineDatabase station;
        QString error;
        ASSERT_TRUE(station.open(line_url, &error)) << error.toStdString();
        QString serial, previous;
        ASSERT_TRUE(station.allocate_serial(QStringLiteral("V1+0000"), QStringLiteral("new"), QStringLiteral("u"),
                                            &serial, &previous, &error))
            << error.toStdString();
        EXPECT_EQ(serial, QStringLiteral("V10002")) << "the counter goes on from the old station's";
    }
    QSqlQuery q(old);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT version, applied FROM line_schema_version")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 1) << "stations of schema 1 still work with it";
    EXPECT_EQ(q.value(1).toInt(), LineDatabase::kSchemaVersion);
    // The old station after the move: its check, its serial, its record, its end.
    EXPECT_TRUE(station_of_schema_one(old, QStringLiteral("V10003"), &why)) << why;

    // A station newer than this one added a column and a table, and still takes this one.
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE unit_record ADD COLUMN rework_of TEXT")));
    ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE later_thing (id INTEGER)")));
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE line_schema_version SET version = %1, applied = %2")
                           .arg(LineDatabase::kSchemaVersion)
                           .arg(LineDatabase::kSchemaVersion + 1)));
    {
        LineDatabase station;
        QString error, serial, previous;
        ASSERT_TRUE(station.open(line_url, &error)) << error.toStdString();
        ASSERT_TRUE(station.allocate_serial(QStringLiteral("V1+0000"), QStringLiteral("new"), QStringLiteral("u"),
                                            &serial, &previous, &error))
            << error.toStdString();
        EXPECT_EQ(serial, QStringLiteral("V10004"));
        UnitRecord r;
        r.record_id = QStringLiteral("after-newer");
        r.station = QStringLiteral("new");
        r.serial = serial;
        r.step_results = QStringLiteral("pg=Pass");
        r.pass = true;
        r.started = QDateTime::currentDateTimeUtc();
        r.ended = r.started;
        EXPECT_TRUE(station.push(r, &error)) << error.toStdString();
    }
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT version, applied FROM line_schema_version")) && q.next());
    EXPECT_EQ(q.value(1).toInt(), LineDatabase::kSchemaVersion + 1) << "a station never moves the schema back";

    // The line now takes only stations newer than this one.
    ASSERT_TRUE(
        q.exec(QStringLiteral("UPDATE line_schema_version SET version = %1").arg(LineDatabase::kSchemaVersion + 1)));
    LineDatabase refused;
    QString error;
    EXPECT_FALSE(refused.open(line_url, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("knows line schema %1").arg(LineDatabase::kSchemaVersion)))
        << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("schema %1 or newer").arg(LineDatabase::kSchemaVersion + 1)))
        << error.toStdString();
    EXPECT_FALSE(station_of_schema_one(old, QStringLiteral("V10009"), &why));
    q.finish();
    old.close();
}

// The line's owner sets the roles up; a station logged in with the station role runs a
// whole update with serials and can change nothing else; the report role reads only.
TEST_F(LineSetupTest, AStationRoleRunsAnUpdateAndAReportRoleOnlyReads)
{
    create_database(QStringLiteral("roleline"));
    TempDir dir("bridgemp-roles");
    const testutil::ToolRun init =
        testutil::run_tool(kTool, {"line-db", "init", "--line-db", url(QStringLiteral("roleline")).toStdString()}, dir);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    // The administrator's login roles, granted the roles the tool made.
    for (const char* sql : {"CREATE ROLE station_login LOGIN", "GRANT bridgemp_station TO station_login",
                            "CREATE ROLE report_login LOGIN", "GRANT bridgemp_report TO report_login"}) {
        QSqlQuery q(observer());
        ASSERT_TRUE(q.exec(QLatin1String(sql))) << q.lastError().text().toStdString();
    }
    // Run again, the init changes nothing it made.
    ASSERT_EQ(
        testutil::run_tool(kTool, {"line-db", "init", "--line-db", url(QStringLiteral("roleline")).toStdString()}, dir)
            .exit_code,
        0);

    ASSERT_EQ(testutil::run_tool(kTool, {"image-make", "normal", dir.file("normal.bin"), "--chip", "0xA002:2:0"}, dir)
                  .exit_code,
              0);
    std::ofstream(dir.file("product.cfg"))
        << "VID = 0x1234\nPID = 0x5678\nPRODUCT = \"QX5840\"\nSERIAL = \"RL+0000\"\n";
    const testutil::ToolRun update = testutil::run_tool(
        kTool,
        {"update", "--sim", "3", "--parallel", "--steps", "pg", "--cfg", dir.file("product.cfg"), "--fw",
         dir.file("normal.bin"), "--db", dir.file("bridgemp.db"), "--station", "roles", "--line-db",
         url_as(QStringLiteral("station_login"), QStringLiteral("roleline")).toStdString(), "--json"},
        dir);
    ASSERT_EQ(update.exit_code, 0) << update.err << update.out;
    int passed = 0;
    for (const QByteArray& line : QByteArray::fromStdString(update.out).split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o[QStringLiteral("event")].toString() == QLatin1String("result"))
            passed += o[QStringLiteral("result")].toString() == QLatin1String("PASS");
    }
    EXPECT_EQ(passed, 3) << update.out;
    {
        QSqlDatabase owner =
            connect(QStringLiteral("role-owner"), QStringLiteral("roleline"), QStringLiteral("bridgemp"));
        QSqlQuery q(owner);
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT count(*) FILTER (WHERE state = 'written'), count(*) FROM "
                                          "serial_allocation WHERE station = 'roles'")) &&
                    q.next());
        EXPECT_EQ(q.value(0).toInt(), 3);
        EXPECT_EQ(q.value(1).toInt(), 3);
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT count(*) FROM unit_record WHERE station = 'roles'")) && q.next());
        EXPECT_EQ(q.value(0).toInt(), 3) << update.err;
        owner.close();
    }

    const struct {
        const char* user;
        const char* sql;
    } refused[] = {
        {"station_login", "DROP TABLE unit_record"},
        {"station_login", "DELETE FROM unit_record"},
        {"station_login", "TRUNCATE serial_allocation"},
        {"station_login", "UPDATE serial_counter SET template = 'RL+0000'"},
        {"station_login", "DELETE FROM serial_allocation"},
        {"station_login", "CREATE TABLE station_made (id INTEGER)"},
        {"report_login", "INSERT INTO unit_record (record_id) VALUES ('x')"},
        {"report_login", "UPDATE serial_allocation SET state = 'void'"},
        {"report_login", "SELECT line_take_counter('RL|mode 0|width 4', 'RL+0000')"},
        {"report_login", "SELECT line_station_clock('x', 'x', 0)"},
        {"report_login", "DROP TABLE unit_record"},
    };
    for (const auto& c : refused) {
        const QString name = QStringLiteral("role-%1").arg(QLatin1String(c.user));
        {
            QSqlDatabase db = connect(name, QStringLiteral("roleline"), QLatin1String(c.user));
            QSqlQuery q(db);
            EXPECT_FALSE(q.exec(QLatin1String(c.sql))) << c.user << ": " << c.sql;
            // Refused for want of the right, not for anything else.
            const QString why = q.lastError().text();
            EXPECT_TRUE(why.contains(QLatin1String("permission denied")) ||
                        why.contains(QLatin1String("must be owner")))
                << c.user << ": " << c.sql << ": " << why.toStdString();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    {
        LineDatabase reader;
        QString error, serial, previous;
        ASSERT_TRUE(reader.open(url_as(QStringLiteral("report_login"), QStringLiteral("roleline")), &error))
            << error.toStdString();
        EXPECT_FALSE(reader.allocate_serial(QStringLiteral("RL+0000"), QStringLiteral("r"), QStringLiteral("u"),
                                            &serial, &previous, &error));
    }
    const testutil::ToolRun report =
        testutil::run_tool(kTool,
                           {"report", "--html", dir.file("report.html"), "--line-db",
                            url_as(QStringLiteral("report_login"), QStringLiteral("roleline")).toStdString()},
                           dir);
    ASSERT_EQ(report.exit_code, 0) << report.err;
    std::ifstream page(dir.file("report.html"));
    const std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    EXPECT_NE(html.find("<b>3</b><span>units</span>"), std::string::npos);
    QSqlDatabase::removeDatabase(QStringLiteral("role-owner"));
}

UnitRecord record(const QString& id, const QString& station, const QString& uid, const QDateTime& started, bool pass,
                  const QString& reason = QString())
{
    UnitRecord r;
    r.record_id = id;
    r.station = station;
    r.run_id = QStringLiteral("run");
    r.started = started;
    r.ended = started.addSecs(50);
    r.chip_uuid = uid;
    r.serial = QStringLiteral("SN-") + id;
    r.steps = QStringLiteral("pg");
    r.step_results = pass ? QStringLiteral("pg=Pass") : QStringLiteral("pg=Fail");
    r.pass = pass;
    r.reason = reason;
    r.fw_version = pass ? QStringLiteral("2.4.1") : QString();
    return r;
}

// Sets the process's time zone for a test (the children it starts inherit it).
class TimeZone {
public:
    explicit TimeZone(const char* zone) : before_(qgetenv("TZ")), had_(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~TimeZone()
    {
        if (had_)
            qputenv("TZ", before_);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray before_;
    bool had_;
};

// The line counts what the page shows as the records in memory do, in the hours of the
// machine that makes the report (a zone half an hour off UTC's hours); the page states
// the zone, names a station whose clock was off, and keeps every text whole; trace gives
// times with their offset.
TEST_F(LineSetupTest, TheLineReportCountsInThisMachinesHoursAsTheRecordsDo)
{
    TimeZone zone("Asia/Kolkata");
    create_database(QStringLiteral("reportline"));
    const QString line_url = url(QStringLiteral("reportline"));
    const QString bay = QStringLiteral("Bay %1 %2 <b>");
    const QString reason = QStringLiteral("Lost %2 sectors at %1");
    const auto at = [](int h, int m) { return QDateTime(QDate(2026, 12, 16), QTime(h, m), Qt::UTC); };
    // Given out of order: the second run of unit 1 comes first, the first pass is decided
    // by the start times.
    std::vector<UnitRecord> records = {
        record("r2", bay, "0x00000001", at(9, 10), true),
        record("r1", bay, "0x00000001", at(8, 50), false, reason),
        record("r3", bay, "0x00000002", at(9, 40), true),
        record("r4", "line-2", "0x00000003", at(10, 5), false, reason),
        record("r5", "line-2", "0x00000004", at(10, 20), true),
    };
    {
        LineDatabase line;
        QString error;
        ASSERT_TRUE(line.open(line_url, &error)) << error.toStdString();
        for (const UnitRecord& r : records)
            ASSERT_TRUE(line.push(r, &error)) << error.toStdString();
    }
    // Two stations connect; the second's clock is then made to have been off by 95 s, a
    // third's by 20 s (within the minute), a fourth's an hour behind.
    for (const auto& s : {std::make_pair(bay, QStringLiteral("id-bay")),
                          std::make_pair(QStringLiteral("line-2"), QStringLiteral("id-2"))}) {
        LineDatabase line;
        line.set_station(s.first, s.second);
        QString error;
        ASSERT_TRUE(line.open(line_url, &error)) << error.toStdString();
        EXPECT_LT(std::llabs(line.clock_offset_ms()), 60000) << "one machine, one clock";
    }
    {
        QSqlDatabase owner =
            connect(QStringLiteral("report-owner"), QStringLiteral("reportline"), QStringLiteral("bridgemp"));
        {
            QSqlQuery q(owner);
            ASSERT_TRUE(
                q.exec(QStringLiteral("SELECT count(*) FROM station_clock WHERE station_id IN ('id-bay', 'id-2') "
                                      "AND abs(offset_ms) < 60000")) &&
                q.next());
            EXPECT_EQ(q.value(0).toInt(), 2) << "each station's check is kept";
            ASSERT_TRUE(
                q.exec(QStringLiteral("UPDATE station_clock SET offset_ms = 95000 WHERE station_id = 'id-bay'")));
            ASSERT_TRUE(q.exec(QStringLiteral("UPDATE station_clock SET offset_ms = 20000 WHERE station_id = 'id-2'")));
            ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO station_clock (station_id, station, offset_ms) VALUES "
                                              "('id-3', 'line-3', -3700000)")));
        }
        owner.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("report-owner"));

    LineDatabase line;
    QString error;
    ASSERT_TRUE(line.open(line_url, &error)) << error.toStdString();
    const struct {
        QDateTime since;
        int runs;
    } scopes[] = {{QDateTime(), 5}, {at(9, 30), 3}};
    for (const auto& s : scopes) {
        ReportScope scope;
        scope.since = s.since;
        scope.generated = at(12, 0);
        std::vector<UnitRecord> within;
        for (const UnitRecord& r : records)
            if (!s.since.isValid() || r.started >= s.since)
                within.push_back(r);
        const ReportData memory = report_data(within);
        ReportData counted;
        ASSERT_TRUE(line.report(scope, &counted, &error)) << error.toStdString();
        EXPECT_EQ(counted.runs, s.runs);
        EXPECT_EQ(counted.runs, memory.runs);
        EXPECT_EQ(counted.units, memory.units);
        EXPECT_EQ(counted.first_pass, memory.first_pass);
        EXPECT_EQ(counted.reasons, memory.reasons);
        ASSERT_EQ(counted.hours.size(), memory.hours.size());
        for (size_t i = 0; i < counted.hours.size(); ++i) {
            EXPECT_EQ(counted.hours[i].hour, memory.hours[i].hour);
            EXPECT_EQ(counted.hours[i].station, memory.hours[i].station);
            EXPECT_EQ(counted.hours[i].runs, memory.hours[i].runs);
        }
    }
    // All records: unit 1 failed first; units 2, 4 passed first: 2 of 4. Bay's runs at
    // 14:20 and 14:40 India time fall in one local hour, 15:10 in the next; line-2's at
    // 15:35 and 15:50.
    ReportScope scope;
    scope.generated = at(12, 0);
    ReportData d;
    ASSERT_TRUE(line.report(scope, &d, &error)) << error.toStdString();
    EXPECT_EQ(d.first_pass, 2);
    const auto local = [](int h) { return QDateTime(QDate(2026, 12, 16), QTime(h, 0), Qt::LocalTime); };
    ASSERT_EQ(d.hours.size(), 3u);
    EXPECT_EQ(d.hours[0].hour, local(14));
    EXPECT_EQ(d.hours[0].runs, 2);
    EXPECT_EQ(d.hours[1].hour, local(15));
    EXPECT_EQ(d.hours[1].runs, 1);
    EXPECT_EQ(d.hours[2].hour, local(15));
    EXPECT_EQ(d.hours[2].station, QStringLiteral("line-2"));
    EXPECT_EQ(d.hours[2].runs, 2);

    const QString html = yield_report_html(d, scope);
    EXPECT_TRUE(html.contains(QLatin1String("Asia/Kolkata (UTC+05:30)"))) << "the zone is stated";
    EXPECT_TRUE(html.contains(QLatin1String("Generated 2026-12-16 17:30")));
    const QString bay_html = bay.toHtmlEscaped();
    // The hourly chart (a bar per hour and the legend), the station table and the failed
    // runs all name it whole, and so does the clock warning.
    EXPECT_EQ(html.count(bay_html), 2 + 1 + 1 + 1 + 1) << html.toStdString();
    EXPECT_EQ(html.count(reason), 1 + 1 + 2) << "the Pareto bar, its table row, the failed runs";
    EXPECT_TRUE(html.contains(QStringLiteral("The clock of station %1 was 1 min 35 s ahead of").arg(bay_html)));
    EXPECT_TRUE(html.contains(QLatin1String("The clock of station line-3 was 1 h 1 min behind")));
    EXPECT_FALSE(html.contains(QLatin1String("The clock of station line-2")));

    // The tool's report of the line since 15:00 India time (09:30 UTC), and trace's times.
    TempDir dir("bridgemp-report");
    const testutil::ToolRun report = testutil::run_tool(kTool,
                                                        {"report", "--html", dir.file("since.html"), "--line-db",
                                                         line_url.toStdString(), "--since", "2026-12-16T15:00"},
                                                        dir);
    ASSERT_EQ(report.exit_code, 0) << report.err;
    std::ifstream page(dir.file("since.html"));
    const std::string since_html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    EXPECT_NE(since_html.find("<b>3</b><span>runs of units</span>"), std::string::npos) << since_html;
    EXPECT_NE(since_html.find("since 2026-12-16 15:00"), std::string::npos);

    const testutil::ToolRun trace =
        testutil::run_tool(kTool, {"trace", "0x00000001", "--line-db", line_url.toStdString(), "--json"}, dir);
    ASSERT_EQ(trace.exit_code, 0) << trace.err;
    const QJsonArray runs = QJsonDocument::fromJson(QByteArray::fromStdString(trace.out)).array();
    ASSERT_EQ(runs.size(), 2) << trace.out;
    EXPECT_EQ(runs[0].toObject()[QStringLiteral("started")].toString(),
              QStringLiteral("2026-12-16T14:20:00.000+05:30"));
    EXPECT_EQ(QDateTime::fromString(runs[1].toObject()[QStringLiteral("ended")].toString(), Qt::ISODateWithMs),
              at(9, 10).addSecs(50));
}

}  // namespace
