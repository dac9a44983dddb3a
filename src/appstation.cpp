#include "appstation.h"

#include "simstation.h"

AppStation::AppStation() = default;

AppStation::~AppStation() = default;

station::SimStation* AppStation::simulated() const { return opened_ ? opened_->simulated() : nullptr; }

QString AppStation::usage()
{
    return QStringLiteral("options: --simulate N (1 to 256 simulated bridges) | --simulate-scenario FILE");
}

bool AppStation::open(const QStringList& arguments, QString* error)
{
    QString count_text, scenario;
    bool quick = false, from_file = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--simulate") || a == QLatin1String("--simulate-scenario")) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("%1 needs a value; %2").arg(a, usage());
                return false;
            }
            (a == QLatin1String("--simulate") ? quick : from_file) = true;
            (a == QLatin1String("--simulate") ? count_text : scenario) = arguments[++i];
        } else {
            *error = QStringLiteral("unknown option \"%1\"; %2").arg(a, usage());
            return false;
        }
    }
    if (quick && from_file) {
        *error = QStringLiteral("--simulate and --simulate-scenario exclude each other");
        return false;
    }
    station::BackendOptions options;
    if (quick) {
        bool ok = false;
        options.quick_count = count_text.toInt(&ok);
        if (!ok || options.quick_count < 1 || options.quick_count > 256) {
            *error = QStringLiteral("--simulate takes a number of bridges from 1 to 256, not \"%1\"").arg(count_text);
            return false;
        }
    }
    options.scenario = scenario;
    // A simulated station runs on board timing, so that a production run on it shows
    // its progress the way a real station does.
    options.board_timing = true;
    QString problem;
    opened_ = station::open_backend(options, &problem);
    if (!opened_) {
        *error = quick || from_file ? problem : problem + QStringLiteral("; ") + usage();
        return false;
    }
    return true;
}
