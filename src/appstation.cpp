#include "appstation.h"

#include <QFileInfo>

#include "platform/platform.h"
#include "sim/bridge.h"
#include "simstation.h"

#if defined(BRIDGEMP_HAVE_NATIVE_PLATFORM)
#include "platform/native.h"
#endif

AppStation::AppStation() = default;

AppStation::~AppStation()
{
    platform::set_backend(nullptr);
}

QString AppStation::usage()
{
    return QStringLiteral("options: --simulate N (1 to 256 simulated bridges) | --simulate-scenario FILE");
}

void use_board_timing(station::SimStation& station)
{
    const sim::TimingModel board = sim::board_timing();
    for (const station::StationBridge& b : station.bridges()) {
        b.bridge->set_timing(board);
        b.bridge->set_transcript_enabled(false);
    }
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
    if (quick || from_file) {
        QString problem;
        if (quick) {
            bool ok = false;
            const int count = count_text.toInt(&ok);
            if (!ok || count < 1 || count > 256) {
                *error = QStringLiteral("--simulate takes a number of bridges from 1 to 256, not \"%1\"").arg(count_text);
                return false;
            }
            station_ = station::SimStation::quick(count, &problem);
        } else {
            station_ = station::SimStation::from_file(QFileInfo(scenario).absoluteFilePath(), &problem);
        }
        if (!station_) {
            *error = problem;
            return false;
        }
        use_board_timing(*station_);
        station_->install();
        return true;
    }
#if defined(BRIDGEMP_HAVE_NATIVE_PLATFORM)
    native_ = platform::make_native_backend();
    platform::set_backend(native_.get());
    return true;
#else
    *error = QStringLiteral("this build has no backend for the devices of this system; ") + usage();
    return false;
#endif
}
