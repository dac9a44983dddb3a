// Checks a Qt for Windows build: shows a window with a label and a button, lists the SQL
// drivers and uses QSQLITE, encrypts one block with OpenSSL's AES-256-CBC, then quits.
//   qt-windows-check [-platform NAME] [--stay MS]
// Prints one line per check and exits non-zero when one fails.
#include <QApplication>
#include <QByteArray>
#include <QLabel>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <openssl/evp.h>

#include <cstdio>

namespace {

int failures = 0;

void report(bool ok, const QString& what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", qPrintable(what));
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

// One block of the CBC-AES256 example of NIST SP 800-38A (F.2.5).
bool aes256CbcKnownAnswer()
{
    const QByteArray key = QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray plain = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172a");
    const QByteArray expected = QByteArray::fromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    unsigned char out[32];
    int len = 0, total = 0;
    bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(iv.constData())) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(plain.constData()), plain.size()) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx, out + total, &len) == 1;
    total += len;
    EVP_CIPHER_CTX_free(ctx);
    return ok && QByteArray(reinterpret_cast<const char*>(out), total) == expected;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int stayMs = 200;
    const QStringList args = app.arguments();
    const int stay = args.indexOf("--stay");
    if (stay >= 0 && stay + 1 < args.size())
        stayMs = args.at(stay + 1).toInt();

    std::printf("info platform %s, Qt %s\n", qPrintable(QGuiApplication::platformName()), qVersion());

    QWidget window;
    window.setWindowTitle("bridgemp: Qt for Windows check");
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel("Qt for Windows works: QLabel, QPushButton, QSQLITE, AES-256-CBC.");
    auto* button = new QPushButton("Close");
    layout->addWidget(label);
    layout->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, &app, &QApplication::quit);
    window.resize(460, 140);
    window.show();
    report(QTest::qWaitForWindowExposed(&window, 5000), "window exposed");

    const QStringList drivers = QSqlDatabase::drivers();
    report(drivers.contains("QSQLITE"), "SQL drivers: " + drivers.join(' '));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(":memory:");
        bool ok = db.open();
        QString version;
        if (ok) {
            QSqlQuery q(db);
            ok = q.exec("CREATE TABLE t (a INTEGER)") && q.exec("INSERT INTO t VALUES (41), (1)") &&
                 q.exec("SELECT sum(a), sqlite_version() FROM t") && q.next() && q.value(0).toInt() == 42;
            if (ok)
                version = q.value(1).toString();
            else
                version = q.lastError().text();
        } else {
            version = db.lastError().text();
        }
        report(ok, "QSQLITE in memory: SQLite " + version);
    }
    QSqlDatabase::removeDatabase("check");

    report(aes256CbcKnownAnswer(), "OpenSSL AES-256-CBC known answer");

    QTimer::singleShot(stayMs, &app, &QApplication::quit);
    const int rc = app.exec();
    report(rc == 0, "event loop ended");
    std::printf("%s\n", failures == 0 ? "qt-windows-check: all passed" : "qt-windows-check: FAILED");
    return failures == 0 ? 0 : 1;
}
