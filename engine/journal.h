// The station journal: every unit the station touched, one record per unit per run, in
// an SQLite database beside the settings (./bridgemp.db by default).
//
// The database runs in WAL mode with full synchronisation: a record is on the disk when
// append() returns, and a crash or a power cut loses no committed record. The schema is
// versioned (table schema_version); opening a journal of an older version migrates it
// in one transaction, and a journal that is not a database or comes from a newer
// version is refused with a message and left exactly as it is.
//
// Every value goes in as a bound parameter; no text of a record is ever part of a
// statement. A Journal belongs to the thread that opened it (a Qt SQL connection does).
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <vector>

#include "recordsource.h"

// One unit in one run.
struct ReportScope;
struct ReportData;

struct UnitRecord {
    QString record_id;  // unique; the line database takes each record once by it
    QString station;
    QString run_id;
    QDateTime started;
    QDateTime ended;
    // The job.
    QString cfg_name;
    QString cfg_sha256;
    QString images;   // one line per image: "<step> <name> <version> <sha256>"
    QString steps;    // the chosen steps' command-line names, comma-separated
    QString options;  // the PG and format options, "key=value" comma-separated
    // The unit.
    QString chip_model;
    QString chip_uuid;  // "0x5A17C0DE", "" when unknown
    QString track_id;   // "0x0000ABCD", "" when unknown
    QString location;   // where it sits on the station (its name or port)
    QString drive_path;
    QString serial;        // the serial it holds ("" when none is known)
    QString step_results;  // "fw=Pass,pg=Fail,..." for the chosen steps
    bool pass = false;
    QString reason;      // the step message that stopped it, "" on PASS
    QString fw_version;  // read back at the end
};

class Journal : public RecordSource {
public:
    static constexpr int kSchemaVersion = 1;
    // The journal file beside the settings.
    static QString default_path() { return QStringLiteral("./bridgemp.db"); }

    Journal();
    ~Journal() override;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens (or creates) the journal. False with *error when it cannot be used; the file
    // is then left as it was.
    bool open(const QString& path, QString* error);
    bool is_open() const { return open_; }
    QString path() const { return path_; }

    // Appends one record, committed before it returns. False with *error.
    bool append(const UnitRecord& record, QString* error);

    // Every record of one unit, oldest first: by serial, or by chip unique id (any
    // spelling parse_unique_id takes).
    std::vector<UnitRecord> trace(const QString& serial_or_unique_id, QString* error) const override;
    // Every record since a time (invalid: all), of one station ("" : all), oldest first.
    std::vector<UnitRecord> records(const QDateTime& since, const QString& station, QString* error) const;

    // The report's figures within a scope, counted by the database.
    bool report(const ReportScope& scope, ReportData* data, QString* error) const override;

    // Records the line database has not acknowledged yet, oldest first, and the mark
    // once it has.
    std::vector<UnitRecord> unacknowledged(QString* error) const;
    bool acknowledge(const QString& record_id, QString* error);
    // At most limit of them (a batch), and the mark of a batch in one transaction.
    std::vector<UnitRecord> unacknowledged(int limit, QString* error) const;
    bool acknowledge(const QStringList& record_ids, QString* error);

    // The serials the line issued this station and how each ended: "issued" when it came,
    // then "written", "failed" or "void"; committed before it returns and kept until the
    // line database has it. A serial once marked "written" stays so: the board carries it.
    struct SerialMark {
        QString serial;
        QString state;
    };
    // station_id: the station the line issued it to (kept with the mark, for the issued one).
    bool mark_serial(const QString& serial, const QString& state, QString* error,
                     const QString& station_id = QString());
    std::vector<SerialMark> unacknowledged_marks(int limit, QString* error) const;
    // Acknowledges each mark still in the state given (a mark changed since waits again).
    bool acknowledge_marks(const std::vector<SerialMark>& marks, QString* error);
    // Every serial still marked "issued" to this station id ends as "void" here (a run that
    // stopped before its unit did left it so); the marks then wait for the line. Serials
    // issued under another id (a journal copied from another station) stay as they are.
    // Returns how many, or -1.
    int void_issued_marks(const QString& station_id, QString* error);

    // "0x5A17C0DE", "5a17c0de" or "1511506142" as the journal spells unique ids
    // ("0x" and eight upper-case digits); "" when the text is none.
    static QString parse_unique_id(const QString& text);
    static QString unique_id_text(quint32 id)
    {
        return QStringLiteral("0x") + QString::number(id, 16).toUpper().rightJustified(8, QLatin1Char('0'));
    }

private:
    bool migrate(int from, QString* error);
    std::vector<UnitRecord> select(const QString& where, const QVariantList& values, QString* error,
                                   int limit = -1) const;
    bool add_line_tables(QString* error);

    QString connection_;
    QString path_;
    bool open_ = false;
};
