#include "lineaddress.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <utility>
#include <vector>

namespace {

const char* const kPassedThrough[] = {"sslmode",          "sslrootcert",     "sslcert", "sslkey",
                                      "application_name", "connect_timeout", "options"};

const char* const kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

const QString kPasswordRefused = QStringLiteral(
    "The line database's address holds a password; keep it in PostgreSQL's password file or service file instead.");

// Qt's driver turns every ';' of the options into a space, and a control character has
// no place in a connection setting: such a value cannot be passed on as it stands.
bool passable(const QString& value)
{
    for (const QChar c : value)
        if (c == QLatin1Char(';') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

// The station's name for the server: printable ASCII (the server shows nothing else), at
// most the 63 characters it keeps.
QString application_name(const QString& station_id)
{
    QString name = QStringLiteral("bridgemp");
    if (!station_id.isEmpty()) {
        name += QLatin1Char(' ');
        for (const QChar c : station_id)
            name += c.unicode() > 0x20 && c.unicode() < 0x7f && c != QLatin1Char(';') ? c : QLatin1Char('_');
    }
    return name.left(63);
}

}  // namespace

QString conninfo_quote(const QString& value)
{
    QString out = value;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

bool parse_line_address(const QString& where, const QString& station_id, LineAddress* a, QString* error)
{
    *a = LineAddress();
    std::vector<std::pair<QString, QString>> options;
    if (where.startsWith(QLatin1String("service="))) {
        const QString service = where.mid(8);
        if (service.isEmpty() || service.contains(QLatin1Char(' ')) || !passable(service)) {
            *error = QStringLiteral("The line database \"%1\" is no service name.").arg(where);
            return false;
        }
        options.emplace_back(QStringLiteral("service"), service);
        a->shown = where;
    } else {
        const QUrl url(where, QUrl::StrictMode);
        if (!url.isValid() ||
            (url.scheme() != QLatin1String("postgresql") && url.scheme() != QLatin1String("postgres")) ||
            url.path().size() < 2 || url.path(QUrl::FullyDecoded).mid(1).contains(QLatin1Char('/')) ||
            url.hasFragment()) {
            // The address may hold a password: only its parts without one are shown.
            *error =
                QStringLiteral("The line database \"%1\" is no address of the form postgresql://host:port/database "
                               "or service=NAME.")
                    .arg(url.isValid() ? url.toString(QUrl::RemovePassword | QUrl::RemoveQuery) : QString());
            return false;
        }
        if (!url.password().isEmpty()) {
            *error = kPasswordRefused;
            return false;
        }
        a->host = url.host(QUrl::FullyDecoded);
        a->port = url.port();
        a->user = url.userName(QUrl::FullyDecoded);
        a->database = url.path(QUrl::FullyDecoded).mid(1);
        a->shown = url.toString(QUrl::RemovePassword | QUrl::RemoveQuery);
        const QUrlQuery query(url);
        QStringList seen;
        for (const auto& item : query.queryItems(QUrl::FullyDecoded)) {
            const QString& key = item.first;
            if (key == QLatin1String("password")) {
                *error = kPasswordRefused;
                return false;
            }
            bool known = false;
            for (const char* k : kPassedThrough)
                known |= key == QLatin1String(k);
            if (!known) {
                *error = QStringLiteral("The line database's address has a parameter bridgemp does not take: \"%1\" "
                                        "(it takes sslmode, sslrootcert, sslcert, sslkey, application_name, "
                                        "connect_timeout and options).")
                             .arg(key);
                return false;
            }
            if (seen.contains(key)) {
                *error = QStringLiteral("The line database's address gives the parameter \"%1\" twice.").arg(key);
                return false;
            }
            seen << key;
            if (!passable(item.second)) {
                *error =
                    QStringLiteral("The line database's address parameter \"%1\" holds a ';' or a control character, "
                                   "which cannot be passed on.")
                        .arg(key);
                return false;
            }
            options.emplace_back(key, item.second);
        }
    }

    bool has_timeout = false;
    bool has_name = false;
    for (auto& o : options) {
        if (o.first == QLatin1String("sslmode")) {
            bool valid = false;
            for (const char* m : kSslModes)
                valid |= o.second == QLatin1String(m);
            if (!valid) {
                *error = QStringLiteral("The line database's address has sslmode \"%1\"; it takes disable, allow, "
                                        "prefer, require, verify-ca or verify-full.")
                             .arg(o.second);
                return false;
            }
            a->sslmode = o.second;
        } else if (o.first == QLatin1String("connect_timeout")) {
            bool number = false;
            const int seconds = o.second.toInt(&number);
            if (!number || seconds < 0) {
                *error = QStringLiteral("The line database's address has connect_timeout \"%1\"; it takes seconds.")
                             .arg(o.second);
                return false;
            }
            // 0 is libpq's "wait for ever": the client's bound holds all the same.
            if (seconds == 0 || seconds > kLineConnectTimeoutSeconds)
                o.second = QString::number(kLineConnectTimeoutSeconds);
            has_timeout = true;
        } else if (o.first == QLatin1String("application_name")) {
            has_name = true;
        } else if (o.second.isEmpty()) {
            *error = QStringLiteral("The line database's address gives the parameter \"%1\" no value.").arg(o.first);
            return false;
        }
    }
    if (!has_timeout)
        options.emplace_back(QStringLiteral("connect_timeout"), QString::number(kLineConnectTimeoutSeconds));
    if (!has_name)
        options.emplace_back(QStringLiteral("application_name"), application_name(station_id));
    QStringList parts;
    for (const auto& o : options)
        parts << o.first + QLatin1Char('=') + conninfo_quote(o.second);
    a->connect_options = parts.join(QLatin1Char(';'));
    return true;
}
