// bridgemp-tool ui-lock: sets, checks or removes the UI-lock password of a station's ini
// file with the code the window uses, so that many stations can be provisioned without
// clicking. A password given as "-" is read from standard input. A file without settings gets the window's default settings first, so that the
// window keeps the password when it starts.
#include <QCoreApplication>
#include <QFileInfo>
#include <QString>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "qtoolsettings.h"
#include "uilockcipher.h"
#include "uilockstore.h"

namespace {

const char kName[] = "ui-lock";

// A password argument; "-" reads it from the first line of standard input instead, so that
// it stays out of the process list and the shell history.
bool password_argument(std::string* text)
{
    if (*text != "-")
        return true;
    std::string line;
    if (!std::getline(std::cin, line))
        return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    *text = line;
    return true;
}

int run(const std::vector<std::string>& input)
{
    std::vector<std::string> args = input;
    std::string ini;
    std::string set_password;
    std::string check_password;
    bool missing = false;
    if (!tool::take_option(args, "--ini", &ini, &missing) || ini.empty())
        return tool::usage_error(kName);
    const bool set = tool::take_option(args, "--set", &set_password, &missing);
    if (missing)
        return tool::usage_error(kName);
    const bool check = tool::take_option(args, "--check", &check_password, &missing);
    if (missing)
        return tool::usage_error(kName);
    bool remove = false;
    bool serial_exempt = false;
    for (const std::string& a : args) {
        if (a == "--remove")
            remove = true;
        else if (a == "--serial-exempt")
            serial_exempt = true;
        else
            return tool::usage_error(kName);
    }
    if (int(set) + int(check) + int(remove) != 1 || (serial_exempt && !set))
        return tool::usage_error(kName);
    if (!password_argument(set ? &set_password : &check_password))
        return tool::fail(kName, "no password on standard input");

    const QString ini_file = QString::fromLocal8Bit(ini.c_str());
    if (QFileInfo(ini_file).isDir())
        return tool::fail(kName, "\"" + ini + "\" is a folder");
    UiLockStore store(ini_file);

    if (check) {
        store.load();
        if (!store.passwordSet()) {
            std::fprintf(stderr, "bridgemp-tool %s: no password is set in \"%s\"\n", kName, ini.c_str());
            return 1;
        }
        const bool match = store.matches(QString::fromLocal8Bit(check_password.c_str()));
        std::printf("%s\n", match ? "Password matches." : "Wrong password!");
        return match ? 0 : 1;
    }

    const QString password = QString::fromLocal8Bit(set_password.c_str());
    if (set && !UiLockCipher::acceptablePassword(password))
        return tool::fail(kName, "a password is one or more printable ASCII characters");

    // The window's settings store applies its reset rule to a file without settings, which
    // would clear a password written into it; so the file gets its settings first.
    QToolSettings settings(ini_file);
    if (settings.readFailed())
        return tool::fail(kName, "\"" + ini + "\" can't be read");

    if (remove) {
        store.load();
        if (!store.passwordSet()) {
            std::printf("No password is set.\n");
            return 0;
        }
        if (!store.remove())
            return tool::fail(kName, "the password could not be removed from \"" + ini + "\"");
        std::printf("Password removed.\n");
        return 0;
    }

    if (!store.setPassword(password, serial_exempt ? UiLockStore::kChecked : 0))
        return tool::fail(kName, "Password not set. (\"" + ini + "\" could not be written)");
    std::printf("Password set.%s\n", serial_exempt ? " The serial number field stays usable while locked." : "");
    return 0;
}

int run_with_app(const std::vector<std::string>& args)
{
    // Qt's settings and text codecs want an application object.
    int argc = 1;
    char name[] = "bridgemp-tool";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    return run(args);
}

}  // namespace

static const Command ui_lock_command{
    kName, "--ini FILE (--set PASSWORD [--serial-exempt] | --check PASSWORD | --remove)",
    "set, check (exit 0 on a match, 1 otherwise) or remove the UI-lock password of an ini file;\n"
    "      a PASSWORD of \"-\" is read from standard input",
    &run_with_app};
