// A PostgreSQL server of a test's own: Debian's binaries, a cluster made with initdb in a
// scratch folder, started with pg_ctl on a free port of 127.0.0.1 (and a socket in that
// folder), trusting local connections of its one user. Run as root, the server runs as
// the "postgres" user (PostgreSQL refuses root). Stopped and removed at the end.
//
// On Windows (the tests under Wine) no server can be started: the script that runs them
// (scripts/cross-windows.sh) starts one on the build machine and names it in
// BRIDGEMP_TEST_LINE_SERVER (postgresql://user@127.0.0.1:port/database). The program then
// makes a database of its own there, dropped at the end; that server is not the
// program's to stop or restart (own() is false).
#pragma once

#if defined(_WIN32)
#include <winsock2.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

// Used by the line database's tests and its benchmark: nothing here needs GoogleTest.
namespace pgtest {

// A scratch folder, removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix)
    {
        std::mt19937_64 rng{static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            std::random_device{}()};
        path_ = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rng()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

#if !defined(_WIN32)
inline std::string postgres_bin()
{
    std::error_code ec;
    std::string best;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = e.path().string() + "/bin";
        if (std::filesystem::exists(bin + "/pg_ctl") && bin > best)
            best = bin;
    }
    return best;
}

#endif

#if defined(_WIN32)
// A port of 127.0.0.1 nobody listens on now, chosen by the system.
inline int free_port()
{
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 0;
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int len = sizeof a;
    int port = 0;
    if (fd != INVALID_SOCKET && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd != INVALID_SOCKET)
        ::closesocket(fd);
    ::WSACleanup();
    return port;
}

// The server of BRIDGEMP_TEST_LINE_SERVER, with a database of this program's own.
class PgServer {
public:
    explicit PgServer(int max_connections = 200) { (void)max_connections; }
    ~PgServer() { drop(); }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool start(std::string* error)
    {
        const char* where = std::getenv("BRIDGEMP_TEST_LINE_SERVER");
        if (!where || !*where) {
            *error = "no PostgreSQL server can be started on Windows: BRIDGEMP_TEST_LINE_SERVER names none "
                     "(scripts/cross-windows.sh starts one)";
            return false;
        }
        const QUrl url(QString::fromUtf8(where));
        if (!url.isValid() || url.scheme() != QLatin1String("postgresql") || url.host().isEmpty() || url.port() <= 0) {
            *error =
                std::string("BRIDGEMP_TEST_LINE_SERVER is no postgresql://user@host:port/database address: ") + where;
            return false;
        }
        host_ = url.host().toStdString();
        port_ = url.port();
        user_ = url.userName().toStdString();
        const QString admin = url.path().mid(1).isEmpty() ? QStringLiteral("postgres") : url.path().mid(1);
        std::mt19937_64 rng{static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            std::random_device{}()};
        database_ = "line_" + std::to_string(rng() % 1000000000000ULL);
        if (!admin_exec(admin, "CREATE DATABASE " + database_, error))
            return false;
        admin_ = admin.toStdString();
        return true;
    }
    bool restart(std::string* error)
    {
        *error = "the server of BRIDGEMP_TEST_LINE_SERVER is not this program's to start";
        return false;
    }
    void stop() {}
    bool start_after_kill(std::string* error) { return restart(error); }
    bool own() const { return false; }

    std::string url() const
    {
        return "postgresql://" + user_ + "@" + host_ + ":" + std::to_string(port_) + "/" + database_;
    }
    int port() const { return port_; }
    // The program's database, the one url() names.
    std::string database() const { return database_; }
    int postmaster_pid() const { return 0; }

private:
    // One statement on the server's database named admin, outside any transaction.
    bool admin_exec(const QString& admin, const std::string& sql, std::string* error) const
    {
        const QString name = QStringLiteral("pgtest-admin-%1").arg(QString::fromStdString(database_));
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(QString::fromStdString(host_));
            db.setPort(port_);
            db.setUserName(QString::fromStdString(user_));
            db.setDatabaseName(admin);
            if (!db.open()) {
                *error =
                    "the server of BRIDGEMP_TEST_LINE_SERVER does not answer: " + db.lastError().text().toStdString();
            } else {
                QSqlQuery q(db);
                ok = q.exec(QString::fromStdString(sql));
                if (!ok)
                    *error = sql + ": " + q.lastError().text().toStdString();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return ok;
    }
    void drop()
    {
        if (admin_.empty())
            return;
        std::string ignored;
        admin_exec(QString::fromStdString(admin_), "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)", &ignored);
        admin_.clear();
    }

    std::string host_;
    std::string user_;
    std::string database_;  // line_<digits>: made here, safe to name in SQL as it is
    std::string admin_;     // the server's database the program's own was made from
    int port_ = 0;
};
#else
inline int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

class PgServer {
public:
    // max_connections: the server's limit; 0 keeps PostgreSQL's default (100).
    explicit PgServer(int max_connections = 200) : dir_("bridgemp-pg"), max_connections_(max_connections) {}
    ~PgServer() { stop(); }

    // Makes the cluster and starts it. False with *error.
    bool start(std::string* error)
    {
        bin_ = postgres_bin();
        if (bin_.empty()) {
            *error = "PostgreSQL's binaries are not installed (scripts/setup.sh installs them)";
            return false;
        }
        port_ = free_port();
        const std::string data = dir_.file("data");
        if (::geteuid() == 0) {
            // The server refuses root: the folder goes to the postgres user.
            const passwd* pw = ::getpwnam("postgres");
            if (!pw) {
                *error = "there is no postgres user to run the server as";
                return false;
            }
            as_ = "runuser -u postgres -- ";
            std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
            if (::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                *error = "cannot hand the scratch folder to postgres";
                return false;
            }
        }
        if (!run(bin_ + "/initdb -D " + q(data) + " -U bridgemp -A trust -E UTF8 --locale=C --no-sync", error))
            return false;
        if (!restart(error))
            return false;
        return run(bin_ + "/createdb -h 127.0.0.1 -p " + std::to_string(port_) + " -U bridgemp line", error);
    }

    // Starts the (stopped) server again on its port.
    bool restart(std::string* error)
    {
        const std::string opts =
            "-p " + std::to_string(port_) + " -k " + dir_.path().string() +
            " -c listen_addresses=127.0.0.1 -c fsync=" + (fsync_ ? "on" : "off") +
            (max_connections_ > 0 ? " -c max_connections=" + std::to_string(max_connections_) : std::string());
        running_ = run(bin_ + "/pg_ctl -D " + q(dir_.file("data")) + " -l " + q(dir_.file("server.log")) +
                           " -w -t 60 -o " + q(opts) + " start",
                       error);
        return running_;
    }

    // Whether the server syncs its commits to the disk, from its next start (a test of
    // durability runs with it on).
    void set_fsync(bool on) { fsync_ = on; }

    void stop()
    {
        if (!running_)
            return;
        std::string ignored;
        run(bin_ + "/pg_ctl -D " + q(dir_.file("data")) + " -m fast -w -t 60 stop", &ignored);
        running_ = false;
    }

    std::string url() const { return "postgresql://bridgemp@127.0.0.1:" + std::to_string(port_) + "/line"; }
    int port() const { return port_; }
    std::string database() const { return "line"; }
    // The server is this program's: it stops, restarts and can be killed.
    bool own() const { return true; }
    // The postmaster's process id while it runs (0 when unknown).
    int postmaster_pid() const
    {
        FILE* f = std::fopen(dir_.file("data/postmaster.pid").c_str(), "r");
        int pid = 0;
        if (f) {
            if (std::fscanf(f, "%d", &pid) != 1)
                pid = 0;
            std::fclose(f);
        }
        return pid;
    }
    // After the server was killed: it is started again (tried for up to a minute, while
    // its old processes go).
    bool start_after_kill(std::string* error)
    {
        for (int i = 0; i < 60; ++i) {
            if (restart(error))
                return true;
            ::sleep(1);
        }
        return false;
    }

private:
    static std::string q(const std::string& s) { return quote(s); }

    bool run(const std::string& command, std::string* error)
    {
        const std::string line = as_ + command + " > " + q(dir_.file("command.log")) + " 2>&1";
        if (std::system(line.c_str()) != 0) {
            *error = "failed: " + command;
            return false;
        }
        return true;
    }

    ScratchDir dir_;
    std::string bin_;
    std::string as_;
    int port_ = 0;
    int max_connections_ = 200;
    bool fsync_ = false;  // off: quicker, and a process kill loses nothing the OS holds
    bool running_ = false;
};
#endif

}  // namespace pgtest
