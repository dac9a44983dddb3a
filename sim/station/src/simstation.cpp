#include "simstation.h"
#include "platform/image_disks.h"
#include "platform/native.h"
#include "simstation_opal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "bridge/flashid.h"
#include "bridge/icmodel.h"
#include "bridge/pg.h"
#include "protocol/protocol.h"
#include "bridge/sptiusb.h"

namespace station {

namespace {

// The chip unique identifiers of station bridges that name none: one of their own each,
// so that no two bridges of a station pass for the same device.
constexpr uint32_t kUuidBase = 0x5A17C000u;

const char* const kBridgeFields[] = {
    "name",       "at",       "chip", "inquiry", "boot_mode", "firmware",         "flash_size", "link_speed",
    "param_page", "track_id", "uuid", "units",   "uas",       "restart_delay_ms", "faults",     "restart",
};

std::mutex& extensions_mutex()
{
    static std::mutex m;
    return m;
}

std::map<QString, BridgeExtension>& extensions()
{
    // The fields other parts of the tool bring along: an Opal drive behind the bridge.
    static std::map<QString, BridgeExtension> e{{QStringLiteral("opal"), opal_bridge_extension()}};
    return e;
}

bool is_known_field(const QString& field)
{
    for (const char* f : kBridgeFields)
        if (field == QLatin1String(f))
            return true;
    return false;
}

// The page a cfg text gives, with the string limits that the conf page's fwsig prefix
// (96 bytes, as the bridge carries it) sets: the same limits its decoder reads.
std::vector<uint8_t> page_from_cfg_text(const std::string& cfg_text, const std::vector<uint8_t>& prefix, QString* error)
{
    PG pg;
    std::vector<uint8_t> page(PG_PAGE_SIZE, 0);
    const uint32_t length = PG_PAGE_SIZE;
    if (pg.PGParam_Encode_Text(cfg_text, prefix, page.data(), &length) != 0) {
        *error = QStringLiteral("gives no parameter page (no known parameter in a usable form)");
        return {};
    }
    return page;
}

bool put_page(sim::Bridge& bridge, const std::string& cfg_text, QString* error)
{
    std::vector<uint8_t> conf = bridge.conf_page();
    const std::vector<uint8_t> prefix(conf.begin(), conf.begin() + FWSIG_PREFIX_SIZE);
    const std::vector<uint8_t> page = page_from_cfg_text(cfg_text, prefix, error);
    if (page.empty())
        return false;
    std::copy(page.begin(), page.end(), conf.begin() + PG_PAGE_SIZE);
    bridge.set_conf_page(conf);
    return true;
}

QString json_kind(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a true/false value");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a text");
    case QJsonValue::Array:
        return QStringLiteral("a list");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    default:
        return QStringLiteral("nothing");
    }
}

// The line and column of a character offset, for parse errors.
QString line_column(const QByteArray& text, int offset)
{
    int line = 1, column = 1;
    for (int i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

}  // namespace

void register_bridge_extension(const QString& field, BridgeExtension extension)
{
    if (is_known_field(field))
        return;
    std::lock_guard<std::mutex> lock(extensions_mutex());
    if (extension)
        extensions()[field] = std::move(extension);
    else
        extensions().erase(field);
}

bool put_param_page(sim::Bridge& bridge, const QString& cfg_path, QString* error)
{
    QFile f(cfg_path);
    const QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    if (!f.isOpen() || f.error() != QFileDevice::NoError) {
        // As when the encoder itself could not read the file.
        *error = QStringLiteral("gives no parameter page (no known parameter in a usable form)");
        return false;
    }
    return put_page(bridge, std::string(text.constData(), static_cast<size_t>(text.size())), error);
}

bool put_param_page_text(sim::Bridge& bridge, const std::string& cfg_text, QString* error)
{
    return put_page(bridge, cfg_text, error);
}

namespace field {

namespace {

bool refuse(const QString& where, const QString& message, QString* error)
{
    if (error)
        *error = where + QStringLiteral(": ") + message;
    return false;
}

}  // namespace

QString kind(const QJsonValue& v) { return json_kind(v); }

bool check_fields(const QJsonObject& o, const QString& where, std::initializer_list<const char*> allowed,
                  QString* error)
{
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool ok = false;
        for (const char* a : allowed)
            ok = ok || it.key() == QLatin1String(a);
        if (!ok)
            return refuse(where + "." + it.key(), QStringLiteral("unknown field"), error);
    }
    return true;
}

bool object(const QJsonValue& v, const QString& where, QJsonObject* out, QString* error)
{
    if (!v.isObject())
        return refuse(where, QStringLiteral("must be an object, not %1").arg(json_kind(v)), error);
    *out = v.toObject();
    return true;
}

bool text(const QJsonValue& v, const QString& where, QString* out, QString* error)
{
    if (!v.isString())
        return refuse(where, QStringLiteral("must be a text, not %1").arg(json_kind(v)), error);
    *out = v.toString();
    return true;
}

bool flag(const QJsonValue& v, const QString& where, bool* out, QString* error)
{
    if (!v.isBool())
        return refuse(where, QStringLiteral("must be true or false, not %1").arg(json_kind(v)), error);
    *out = v.toBool();
    return true;
}

bool number(const QJsonValue& v, const QString& where, uint64_t max, uint64_t* out, QString* error)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d < 0 || d != std::floor(d) || d > static_cast<double>(max))
            return refuse(where, QStringLiteral("must be a whole number from 0 to %1").arg(max), error);
        *out = static_cast<uint64_t>(d);
        return true;
    }
    if (v.isString()) {
        const QString s = v.toString().trimmed();
        bool ok = false;
        const qulonglong n = s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? s.mid(2).toULongLong(&ok, 16)
                                                                                    : s.toULongLong(&ok, 10);
        if (!ok || s.contains(QLatin1Char('-')) || s.contains(QLatin1Char('+')) || n > max)
            return refuse(where, QStringLiteral("\"%1\" is not a whole number from 0 to %2").arg(s).arg(max), error);
        *out = n;
        return true;
    }
    return refuse(where, QStringLiteral("must be a number, not %1").arg(json_kind(v)), error);
}

bool size(const QJsonValue& v, const QString& where, uint64_t max, uint64_t* out, QString* error)
{
    if (v.isString()) {
        static const QRegularExpression re(QStringLiteral("^\\s*(\\d+)\\s*([KMG]?)(i?B)?\\s*$"),
                                           QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch m = re.match(v.toString());
        if (m.hasMatch()) {
            bool ok = false;
            uint64_t n = m.captured(1).toULongLong(&ok);
            const QString unit = m.captured(2).toUpper();
            const int shift = unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : 0;
            if (ok && n <= (max >> shift)) {
                *out = n << shift;
                return true;
            }
        }
        return refuse(where,
                      QStringLiteral("\"%1\" is not a size (bytes, or a number with K, M or G) up to %2 bytes")
                          .arg(v.toString())
                          .arg(max),
                      error);
    }
    return number(v, where, max, out, error);
}

}  // namespace field

// Reads one scenario into a station, failing with the first problem it meets.
struct SimStation::Builder {
    SimStation& st;
    QString origin;
    QString base_dir;
    QString error;
    std::map<QString, int> names;
    int bridge_index = 0;

    bool fail(const QString& where, const QString& message)
    {
        error = origin + QStringLiteral(": ") + (where.isEmpty() ? QString() : where + QStringLiteral(": ")) + message;
        return false;
    }

    // Takes the answer of a field reader: its message, after the scenario's name.
    bool take(bool ok, const QString& problem)
    {
        if (!ok)
            error = origin + QStringLiteral(": ") + problem;
        return ok;
    }

    bool check_fields(const QJsonObject& o, const QString& where, std::initializer_list<const char*> allowed)
    {
        QString e;
        return take(field::check_fields(o, where, allowed, &e), e);
    }
    bool object(const QJsonValue& v, const QString& where, QJsonObject* out)
    {
        QString e;
        return take(field::object(v, where, out, &e), e);
    }
    bool text(const QJsonValue& v, const QString& where, QString* out)
    {
        QString e;
        return take(field::text(v, where, out, &e), e);
    }
    bool flag(const QJsonValue& v, const QString& where, bool* out)
    {
        QString e;
        return take(field::flag(v, where, out, &e), e);
    }
    bool number(const QJsonValue& v, const QString& where, uint64_t max, uint64_t* out)
    {
        QString e;
        return take(field::number(v, where, max, out, &e), e);
    }
    bool u32(const QJsonValue& v, const QString& where, uint32_t* out, uint32_t max = 0xFFFFFFFFu)
    {
        uint64_t n = 0;
        if (!number(v, where, max, &n))
            return false;
        *out = static_cast<uint32_t>(n);
        return true;
    }
    bool size(const QJsonValue& v, const QString& where, uint64_t max, uint64_t* out)
    {
        QString e;
        return take(field::size(v, where, max, out, &e), e);
    }

    // "C:P.P.P", or "P.P.P" on controller 0.
    bool location(const QJsonValue& v, const QString& where, platform::SimLocation* out)
    {
        QString s;
        if (!text(v, where, &s))
            return false;
        static const QRegularExpression re(QStringLiteral("^(?:(\\d{1,3}):)?(\\d{1,3}(?:\\.\\d{1,3})*)$"));
        const QRegularExpressionMatch m = re.match(s.trimmed());
        if (!m.hasMatch())
            return fail(where, QStringLiteral("\"%1\" is not a place on the bus (\"controller:port.port\", "
                                              "for example \"0:2.3\")")
                                   .arg(s));
        platform::SimLocation loc;
        loc.controller = m.captured(1).isEmpty() ? 0 : m.captured(1).toInt();
        for (const QString& p : m.captured(2).split(QLatin1Char('.'))) {
            const int port = p.toInt();
            if (port < 1 || port > 255)
                return fail(where, QStringLiteral("port %1 does not exist (ports are numbered from 1)").arg(port));
            loc.ports.push_back(static_cast<uint32_t>(port));
        }
        if (loc.controller >= static_cast<int>(controllers))
            return fail(where, QStringLiteral("controller %1 does not exist (the scenario has %2)")
                                   .arg(loc.controller)
                                   .arg(controllers));
        *out = loc;
        return true;
    }

    QString file_path(const QString& name) const
    {
        return QFileInfo(name).isAbsolute() ? name : QDir(base_dir).filePath(name);
    }

    bool chip(const QJsonValue& v, const QString& where, BridgeSetup& setup)
    {
        const std::vector<IC> table = chip_models();
        const IC* row = nullptr;
        sim::ChipIds ids;
        if (v.isString()) {
            const QString name = v.toString().trimmed();
            for (size_t i = 0; i < table.size() && !row; ++i)
                if (QString::fromStdString(table[i].model()).compare(name, Qt::CaseInsensitive) == 0)
                    row = &table[i];
            if (!row)
                return fail(where, QStringLiteral("unknown chip \"%1\" (not in the chip model table)").arg(name));
            // Identifiers that the lookup turns into this very row: a row without an intID
            // or package key takes values no earlier row claims.
            bool found = false;
            for (int intid = 0; intid < 256 && !found; ++intid) {
                for (int package = 0; package < 8 && !found; ++package) {
                    ChipKeys keys{{CHIP_KEY_HWID, row->keys().at(CHIP_KEY_HWID)},
                                  {CHIP_KEY_SECOND, row->keys().at(CHIP_KEY_SECOND)},
                                  {CHIP_KEY_INTID, intid}};
                    if (row->keys().at(CHIP_KEY_HWID) == static_cast<int32_t>(HWID_WITH_PACKAGE))
                        keys[CHIP_KEY_PACKAGE] = package;
                    else if (package > 0)
                        break;
                    IC ic;
                    if (find_chip(keys, ic) && ic.id() == row->id() && ic.model() == row->model() &&
                        ic.host_interface() == row->host_interface()) {
                        ids.hwid = static_cast<uint16_t>(row->keys().at(CHIP_KEY_HWID));
                        ids.second_id = static_cast<uint16_t>(row->keys().at(CHIP_KEY_SECOND));
                        ids.int_id = static_cast<uint8_t>(intid);
                        ids.package = static_cast<uint8_t>(package);
                        found = true;
                    }
                }
            }
            if (!found)
                return fail(where,
                            QStringLiteral("chip \"%1\" cannot be given by its name; give its identifiers").arg(name));
        } else if (v.isObject()) {
            const QJsonObject o = v.toObject();
            if (!check_fields(o, where, {"hwid", "second_id", "int_id", "package"}))
                return false;
            uint32_t hwid = 0, second = 0, intid = 0, package = 0;
            if (!o.contains("hwid") || !o.contains("second_id"))
                return fail(where, QStringLiteral("needs at least \"hwid\" and \"second_id\""));
            if (!u32(o.value("hwid"), where + ".hwid", &hwid, 0xFFFF) ||
                !u32(o.value("second_id"), where + ".second_id", &second, 0xFFFF) ||
                (o.contains("int_id") && !u32(o.value("int_id"), where + ".int_id", &intid, 0xFF)) ||
                (o.contains("package") && !u32(o.value("package"), where + ".package", &package, 7)))
                return false;
            ids.hwid = static_cast<uint16_t>(hwid);
            ids.second_id = static_cast<uint16_t>(second);
            ids.int_id = static_cast<uint8_t>(intid);
            ids.package = static_cast<uint8_t>(package);
            // A chip that is not in the table is allowed here: that is how a station shows
            // an unknown chip.
            ChipKeys keys{{CHIP_KEY_HWID, ids.hwid}, {CHIP_KEY_SECOND, ids.second_id}, {CHIP_KEY_INTID, ids.int_id}};
            if (ids.hwid == HWID_WITH_PACKAGE)
                keys[CHIP_KEY_PACKAGE] = ids.package;
            IC ic;
            const bool known = find_chip(keys, ic);
            setup.config.chip = ids;
            setup.config.uuid_offset =
                known && (ic.family().code == 6 || ic.family().code == 7) ? EFUSE_UUID_OFFSET_HIGH : EFUSE_UUID_OFFSET;
            return true;
        } else {
            return fail(
                where,
                QStringLiteral("must be a chip model name or an object of identifiers, not %1").arg(json_kind(v)));
        }
        setup.config.chip = ids;
        setup.config.uuid_offset =
            row->family().code == 6 || row->family().code == 7 ? EFUSE_UUID_OFFSET_HIGH : EFUSE_UUID_OFFSET;
        return true;
    }

    bool inquiry(const QJsonValue& v, const QString& where, BridgeSetup& setup)
    {
        QJsonObject o;
        if (!object(v, where, &o) || !check_fields(o, where, {"vendor", "product", "revision"}))
            return false;
        const struct {
            const char* field;
            int limit;
            std::string* target;
            bool exact;
        } parts[] = {{"vendor", 8, &setup.config.vendor, false},
                     {"product", 16, &setup.config.product, false},
                     {"revision", 4, &setup.config.revision, true}};
        for (const auto& p : parts) {
            if (!o.contains(p.field))
                continue;
            QString s;
            if (!text(o.value(p.field), where + "." + p.field, &s))
                return false;
            const QByteArray bytes = s.toUtf8();
            if (bytes.size() > p.limit || (p.exact && bytes.size() != p.limit))
                return fail(where + "." + p.field, QStringLiteral("\"%1\" must be %2 %3 bytes")
                                                       .arg(s)
                                                       .arg(p.exact ? "exactly" : "at most")
                                                       .arg(p.limit));
            *p.target = bytes.toStdString();
        }
        return true;
    }

    bool boot_mode(const QJsonValue& v, const QString& where, sim::BootMode* out)
    {
        QString s;
        if (!text(v, where, &s))
            return false;
        s = s.trimmed().toLower();
        if (s == "rom")
            *out = sim::BootMode::Rom;
        else if (s == "normal" || s == "flash")
            *out = sim::BootMode::Normal;
        else if (s == "golden")
            *out = sim::BootMode::Golden;
        else
            return fail(where, QStringLiteral("\"%1\" is not a boot mode (rom, normal or golden)").arg(s));
        return true;
    }

    bool firmware(const QJsonValue& v, const QString& where, BridgeSetup& setup)
    {
        QJsonObject o;
        if (v.isString()) {
            o.insert("version", v);
        } else if (!object(v, where, &o) || !check_fields(o, where, {"version", "build_date"})) {
            return false;
        }
        if (o.contains("version")) {
            QString s;
            if (!text(o.value("version"), where + ".version", &s))
                return false;
            static const QRegularExpression re(QStringLiteral("^(\\d{1,9})\\.(\\d{1,9})\\.(\\d{1,9})$"));
            const QRegularExpressionMatch m = re.match(s.trimmed());
            if (!m.hasMatch())
                return fail(where + ".version", QStringLiteral("\"%1\" is not a version such as \"1.2.3\"").arg(s));
            setup.config.version.major = m.captured(1).toInt();
            setup.config.version.minor = m.captured(2).toInt();
            setup.config.version.revision = m.captured(3).toInt();
        }
        if (o.contains("build_date")) {
            const QJsonValue d = o.value("build_date");
            static const QRegularExpression re(QStringLiteral("^(\\d{4})[.-](\\d{2})[.-](\\d{2})$"));
            const QRegularExpressionMatch m =
                d.isString() ? re.match(d.toString().trimmed()) : QRegularExpressionMatch();
            if (m.hasMatch()) {
                setup.config.version.build_date =
                    m.captured(1).toInt() * 10000 + m.captured(2).toInt() * 100 + m.captured(3).toInt();
            } else {
                uint32_t n = 0;
                if (!u32(d, where + ".build_date", &n, 99991231))
                    return false;
                setup.config.version.build_date = static_cast<int32_t>(n);
            }
        }
        return true;
    }

    bool link_speed(const QJsonValue& v, const QString& where, BridgeSetup& setup)
    {
        if (v.isString()) {
            const QString s = v.toString().trimmed();
            for (uint32_t code = 0; code <= 7; ++code) {
                if (s.compare(QLatin1String(usb_speed_text(code)), Qt::CaseInsensitive) == 0) {
                    setup.config.link_speed = static_cast<uint8_t>(code);
                    return true;
                }
            }
            bool ok = false;
            const uint code = s.toUInt(&ok);
            if (!ok || code > 7)
                return fail(where, QStringLiteral("\"%1\" is not a link speed (\"480 Mbps\", \"5 Gbps\", \"10 Gbps\", "
                                                  "\"20 Gbps\", ... or its code 0 to 7)")
                                       .arg(s));
            setup.config.link_speed = static_cast<uint8_t>(code);
            return true;
        }
        uint32_t code = 0;
        if (!u32(v, where, &code, 7))
            return false;
        setup.config.link_speed = static_cast<uint8_t>(code);
        return true;
    }

    bool param_page(const QJsonValue& v, const QString& where, BridgeSetup& setup)
    {
        QJsonObject o;
        if (v.isString())
            o.insert("cfg", v);
        else if (!object(v, where, &o) || !check_fields(o, where, {"cfg", "cfg_text", "garbage"}))
            return false;
        if (o.size() != 1)
            return fail(where, QStringLiteral("needs exactly one of \"cfg\", \"cfg_text\" and \"garbage\""));
        if (o.contains("garbage")) {
            uint32_t seed = 0;
            if (!u32(o.value("garbage"), where + ".garbage", &seed))
                return false;
            setup.after_create.push_back([seed](sim::Bridge& b, QString*) {
                b.garble_param_page(seed);
                return true;
            });
            return true;
        }
        if (o.contains("cfg")) {
            QString name;
            if (!text(o.value("cfg"), where + ".cfg", &name))
                return false;
            const QString path = file_path(name);
            if (!QFileInfo(path).isFile())
                return fail(where + ".cfg", QStringLiteral("cannot read the cfg file \"%1\"").arg(path));
            const QString w = where + ".cfg";
            setup.after_create.push_back([path, w](sim::Bridge& b, QString* error) {
                QString problem;
                if (put_param_page(b, path, &problem))
                    return true;
                *error = QStringLiteral("%1: \"%2\" %3").arg(w, path, problem);
                return false;
            });
        } else {
            QString cfg;
            if (!text(o.value("cfg_text"), where + ".cfg_text", &cfg))
                return false;
            const QString w = where + ".cfg_text";
            const std::string body = cfg.toStdString();
            setup.after_create.push_back([body, w](sim::Bridge& b, QString* error) {
                QString problem;
                if (put_param_page_text(b, body, &problem))
                    return true;
                *error = w + QStringLiteral(": ") + problem;
                return false;
            });
        }
        return true;
    }

    bool units(const QJsonValue& v, const QString& where, BridgeSetup& setup)
    {
        QJsonObject o;
        if (!object(v, where, &o) || !check_fields(o, where, {"disk", "cdrom", "disk_size"}))
            return false;
        bool disk = true, cdrom = false;
        if ((o.contains("disk") && !flag(o.value("disk"), where + ".disk", &disk)) ||
            (o.contains("cdrom") && !flag(o.value("cdrom"), where + ".cdrom", &cdrom)))
            return false;
        if (!disk && !cdrom)
            return fail(where, QStringLiteral("a bridge shows a disk unit, a CD-ROM unit or both"));
        setup.config.peripheral_type = disk ? 0 : 5;
        setup.units.cdrom_unit = disk && cdrom;
        if (o.contains("disk_size")) {
            if (!disk)
                return fail(where + ".disk_size", QStringLiteral("a bridge without a disk unit has no disk size"));
            uint64_t bytes = 0;
            if (!size(o.value("disk_size"), where + ".disk_size", 1ull << 40, &bytes))
                return false;
            if (bytes < (1u << 20))
                return fail(where + ".disk_size", QStringLiteral("a disk needs at least 1M"));
            const QString dir = st.scratch_dir();
            if (dir.isEmpty())
                return fail(where + ".disk_size", QStringLiteral("cannot make a folder for the disk image"));
            const QString image = QDir(dir).filePath(QStringLiteral("disk-%1.img").arg(bridge_index));
            QFile f(image);
            if (!f.open(QIODevice::WriteOnly) || !f.resize(static_cast<qint64>(bytes)))
                return fail(where + ".disk_size", QStringLiteral("cannot make the disk image \"%1\"").arg(image));
            setup.units.disk_image = QFile::encodeName(image).toStdString();
        }
        return true;
    }

    bool fault(const QJsonValue& v, const QString& where, BridgeSetup& setup)
    {
        QJsonObject o;
        if (!object(v, where, &o) ||
            !check_fields(o, where, {"opcode", "sub", "kind", "times", "after", "error", "status"}))
            return false;
        sim::Fault f;
        QString kind = QStringLiteral("error");
        if (o.contains("kind") && !text(o.value("kind"), where + ".kind", &kind))
            return false;
        if (kind == "error")
            f.kind = sim::Fault::Kind::SystemError;
        else if (kind == "status")
            f.kind = sim::Fault::Kind::ScsiStatus;
        else if (kind == "corrupt")
            f.kind = sim::Fault::Kind::CorruptRead;
        else
            return fail(where + ".kind",
                        QStringLiteral("\"%1\" is not a fault kind (error, status or corrupt)").arg(kind));
        if (o.contains("opcode")) {
            const QJsonValue op = o.value("opcode");
            const QString name = op.isString() ? op.toString().trimmed().toLower() : QString();
            if (name == "read")
                f.opcode = VND_READ;
            else if (name == "write")
                f.opcode = VND_WRITE;
            else if (name == "inquiry")
                f.opcode = SCSI_INQUIRY;
            else {
                uint32_t n = 0;
                if (!u32(op, where + ".opcode", &n, 0xFF))
                    return false;
                f.opcode = static_cast<int>(n);
            }
        }
        if (o.contains("sub")) {
            uint32_t n = 0;
            if (!u32(o.value("sub"), where + ".sub", &n, 0xFF))
                return false;
            f.sub = static_cast<int>(n);
        }
        if (o.contains("times")) {
            const QJsonValue t = o.value("times");
            const QString word = t.isString() ? t.toString().trimmed().toLower() : QString();
            if (word == "always") {
                f.times = -1;
            } else if (word == "once") {
                f.times = 1;
            } else {
                uint32_t n = 0;
                if (!u32(t, where + ".times", &n, 1000000))
                    return false;
                if (n == 0)
                    return fail(where + ".times", QStringLiteral("a fault hits at least once"));
                f.times = static_cast<int>(n);
            }
        }
        uint32_t n = 0;
        if (o.contains("after")) {
            if (!u32(o.value("after"), where + ".after", &n, 1000000))
                return false;
            f.after = static_cast<int>(n);
        }
        if (o.contains("error")) {
            if (!u32(o.value("error"), where + ".error", &n))
                return false;
            if (n == 0)
                return fail(where + ".error", QStringLiteral("a system error is not 0"));
            f.system_error = n;
        }
        if (o.contains("status")) {
            if (!u32(o.value("status"), where + ".status", &n, 0xFF))
                return false;
            f.status = static_cast<uint8_t>(n);
        }
        setup.after_create.push_back([f](sim::Bridge& b, QString*) {
            b.add_fault(f);
            return true;
        });
        return true;
    }

    bool restart(const QJsonValue& v, const QString& where, BridgeSetup& setup)
    {
        QJsonObject o;
        if (!object(v, where, &o) || !check_fields(o, where, {"never_return", "return_as"}))
            return false;
        sim::RestartFault rf;
        if (o.contains("never_return") && !flag(o.value("never_return"), where + ".never_return", &rf.never_return))
            return false;
        if (o.contains("return_as")) {
            sim::BootMode mode = sim::BootMode::Normal;
            if (!boot_mode(o.value("return_as"), where + ".return_as", &mode))
                return false;
            rf.come_back_as = mode;
        }
        if (rf.never_return && rf.come_back_as)
            return fail(where, QStringLiteral("a bridge that never returns returns in no mode"));
        setup.after_create.push_back([rf](sim::Bridge& b, QString*) {
            b.set_restart_fault(rf);
            return true;
        });
        return true;
    }

    bool bridge(const QJsonValue& v, const QString& where)
    {
        QJsonObject o;
        if (!object(v, where, &o))
            return false;
        BridgeSetup setup;
        setup.where = where;
        setup.base_dir = base_dir;
        setup.config.rom_start_param = ::rom_start_param();
        setup.config.uuid = kUuidBase + static_cast<uint32_t>(bridge_index);
        std::vector<std::pair<QString, BridgeExtension>> extra;
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (is_known_field(it.key()))
                continue;
            std::lock_guard<std::mutex> lock(extensions_mutex());
            auto e = extensions().find(it.key());
            if (e == extensions().end())
                return fail(where + "." + it.key(), QStringLiteral("unknown field"));
            extra.emplace_back(it.key(), e->second);
        }
        if (!o.contains("at"))
            return fail(where, QStringLiteral("needs \"at\", the port it is plugged into (for example \"0:1\")"));
        if (!location(o.value("at"), where + ".at", &setup.location))
            return false;
        if (o.contains("name")) {
            if (!text(o.value("name"), where + ".name", &setup.name))
                return false;
            if (names.count(setup.name))
                return fail(
                    where + ".name",
                    QStringLiteral("\"%1\" is already the name of bridges[%2]").arg(setup.name).arg(names[setup.name]));
            names[setup.name] = bridge_index;
        }
        uint64_t n = 0;
        uint32_t u = 0;
        if (o.contains("chip") && !chip(o.value("chip"), where + ".chip", setup))
            return false;
        if (o.contains("inquiry") && !inquiry(o.value("inquiry"), where + ".inquiry", setup))
            return false;
        // Package numbers above 3 fit only the package field of the older register block,
        // which the revisions 1.00 and 2.00 have.
        const bool old_block = setup.config.revision == "1.00" || setup.config.revision == "2.00";
        if (setup.config.chip.package > 3 && !old_block) {
            if (o.value("inquiry").toObject().contains("revision"))
                return fail(where + ".inquiry.revision",
                            QStringLiteral("a chip of package %1 reports it only with revision 1.00 or 2.00")
                                .arg(setup.config.chip.package));
            setup.config.revision = "2.00";
        }
        if (o.contains("boot_mode") &&
            !boot_mode(o.value("boot_mode"), where + ".boot_mode", &setup.config.initial_mode))
            return false;
        if (o.contains("firmware") && !firmware(o.value("firmware"), where + ".firmware", setup))
            return false;
        if (o.contains("flash_size")) {
            if (!size(o.value("flash_size"), where + ".flash_size", 1ull << 31, &n))
                return false;
            // The flash identifier that the flash part table reads as this size.
            uint32_t id = 0;
            for (uint32_t code = 0x10; code <= 0x1F && !id; ++code)
                if (static_cast<uint64_t>(flash_size_from_id(0x00EF4000u | code)) == n)
                    id = 0x00EF4000u | code;
            if (!id)
                return fail(where + ".flash_size", QStringLiteral("%1 bytes is no size of a flash part the tool knows "
                                                                  "(a power of two from 64K to 2G)")
                                                       .arg(n));
            setup.config.flash_id = id;
            setup.config.flash_size = static_cast<uint32_t>(n);
        }
        if (o.contains("link_speed") && !link_speed(o.value("link_speed"), where + ".link_speed", setup))
            return false;
        if (o.contains("param_page") && !param_page(o.value("param_page"), where + ".param_page", setup))
            return false;
        if (o.contains("track_id")) {
            if (!u32(o.value("track_id"), where + ".track_id", &u))
                return false;
            setup.after_create.push_back([u](sim::Bridge& b, QString*) {
                b.set_reg(b.misc_reg_base() + MISC_REG_TRACKID, u);
                return true;
            });
        }
        if (o.contains("uuid")) {
            if (o.value("uuid").isNull()) {
                setup.config.uuid.reset();
            } else {
                if (!u32(o.value("uuid"), where + ".uuid", &u))
                    return false;
                setup.config.uuid = u;
            }
        }
        if (o.contains("units") && !units(o.value("units"), where + ".units", setup))
            return false;
        if (o.contains("uas") && !flag(o.value("uas"), where + ".uas", &setup.config.command_queueing))
            return false;
        if (o.contains("restart_delay_ms")) {
            if (!u32(o.value("restart_delay_ms"), where + ".restart_delay_ms", &u, 600000))
                return false;
            setup.config.restart_delay_ms = u;
        }
        if (o.contains("faults")) {
            const QJsonValue f = o.value("faults");
            if (!f.isArray())
                return fail(where + ".faults", QStringLiteral("must be a list, not %1").arg(json_kind(f)));
            const QJsonArray list = f.toArray();
            for (int i = 0; i < list.size(); ++i)
                if (!fault(list[i], QStringLiteral("%1.faults[%2]").arg(where).arg(i), setup))
                    return false;
        }
        if (o.contains("restart") && !restart(o.value("restart"), where + ".restart", setup))
            return false;
        for (auto& e : extra) {
            QString problem;
            if (!e.second(o.value(e.first), where + "." + e.first, setup, st, &problem)) {
                error = origin + QStringLiteral(": ") + problem;
                return false;
            }
        }
        return plug(setup);
    }

    bool plug(BridgeSetup& setup)
    {
        auto b = std::make_shared<sim::Bridge>(setup.config, st.clock_);
        // A scenario's "timing" puts its bridges on a board's timing, as the demo
        // station runs; the station option switches the simulator's quick model on.
        if (board_timing) {
            b->set_timing(sim::board_timing());
        } else if (timing) {
            sim::TimingModel t;
            t.enabled = true;
            b->set_timing(t);
        }
        for (auto& step : setup.after_create) {
            QString problem;
            if (!step(*b, &problem)) {
                error = origin + QStringLiteral(": ") + problem;
                return false;
            }
        }
        const int id = st.bus_->plug(setup.location, b, setup.units);
        if (id < 0)
            return fail(setup.where + ".at", QStringLiteral("no free port there (no such hub or port, or taken)"));
        st.bridges_.push_back({setup.name, id, setup.location, b});
        ++bridge_index;
        return true;
    }

    bool hub(const QJsonValue& v, const QString& where)
    {
        QJsonObject o;
        if (!object(v, where, &o) || !check_fields(o, where, {"at", "ports", "description"}))
            return false;
        platform::SimLocation loc;
        if (!o.contains("at"))
            return fail(where, QStringLiteral("needs \"at\", the port it is plugged into"));
        if (!location(o.value("at"), where + ".at", &loc))
            return false;
        uint32_t ports = 4;
        if (o.contains("ports") && !u32(o.value("ports"), where + ".ports", &ports, 255))
            return false;
        if (ports == 0)
            return fail(where + ".ports", QStringLiteral("a hub has at least one port"));
        QString description = QStringLiteral("Generic USB Hub");
        if (o.contains("description") && !text(o.value("description"), where + ".description", &description))
            return false;
        if (!st.bus_->add_hub(loc, ports, description.toStdString()))
            return fail(where + ".at", QStringLiteral("no free port there (no such hub or port, or taken)"));
        return true;
    }

    bool build(const QByteArray& json)
    {
        QJsonParseError perr;
        const QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
        if (perr.error != QJsonParseError::NoError)
            return fail(
                QString(),
                QStringLiteral("not valid JSON at %1: %2").arg(line_column(json, perr.offset), perr.errorString()));
        if (!doc.isObject())
            return fail(QString(), QStringLiteral("a scenario is a JSON object with \"controllers\", \"hubs\" and "
                                                  "\"bridges\""));
        const QJsonObject root = doc.object();
        if (!check_fields(root, QStringLiteral("scenario"),
                          {"description", "timing", "controllers", "hubs", "bridges"}))
            return false;
        if (root.contains("timing")) {
            bool t = false;
            if (!flag(root.value("timing"), "timing", &t))
                return false;
            board_timing = t;
        }
        const QJsonValue cs = root.value("controllers");
        if (!cs.isArray() || cs.toArray().isEmpty())
            return fail("controllers", QStringLiteral("needs a list of at least one host controller"));
        const QJsonArray clist = cs.toArray();
        for (int i = 0; i < clist.size(); ++i) {
            const QString where = QStringLiteral("controllers[%1]").arg(i);
            QJsonObject o;
            if (!object(clist[i], where, &o) || !check_fields(o, where, {"description", "ports"}))
                return false;
            QString description = QStringLiteral("Simulated USB 3.1 eXtensible Host Controller");
            uint32_t ports = 4;
            if (o.contains("description") && !text(o.value("description"), where + ".description", &description))
                return false;
            if (o.contains("ports") && !u32(o.value("ports"), where + ".ports", &ports, 255))
                return false;
            if (ports == 0)
                return fail(where + ".ports", QStringLiteral("a root hub has at least one port"));
            st.bus_->add_controller(description.toStdString(), ports);
            ++controllers;
        }
        for (const char* section : {"hubs", "bridges"}) {
            if (!root.contains(section))
                continue;
            const QJsonValue list = root.value(section);
            if (!list.isArray())
                return fail(section, QStringLiteral("must be a list, not %1").arg(json_kind(list)));
            const QJsonArray items = list.toArray();
            for (int i = 0; i < items.size(); ++i) {
                const QString where = QStringLiteral("%1[%2]").arg(section).arg(i);
                if (!(std::string(section) == "hubs" ? hub(items[i], where) : bridge(items[i], where)))
                    return false;
            }
        }
        return true;
    }

    uint32_t controllers = 0;
    bool timing = false;        // the station option: the quick timing model
    bool board_timing = false;  // the scenario's "timing": a board's
};

SimStation::~SimStation()
{
    if (installed_ && bus_)
        platform::set_backend(nullptr);
    bridges_.clear();
    bus_.reset();
    if (!scratch_.isEmpty())
        QDir(scratch_).removeRecursively();
}

QString SimStation::scratch_dir()
{
    if (scratch_.isEmpty()) {
        QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("bridgemp-station-XXXXXX")));
        if (!dir.isValid())
            return QString();
        dir.setAutoRemove(false);
        scratch_ = dir.path();
    }
    return scratch_;
}

void SimStation::install()
{
    platform::set_backend(bus_.get());
    installed_ = true;
}

const StationBridge* SimStation::find(const QString& name) const
{
    for (const StationBridge& b : bridges_)
        if (!name.isEmpty() && b.name == name)
            return &b;
    return nullptr;
}

namespace {

std::unique_ptr<platform::SimUsbBus> make_bus(const StationOptions& options)
{
    platform::SimBusOptions bo;
#if defined(BRIDGEMP_HAVE_NATIVE_PLATFORM)
    if (options.use_loop_devices)
        bo.image_disks = platform::make_native_image_disks();
    // The station's child programs (the custom call) run on the system.
    bo.programs = platform::run_native_program;
#endif
    bo.watch_interval_ms = options.watch_interval_ms;
    return std::make_unique<platform::SimUsbBus>(bo);
}

}  // namespace

std::unique_ptr<SimStation> SimStation::from_json(const QByteArray& json, const QString& origin,
                                                  const QString& base_dir, QString* error,
                                                  const StationOptions& options)
{
    std::unique_ptr<SimStation> st(new SimStation);
    st->clock_ = options.clock ? options.clock : sim::real_clock();
    st->bus_ = make_bus(options);
    Builder b{*st, origin.isEmpty() ? QStringLiteral("scenario") : origin, base_dir, QString(), {}, 0};
    b.timing = options.timing;
    if (!b.build(json)) {
        if (error)
            *error = b.error;
        return nullptr;
    }
    return st;
}

std::unique_ptr<SimStation> SimStation::from_file(const QString& path, QString* error, const StationOptions& options)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: cannot read the scenario file (%2)").arg(path, f.errorString());
        return nullptr;
    }
    // A scenario is a few kilobytes; anything far bigger is not one.
    constexpr qint64 kLimit = 16 << 20;
    if (f.size() > kLimit) {
        if (error)
            *error = QStringLiteral("%1: too big for a scenario file (%2 bytes)").arg(path).arg(f.size());
        return nullptr;
    }
    const QByteArray json = f.readAll();
    return from_json(json, path, QFileInfo(path).absolutePath(), error, options);
}

std::unique_ptr<SimStation> SimStation::quick(int count, QString* error, const StationOptions& options)
{
    constexpr int kMax = 256;
    if (count < 1 || count > kMax) {
        if (error)
            *error = QStringLiteral("a quick station has 1 to %1 bridges, not %2").arg(kMax).arg(count);
        return nullptr;
    }
    std::unique_ptr<SimStation> st(new SimStation);
    st->clock_ = options.clock ? options.clock : sim::real_clock();
    st->bus_ = make_bus(options);
    constexpr uint32_t kRootPorts = 4;
    constexpr uint32_t kHubPorts = 7;
    const int controller = st->bus_->add_controller("Simulated USB 3.1 eXtensible Host Controller", kRootPorts);
    platform::SimLocation hub{controller, {}};
    uint32_t ports = kRootPorts;
    int placed = 0;
    while (placed < count) {
        const int remaining = count - placed;
        // The last port of a full hub carries the next hub.
        const uint32_t bridges_here =
            remaining <= static_cast<int>(ports) ? static_cast<uint32_t>(remaining) : ports - 1;
        for (uint32_t p = 1; p <= bridges_here; ++p) {
            sim::BridgeConfig c;
            c.rom_start_param = ::rom_start_param();
            c.uuid = kUuidBase + static_cast<uint32_t>(placed);
            auto b = std::make_shared<sim::Bridge>(c, st->clock_);
            if (options.timing) {
                sim::TimingModel t;
                t.enabled = true;
                b->set_timing(t);
            }
            char cfg[256];
            std::snprintf(cfg, sizeof cfg,
                          "VID = 0x1234\nPID = 0x5678\nMANUFACTURE = \"SimBridge\"\nPRODUCT = \"SimBridge NVMe\"\n"
                          "SERIAL = \"SIM+%06d\"\n",
                          placed + 1);
            QString problem;
            if (!put_param_page_text(*b, cfg, &problem)) {
                if (error)
                    *error = QStringLiteral("quick station: the parameter page %1").arg(problem);
                return nullptr;
            }
            platform::SimLocation at = hub;
            at.ports.push_back(p);
            const int id = st->bus_->plug(at, b);
            if (id < 0) {
                if (error)
                    *error = QStringLiteral("quick station: cannot plug bridge %1").arg(placed + 1);
                return nullptr;
            }
            st->bridges_.push_back({QStringLiteral("bridge%1").arg(placed + 1), id, at, b});
            ++placed;
        }
        if (placed < count) {
            platform::SimLocation next = hub;
            next.ports.push_back(ports);
            if (!st->bus_->add_hub(next, kHubPorts, "Generic USB Hub")) {
                if (error)
                    *error = QStringLiteral("quick station: cannot add a hub");
                return nullptr;
            }
            hub = next;
            ports = kHubPorts;
        }
    }
    return st;
}

}  // namespace station
