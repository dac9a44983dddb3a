#include "simstation_opal.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>
#include <exception>
#include <memory>

#include "sim/opal_drive.h"

namespace station {

namespace {

// The largest shadow MBR area a scenario may ask for.
constexpr uint64_t kMaxMbrSize = 16ull << 30;

QString kind_of(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a true/false value");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a text");
    case QJsonValue::Array: return QStringLiteral("a list");
    case QJsonValue::Object: return QStringLiteral("an object");
    default: return QStringLiteral("nothing");
    }
}

// Reads one "opal" object, failing with the first problem and its place.
struct OpalReader {
    QString* error;

    bool fail(const QString& where, const QString& message)
    {
        *error = where + QStringLiteral(": ") + message;
        return false;
    }

    bool text(const QJsonValue& v, const QString& where, QString* out)
    {
        if (!v.isString())
            return fail(where, QStringLiteral("must be a text, not %1").arg(kind_of(v)));
        *out = v.toString();
        return true;
    }

    // A credential: 1 to 32 bytes of UTF-8.
    bool credential(const QJsonValue& v, const QString& where, std::string* out)
    {
        QString t;
        if (!text(v, where, &t))
            return false;
        const QByteArray bytes = t.toUtf8();
        if (bytes.isEmpty() || bytes.size() > 32)
            return fail(where, QStringLiteral("a credential has 1 to 32 bytes, not %1").arg(bytes.size()));
        *out = bytes.toStdString();
        return true;
    }

    // A whole number, or a size text such as "128M" when sizes are allowed.
    bool number(const QJsonValue& v, const QString& where, uint64_t max, bool size, uint64_t* out)
    {
        if (v.isDouble()) {
            const double d = v.toDouble();
            if (d < 0 || d != std::floor(d) || d > static_cast<double>(max))
                return fail(where, QStringLiteral("must be a whole number from 0 to %1").arg(max));
            *out = static_cast<uint64_t>(d);
            return true;
        }
        if (v.isString()) {
            static const QRegularExpression re(QStringLiteral("^\\s*(0x[0-9a-f]+|\\d+)\\s*([KMG]?)(i?B)?\\s*$"),
                                               QRegularExpression::CaseInsensitiveOption);
            const QRegularExpressionMatch m = re.match(v.toString());
            const QString digits = m.captured(1);
            const QString unit = m.captured(2).toUpper();
            bool ok = m.hasMatch() && (size || (unit.isEmpty() && m.captured(3).isEmpty()));
            const uint64_t n = ok ? (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                                         ? digits.mid(2).toULongLong(&ok, 16)
                                         : digits.toULongLong(&ok, 10))
                                  : 0;
            const int shift = unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : 0;
            if (ok && n <= (max >> shift)) {
                *out = n << shift;
                return true;
            }
            return fail(where, QStringLiteral("\"%1\" is not %2 up to %3")
                                   .arg(v.toString(), size ? QStringLiteral("a size (bytes, or a number with K, M or G)")
                                                           : QStringLiteral("a whole number"))
                                   .arg(max));
        }
        return fail(where, QStringLiteral("must be a number, not %1").arg(kind_of(v)));
    }

    bool read(const QJsonValue& v, const QString& where, const BridgeSetup& setup, sim::OpalConfig* c)
    {
        // A drive of its own per bridge: its own MSID, and its own serial number.
        const uint32_t tag = setup.config.uuid.value_or(0);
        c->msid = QStringLiteral("SIMMSID-%1-Q2W9X4Z5B8N3R6T").arg(tag, 8, 16, QLatin1Char('0')).toUpper().toStdString();
        c->serial = QStringLiteral("SIMOPAL%1").arg(tag, 8, 16, QLatin1Char('0')).toUpper().toStdString();
        if (v.isBool()) {
            c->supported = v.toBool();
            return true;
        }
        if (!v.isObject())
            return fail(where, QStringLiteral("must be an object, true or false, not %1").arg(kind_of(v)));
        const QJsonObject o = v.toObject();
        static const char* const kFields[] = {"supported", "state",      "owner",     "msid",
                                              "mbr_size",  "mbr_file",   "properties", "try_limit"};
        for (auto it = o.begin(); it != o.end(); ++it) {
            bool known = false;
            for (const char* f : kFields)
                known = known || it.key() == QLatin1String(f);
            if (!known)
                return fail(where + "." + it.key(), QStringLiteral("unknown field"));
        }

        if (o.contains("supported")) {
            if (!o.value("supported").isBool())
                return fail(where + ".supported",
                            QStringLiteral("must be true or false, not %1").arg(kind_of(o.value("supported"))));
            c->supported = o.value("supported").toBool();
        }
        if (o.contains("msid") && !credential(o.value("msid"), where + ".msid", &c->msid))
            return false;

        QString state = QStringLiteral("factory");
        if (o.contains("state") && !text(o.value("state"), where + ".state", &state))
            return false;
        if (state == QLatin1String("written")) {
            // Written before and powered up since: the shadow MBR shows, MBR done is clear.
            c->initial.locking_active = true;
            c->initial.range_set_up = true;
            c->initial.mbr_enabled = true;
        } else if (state == QLatin1String("owned")) {
            c->initial.sid = "owner-credential";
        } else if (state != QLatin1String("factory")) {
            return fail(where + ".state",
                        QStringLiteral("\"%1\" is not a state (factory, written or owned)").arg(state));
        }
        if (o.contains("owner")) {
            if (state != QLatin1String("owned"))
                return fail(where + ".owner", QStringLiteral("only a drive in state \"owned\" has another owner"));
            if (!credential(o.value("owner"), where + ".owner", &c->initial.sid))
                return false;
            if (c->initial.sid == c->msid)
                return fail(where + ".owner", QStringLiteral("the owner's credential is the MSID: that is a "
                                                             "drive in state \"factory\""));
        }

        uint64_t n = 0;
        if (o.contains("mbr_size")) {
            if (!number(o.value("mbr_size"), where + ".mbr_size", kMaxMbrSize, true, &n))
                return false;
            if (n == 0)
                return fail(where + ".mbr_size", QStringLiteral("a shadow MBR area has at least one byte"));
            c->mbr_size = n;
        }
        if (o.contains("properties")) {
            if (!number(o.value("properties"), where + ".properties", 0xFFFFFFFFu, false, &n))
                return false;
            c->properties = static_cast<uint32_t>(n);
        }
        if (o.contains("try_limit")) {
            if (!number(o.value("try_limit"), where + ".try_limit", 1000, false, &n))
                return false;
            c->try_limit = static_cast<uint32_t>(n);
        }
        if (o.contains("mbr_file")) {
            QString name;
            if (!text(o.value("mbr_file"), where + ".mbr_file", &name))
                return false;
            if (name.isEmpty())
                return fail(where + ".mbr_file", QStringLiteral("names no file"));
            const QString path = QFileInfo(name).isAbsolute() ? name : QDir(setup.base_dir).filePath(name);
            c->mbr_file = path.toUtf8().toStdString();
        }
        return true;
    }
};

}  // namespace

BridgeExtension opal_bridge_extension()
{
    return [](const QJsonValue& value, const QString& where, BridgeSetup& setup, SimStation& station,
              QString* error) {
        sim::OpalConfig config;
        OpalReader reader{error};
        if (!reader.read(value, where, setup, &config))
            return false;
        std::shared_ptr<sim::OpalDrive> drive;
        try {
            drive = std::make_shared<sim::OpalDrive>(config);
        } catch (const std::exception& e) {
            *error = where + QStringLiteral(": ") + QString::fromStdString(e.what());
            return false;
        }
        station.keep(drive);
        setup.after_create.push_back([drive](sim::Bridge& bridge, QString*) {
            sim::attach_opal_drive(bridge, drive);
            return true;
        });
        return true;
    };
}

}  // namespace station
