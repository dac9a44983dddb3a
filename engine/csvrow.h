// One device's record in the CSV result log, and the same record as the argument list of
// the custom-call step.
//
// The row holds seventeen columns, ordered by their bit in the column mask (the mask the
// CSV column dialog sets). write(mask) appends the selected columns to folder/file_name as
// two lines, the header line and the value line, both written at once under one lock of
// the whole process, so that two workers writing under one serial number never interleave
// their lines. Values that hold a comma, a double quote or a line break are enclosed in
// double quotes; double quotes inside a value are doubled.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// Column bits, in file order.
enum CSVColumn : quint32 {
    CSV_DEVICE_PATH = 0x1,
    CSV_DATE = 0x2,
    CSV_DATETIME_START = 0x4,
    CSV_DATETIME_END = 0x8,
    CSV_PRODUCT = 0x10,
    CSV_SERIALNUM = 0x20,
    CSV_FWVER_DEVICE = 0x40,
    CSV_FWVER_MP = 0x80,
    CSV_USB_SPEED = 0x100,
    CSV_RESULT_FW = 0x200,
    CSV_RESULT_LED = 0x400,
    CSV_RESULT_PG = 0x800,
    CSV_RESULT_CDROM = 0x1000,
    CSV_RESULT_FMTDISK = 0x2000,
    CSV_RESULT_PRELOAD = 0x4000,
    CSV_RESULT_MBR = 0x8000,
    CSV_RESULT_CUSTOMCALL = 0x10000,
};

// The columns written when the operator has not chosen: Date, Product, Serial Number,
// both firmware versions, USB Speed and the firmware, PG and disk format results.
constexpr quint32 CSV_DEFAULT_MASK = 0x2BF2;
// Every column.
constexpr quint32 CSV_ALL_COLUMNS = 0x1FFFF;

class CSVRow {
public:
    struct Column {
        QString key;    // name in the custom-call arguments
        QString title;  // header text
        QString value;
    };

    // All seventeen columns with empty values; empty file name and folder.
    CSVRow();

    // The value of a column ("" for a bit that is no column).
    QString value(quint32 bit) const;
    // Replaces the value of a column; a bit that is no column is ignored.
    void setValue(quint32 bit, const QString& value);

    // Appends the record (the columns whose bit is in mask) to folder/file_name, creating
    // the folder and the file as needed. A mask without columns creates the file and
    // writes nothing. True when the record is in the file; a failure is logged.
    bool write(quint32 mask) const;

    // For each column in bit order, whatever the mask: --key="value", the quotes part of
    // the text (the executable is started with an argument list, never through a shell).
    QStringList to_arguments() const;

    // The file name of a serial number's records: "<serial>.csv" with every character
    // other than a letter, digit, '.', '_' or '-' replaced by '_', so that the name stays
    // inside the folder on every system. An empty name, "." or "..", and names the
    // Windows file system reserves for devices (CON, NUL, COM1, ...), become other names;
    // leading dots become "_", so that no record is a hidden file.
    static QString file_name_for_serial(const QString& serial);
    // A value as it appears in the file: quotes doubled, and the whole enclosed in quotes
    // when it holds a comma, a quote, a carriage return or a line feed.
    static QString file_field(const QString& value);

    QMap<quint32, Column> columns;
    QString file_name;
    QString folder;
};
