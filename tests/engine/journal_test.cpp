// The station journal: records kept across opening and closing, hostile texts kept as
// values, journals that cannot be used refused and left as they are, and the yield report
// made from them.
#include "journal.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <memory>

#include "recordsource.h"
#include "report.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

UnitRecord record(const QString& serial, const QString& uid, bool pass, const QString& reason = QString())
{
    static int n = 0;
    UnitRecord r;
    r.record_id = QStringLiteral("rec-%1").arg(++n);
    r.station = QStringLiteral("line-1");
    r.run_id = QStringLiteral("run-1");
    r.started = QDateTime(QDate(2026, 12, 16), QTime(9, 15 + n % 30, 0));
    r.ended = r.started.addSecs(40);
    r.cfg_name = QStringLiteral("product.cfg");
    r.cfg_sha256 = QString(64, QLatin1Char('a'));
    r.images = QStringLiteral("fw normal.bin 2.4.1.070424 ") + QString(64, QLatin1Char('b'));
    r.steps = QStringLiteral("fw,golden,pg");
    r.options = QStringLiteral("serial_inc=1");
    r.chip_model = QStringLiteral("QX5850-RB-GR");
    r.chip_uuid = uid;
    r.serial = serial;
    r.step_results = pass ? QStringLiteral("fw=Pass,pg=Pass") : QStringLiteral("fw=Fail,pg=Fail");
    r.pass = pass;
    r.reason = reason;
    r.fw_version = pass ? QStringLiteral("2.4.1") : QString();
    return r;
}

QByteArray bytes_of(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

TEST(Journal, RecordsSurviveReopeningWithHostileTextsAsValues)
{
    TempDir dir("bridgemp-journal");
    const QString path = QString::fromStdString(dir.file("bridgemp.db"));
    const QString hostile =
        QStringLiteral("SN'; DROP TABLE unit_record; --\n\"x\",<b>") + QString(5000, QLatin1Char('z'));
    {
        Journal j;
        QString error;
        ASSERT_TRUE(j.open(path, &error)) << error.toStdString();
        UnitRecord r =
            record(hostile, QStringLiteral("0x5A17C001"), false, QStringLiteral("Pg failed; \"quoted\"\r\nnext"));
        r.station = QStringLiteral("st'a\"tion;");
        ASSERT_TRUE(j.append(r, &error)) << error.toStdString();
        ASSERT_TRUE(j.append(record(QStringLiteral("SN0002"), QStringLiteral("0x5A17C001"), true), &error));
        // The same record id twice is refused: the line database takes each record once by it.
        EXPECT_FALSE(j.append(r, &error));
    }
    Journal again;
    QString error;
    ASSERT_TRUE(again.open(path, &error)) << error.toStdString();
    const std::vector<UnitRecord> by_serial = again.trace(hostile, &error);
    ASSERT_EQ(by_serial.size(), 1u) << error.toStdString();
    EXPECT_EQ(by_serial[0].serial, hostile);
    EXPECT_EQ(by_serial[0].station, QStringLiteral("st'a\"tion;"));
    EXPECT_EQ(by_serial[0].reason, QStringLiteral("Pg failed; \"quoted\"\r\nnext"));
    EXPECT_FALSE(by_serial[0].pass);
    // By the chip's unique id, in any spelling, oldest first.
    for (const char* id : {"0x5a17c001", "5A17C001", "1511505921"}) {
        const std::vector<UnitRecord> by_id = again.trace(QString::fromLatin1(id), &error);
        ASSERT_EQ(by_id.size(), 2u) << id;
        EXPECT_FALSE(by_id[0].pass);
        EXPECT_EQ(by_id[1].serial, QStringLiteral("SN0002"));
    }
    EXPECT_EQ(again.records(QDateTime(), QStringLiteral("line-1"), &error).size(), 1u);
    EXPECT_EQ(again.unacknowledged(&error).size(), 2u);
}

TEST(Journal, WritesInWalModeWithAVersionedSchema)
{
    TempDir dir("bridgemp-journal");
    const QString path = QString::fromStdString(dir.file("bridgemp.db"));
    Journal j;
    QString error;
    ASSERT_TRUE(j.open(path, &error)) << error.toStdString();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
    {
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
        EXPECT_EQ(q.value(0).toString(), QStringLiteral("wal"));
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT version FROM schema_version")) && q.next());
        EXPECT_EQ(q.value(0).toInt(), Journal::kSchemaVersion);
        db.close();
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
}

// A journal that cannot be used is refused with a message and never written to.
TEST(Journal, UnusableJournalsAreRefusedAndLeftAsTheyAre)
{
    TempDir dir("bridgemp-journal");
    const std::string garbage = dir.file("garbage.db");
    {
        QFile f(QString::fromStdString(garbage));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a database at all\n");
    }
    const std::string newer = dir.file("newer.db");
    const std::string other = dir.file("other.db");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("make"));
        for (const std::string& p : {newer, other}) {
            db.setDatabaseName(QString::fromStdString(p));
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            if (p == newer) {
                q.exec(QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"));
                q.exec(QStringLiteral("INSERT INTO schema_version VALUES (99)"));
            } else {
                q.exec(QStringLiteral("CREATE TABLE photos (name TEXT)"));
            }
            db.close();
        }
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("make"));
    }
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {garbage, "is no journal"},
        {newer, "was written by a newer bridgemp (schema 99"},
        {other, "is a database of something else"},
        {dir.path().string(), "is no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const QByteArray before = bytes_of(c.path);
        Journal j;
        QString error;
        EXPECT_FALSE(j.open(QString::fromStdString(c.path), &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
        EXPECT_FALSE(j.append(record(QStringLiteral("SN1"), QString(), true), &error));
        EXPECT_EQ(bytes_of(c.path), before);
    }
}

TEST(Journal, UniqueIdsHaveOneSpelling)
{
    EXPECT_EQ(Journal::parse_unique_id("0x5a17c0de"), "0x5A17C0DE");
    EXPECT_EQ(Journal::parse_unique_id("5A17C0DE"), "0x5A17C0DE");
    EXPECT_EQ(Journal::parse_unique_id("16"), "0x00000010");
    EXPECT_EQ(Journal::parse_unique_id("SN0001"), "");
    EXPECT_EQ(Journal::parse_unique_id("0x1FFFFFFFF"), "");
    EXPECT_EQ(Journal::parse_unique_id(""), "");
}

TEST(YieldReport, CountsFirstPassAndReasonsAndEscapesEveryText)
{
    std::vector<UnitRecord> records;
    records.push_back(record("SN1", "0x00000001", false, "Pg failed. (code: -2)"));
    records.push_back(record("SN1", "0x00000001", true));  // the same unit, passed on its second run
    records.push_back(record("SN2", "0x00000002", true));
    UnitRecord hostile =
        record("<script>alert(1)</script>", "0x00000003", false, "<img src=x onerror=alert(1)> & \"q\"");
    hostile.station = QStringLiteral("<b>line-2</b>");
    records.push_back(hostile);
    ReportScope scope;
    scope.generated = QDateTime(QDate(2026, 12, 16), QTime(12, 0));
    const QString html = yield_report_html(records, scope);
    // Three units; only SN2 passed on its first run: 1 of 3. Two of four runs passed.
    EXPECT_TRUE(html.contains(QLatin1String("<b>3</b><span>units</span>")));
    EXPECT_TRUE(html.contains(QLatin1String("<b>33.3%</b><span>first-pass yield</span>")));
    EXPECT_TRUE(html.contains(QLatin1String("<b>50.0%</b><span>yield of all runs</span>")));
    EXPECT_TRUE(html.contains(QLatin1String("Pg failed. (code: -2)")));
    // Nothing of a record becomes markup; nothing comes from outside the page.
    EXPECT_FALSE(html.contains(QLatin1String("<script")));
    EXPECT_FALSE(html.contains(QLatin1String("<img")));
    EXPECT_FALSE(html.contains(QLatin1String("<b>line-2")));
    EXPECT_TRUE(html.contains(QLatin1String("&lt;script&gt;alert(1)&lt;/script&gt;")));
    EXPECT_TRUE(html.contains(QLatin1String("&lt;img src=x onerror=alert(1)&gt; &amp; &quot;q&quot;")));
    EXPECT_FALSE(html.contains(QLatin1String("src=\""))) << "an outside resource";
    EXPECT_FALSE(html.contains(QLatin1String("href="))) << "an outside resource";
    EXPECT_TRUE(html.contains(QLatin1String("<svg")));
}

}  // namespace

namespace {

// The database counts what the page shows as the records in memory do.
TEST(YieldReport, TheJournalCountsAsTheRecordsDo)
{
    TempDir dir("bridgemp-journal");
    Journal journal;
    QString error;
    ASSERT_TRUE(journal.open(QString::fromStdString(dir.file("bridgemp.db")), &error)) << error.toStdString();
    std::vector<UnitRecord> records;
    records.push_back(record("SN1", "0x00000001", false, "Pg failed. (code: -2)"));
    records.push_back(record("SN1", "0x00000001", true));
    records.push_back(record("SN2", "0x00000002", true));
    records.push_back(record("", "", false, "Wait boot ready failed."));
    UnitRecord other = record("SN3", "0x00000003", false, "Pg failed. (code: -2)");
    other.station = QStringLiteral("line-2");
    records.push_back(other);
    for (const UnitRecord& r : records)
        ASSERT_TRUE(journal.append(r, &error)) << error.toStdString();

    const ReportData memory = report_data(records);
    ReportData counted;
    ASSERT_TRUE(journal.report(ReportScope(), &counted, &error)) << error.toStdString();
    EXPECT_EQ(counted.units, 4);
    EXPECT_EQ(counted.units, memory.units);
    EXPECT_EQ(counted.first_pass, memory.first_pass);
    EXPECT_EQ(counted.runs, memory.runs);
    EXPECT_EQ(counted.passed, memory.passed);
    EXPECT_EQ(counted.failed_total, 3);
    EXPECT_EQ(counted.reasons, memory.reasons);
    EXPECT_EQ(counted.versions, memory.versions);
    // Hours of this machine, grouped alike.
    ASSERT_EQ(counted.hours.size(), memory.hours.size());
    ASSERT_FALSE(counted.hours.empty());
    for (size_t i = 0; i < counted.hours.size(); ++i) {
        EXPECT_EQ(counted.hours[i].hour, memory.hours[i].hour);
        EXPECT_EQ(counted.hours[i].station, memory.hours[i].station);
        EXPECT_EQ(counted.hours[i].runs, memory.hours[i].runs);
    }
    ASSERT_EQ(counted.stations.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(counted.stations[i].name, memory.stations[i].name);
        EXPECT_EQ(counted.stations[i].units, memory.stations[i].units);
        EXPECT_EQ(counted.stations[i].first_pass, memory.stations[i].first_pass);
        EXPECT_EQ(counted.stations[i].runs, memory.stations[i].runs);
    }
    // One station's scope.
    ReportScope scope;
    scope.station = QStringLiteral("line-2");
    ASSERT_TRUE(journal.report(scope, &counted, &error));
    EXPECT_EQ(counted.runs, 1);
    EXPECT_EQ(counted.failed.size(), 1u);
    EXPECT_EQ(counted.failed[0].serial, QStringLiteral("SN3"));
}

}  // namespace

namespace {

// trace and report read a station's journal through the record source the tool opens:
// the same records as the journal gives, and a journal that is not there is refused and
// not made (opening the journal itself would make one).
TEST(RecordSource, TheJournalAnswersTraceAndReportAndAMissingOneIsNotMade)
{
    TempDir dir("bridgemp-journal");
    const QString path = QString::fromStdString(dir.file("bridgemp.db"));
    QString error;
    {
        Journal journal;
        ASSERT_TRUE(journal.open(path, &error)) << error.toStdString();
        ASSERT_TRUE(journal.append(record("SN7", "0x00000007", false, "Pg failed. (code: -2)"), &error));
        ASSERT_TRUE(journal.append(record("SN7", "0x00000007", true), &error));
    }
    const std::unique_ptr<RecordSource> source = open_record_source(false, path, &error);
    ASSERT_TRUE(source) << error.toStdString();
    const std::vector<UnitRecord> trace = source->trace(QStringLiteral("0x00000007"), &error);
    ASSERT_EQ(trace.size(), 2u) << error.toStdString();
    EXPECT_FALSE(trace[0].pass);
    EXPECT_TRUE(trace[1].pass);
    ReportData data;
    ASSERT_TRUE(source->report(ReportScope(), &data, &error)) << error.toStdString();
    EXPECT_EQ(data.runs, 2);
    EXPECT_EQ(data.units, 1);

    const QString missing = QString::fromStdString(dir.file("none.db"));
    error.clear();
    EXPECT_FALSE(open_record_source(false, missing, &error));
    EXPECT_EQ(error, QStringLiteral("the journal \"%1\" does not exist").arg(missing));
    EXPECT_FALSE(QFile::exists(missing));
}

}  // namespace
