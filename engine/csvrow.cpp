#include "csvrow.h"

#include <QDir>
#include <QFile>

#include <mutex>

#include "bridge/logger.h"

namespace {

struct ColumnDef {
    quint32 bit;
    const char* key;
    const char* title;
};

constexpr ColumnDef kColumns[] = {
    {CSV_DEVICE_PATH, "device_path", "Device Path"},
    {CSV_DATE, "date", "Date"},
    {CSV_DATETIME_START, "datetime_start", "Datetime Start"},
    {CSV_DATETIME_END, "datetime_end", "Datetime End"},
    {CSV_PRODUCT, "product", "Product"},
    {CSV_SERIALNUM, "serialnum", "Serial Number"},
    {CSV_FWVER_DEVICE, "fwver_device", "Read Device FW Version"},
    {CSV_FWVER_MP, "fwver_mp", "MP Write FW Version"},
    {CSV_USB_SPEED, "usb_speed", "USB Speed"},
    {CSV_RESULT_FW, "result_fw", "FW Update Result"},
    {CSV_RESULT_LED, "result_led", "LED Update Result"},
    {CSV_RESULT_PG, "result_pg", "PG Result"},
    {CSV_RESULT_CDROM, "result_cdrom", "CDROM Result"},
    {CSV_RESULT_FMTDISK, "result_fmtdisk", "Disk Format Result"},
    {CSV_RESULT_PRELOAD, "result_preload", "Preload File Result"},
    {CSV_RESULT_MBR, "result_mbr", "MBR Result"},
    {CSV_RESULT_CUSTOMCALL, "result_customcall", "Custom Call Result"},
};

// Records of every row go through here one at a time, so one record's two lines are
// never split by another's.
std::mutex& write_lock()
{
    static std::mutex m;
    return m;
}

// A name Windows gives to a device in every folder, with or without an extension.
bool is_reserved_device_name(const QString& name)
{
    const QString stem = name.section(QLatin1Char('.'), 0, 0).toUpper();
    static const QStringList fixed = {QStringLiteral("CON"), QStringLiteral("PRN"),    QStringLiteral("AUX"),
                                      QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (fixed.contains(stem))
        return true;
    return stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))) &&
           stem.at(3) >= QLatin1Char('0') && stem.at(3) <= QLatin1Char('9');
}

// A file name that names a file directly inside its folder.
bool is_plain_file_name(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char(':')) &&
           !name.contains(QChar(0));
}

}  // namespace

CSVRow::CSVRow()
{
    for (const ColumnDef& c : kColumns)
        columns.insert(c.bit, Column{QString::fromLatin1(c.key), QString::fromLatin1(c.title), QString()});
}

QString CSVRow::value(quint32 bit) const
{
    auto it = columns.constFind(bit);
    return it == columns.constEnd() ? QString() : it->value;
}

void CSVRow::setValue(quint32 bit, const QString& value)
{
    auto it = columns.find(bit);
    if (it != columns.end())
        it->value = value;
}

QString CSVRow::file_field(const QString& value)
{
    QString out = value;
    out.replace(QLatin1Char('"'), QLatin1String("\"\""));
    if (value.contains(QLatin1Char(',')) || value.contains(QLatin1Char('"')) || value.contains(QLatin1Char('\r')) ||
        value.contains(QLatin1Char('\n')))
        out = QLatin1Char('"') + out + QLatin1Char('"');
    return out;
}

QString CSVRow::file_name_for_serial(const QString& serial)
{
    QString name;
    name.reserve(serial.size());
    for (QChar c : serial) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                          u == '_' || u == '-';
        name += keep ? c : QLatin1Char('_');
    }
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("no_serial");
    else if (is_reserved_device_name(name))
        name.prepend(QLatin1Char('_'));
    // A leading dot would hide the record on Linux: the leading dots become "_".
    for (int i = 0; i < name.size() && name[i] == QLatin1Char('.'); ++i)
        name[i] = QLatin1Char('_');
    return name + QLatin1String(".csv");
}

// Log sources, the "Class::method" of a log line, are named once next to the function
// that logs under them: the log's readers know a line by its source, so renaming a
// function leaves its lines as they are.
constexpr char kWriteSource[] = "CSVRow::write";

bool CSVRow::write(quint32 mask) const
{
    QStringList titles;
    QStringList values;
    for (auto it = columns.constBegin(); it != columns.constEnd(); ++it) {
        if (!(it.key() & mask))
            continue;
        titles << it->title;
        values << file_field(it->value);
    }

    std::lock_guard<std::mutex> lock(write_lock());
    const QByteArray shown = QDir(folder).filePath(file_name).toLocal8Bit();
    if (!is_plain_file_name(file_name)) {
        LOG_AT(LOG_CRITICAL, kWriteSource, "Csv file name \"%s\" is not a file name.", shown.constData());
        return false;
    }
    if (!QDir().mkpath(folder)) {
        LOG_AT(LOG_CRITICAL, kWriteSource, "Create folder %s failed.", folder.toLocal8Bit().constData());
        return false;
    }
    QFile file(QDir(folder).filePath(file_name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        LOG_AT(LOG_CRITICAL, kWriteSource, "Open %s failed. %s", shown.constData(),
               file.errorString().toLocal8Bit().constData());
        return false;
    }
    if (titles.isEmpty())
        return true;
    const QByteArray record =
        (titles.join(QLatin1Char(',')) + QLatin1Char('\n') + values.join(QLatin1Char(',')) + QLatin1Char('\n'))
            .toLocal8Bit();
    if (file.write(record) != record.size() || !file.flush()) {
        LOG_AT(LOG_CRITICAL, kWriteSource, "Write %s failed. %s", shown.constData(),
               file.errorString().toLocal8Bit().constData());
        return false;
    }
    return true;
}

QStringList CSVRow::to_arguments() const
{
    QStringList out;
    for (auto it = columns.constBegin(); it != columns.constEnd(); ++it)
        out << QStringLiteral("--%1=\"%2\"").arg(it->key, it->value);
    return out;
}
