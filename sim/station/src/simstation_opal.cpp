#include "simstation_opal.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

#include <exception>
#include <memory>

#include "sim/opal_drive.h"

namespace station {

namespace {

// The largest shadow MBR area a scenario may ask for.
constexpr uint64_t kMaxMbrSize = 16ull << 30;

// Reads one "opal" object, failing with the first problem and its place.
struct OpalReader {
    QString* error;

    bool fail(const QString& where, const QString& message)
    {
        *error = where + QStringLiteral(": ") + message;
        return false;
    }

    // A credential: 1 to 32 bytes of UTF-8.
    bool credential(const QJsonValue& v, const QString& where, std::string* out)
    {
        QString t;
        if (!field::text(v, where, &t, error))
            return false;
        const QByteArray bytes = t.toUtf8();
        if (bytes.isEmpty() || bytes.size() > 32)
            return fail(where, QStringLiteral("a credential has 1 to 32 bytes, not %1").arg(bytes.size()));
        *out = bytes.toStdString();
        return true;
    }

    bool read(const QJsonValue& v, const QString& where, const BridgeSetup& setup, sim::OpalConfig* c)
    {
        // A drive of its own per bridge: its own MSID, and its own serial number.
        const uint32_t tag = setup.config.uuid.value_or(0);
        c->msid =
            QStringLiteral("SIMMSID-%1-Q2W9X4Z5B8N3R6T").arg(tag, 8, 16, QLatin1Char('0')).toUpper().toStdString();
        c->serial = QStringLiteral("SIMOPAL%1").arg(tag, 8, 16, QLatin1Char('0')).toUpper().toStdString();
        if (v.isBool()) {
            c->supported = v.toBool();
            return true;
        }
        if (!v.isObject())
            return fail(where, QStringLiteral("must be an object, true or false, not %1").arg(field::kind(v)));
        const QJsonObject o = v.toObject();
        if (!field::check_fields(
                o, where, {"supported", "state", "owner", "msid", "mbr_size", "mbr_file", "properties", "try_limit"},
                error))
            return false;
        if (o.contains("supported") && !field::flag(o.value("supported"), where + ".supported", &c->supported, error))
            return false;
        if (o.contains("msid") && !credential(o.value("msid"), where + ".msid", &c->msid))
            return false;

        QString state = QStringLiteral("factory");
        if (o.contains("state") && !field::text(o.value("state"), where + ".state", &state, error))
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
            if (!field::size(o.value("mbr_size"), where + ".mbr_size", kMaxMbrSize, &n, error))
                return false;
            if (n == 0)
                return fail(where + ".mbr_size", QStringLiteral("a shadow MBR area has at least one byte"));
            c->mbr_size = n;
        }
        if (o.contains("properties")) {
            if (!field::number(o.value("properties"), where + ".properties", 0xFFFFFFFFu, &n, error))
                return false;
            c->properties = static_cast<uint32_t>(n);
        }
        if (o.contains("try_limit")) {
            if (!field::number(o.value("try_limit"), where + ".try_limit", 1000, &n, error))
                return false;
            c->try_limit = static_cast<uint32_t>(n);
        }
        if (o.contains("mbr_file")) {
            QString name;
            if (!field::text(o.value("mbr_file"), where + ".mbr_file", &name, error))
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
    return [](const QJsonValue& value, const QString& where, BridgeSetup& setup, SimStation& station, QString* error) {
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
