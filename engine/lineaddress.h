// The address of a line database, read into what Qt's PostgreSQL driver connects with.
//
// "postgresql://[user@]host[:port]/database[?parameter=value&...]" or "service=NAME" (a
// service of PostgreSQL's service file). The parameters libpq takes for the transport and
// the session pass through: sslmode, sslrootcert, sslcert, sslkey, application_name,
// connect_timeout and options. Every other parameter is refused by its name, never
// dropped; a password (in the user part or as ?password=) is refused without being
// echoed: credentials come from PostgreSQL's own places (the password file, the service
// file, the PG* environment). The client's own bound wins: a connect_timeout above it
// (or 0, no bound at all) is lowered to it.
//
// Every value goes to libpq quoted, so no value can add a connection keyword of its own.
#pragma once

#include <QString>

struct LineAddress {
    QString host;             // "" : libpq's default (the local socket)
    int port = -1;            // -1 : libpq's default
    QString user;             // "" : libpq's default
    QString database;         // "" : the service's
    QString connect_options;  // for QSqlDatabase::setConnectOptions
    QString shown;            // the address as it may be shown and logged
    QString sslmode;          // as given, "" when not
};

// The longest wait for a connection, in seconds.
constexpr int kLineConnectTimeoutSeconds = 5;

// Reads an address. station_id names the station to the server's administrator
// (application_name "bridgemp <station id>", unless the address gives its own). False
// with *error in the system's words.
bool parse_line_address(const QString& where, const QString& station_id, LineAddress* address, QString* error);

// A value as a libpq connection-string value: quoted, its quotes and backslashes escaped.
QString conninfo_quote(const QString& value);
