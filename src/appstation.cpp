#include "appstation.h"

#include "simstation.h"

AppStation::AppStation() = default;

AppStation::~AppStation() = default;

station::SimStation* AppStation::simulated() const { return opened_ ? opened_->simulated() : nullptr; }

QString AppStation::usage()
{
    return QStringLiteral("options: --sim N (1 to 256 simulated bridges) | --sim-scenario FILE");
}

namespace {

// The station options and the older spellings the window still takes for them; a message
// names an option as it was written.
bool is_quick_option(const QString& a) { return a == QLatin1String("--sim") || a == QLatin1String("--simulate"); }

bool is_scenario_option(const QString& a)
{
    return a == QLatin1String("--sim-scenario") || a == QLatin1String("--simulate-scenario");
}

}  // namespace

bool AppStation::open(const QStringList& arguments, QString* error)
{
    QString count_text, scenario;
    QString quick_name, scenario_name;  // as written; empty when absent
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (is_quick_option(a) || is_scenario_option(a)) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("%1 needs a value; %2").arg(a, usage());
                return false;
            }
            (is_quick_option(a) ? quick_name : scenario_name) = a;
            (is_quick_option(a) ? count_text : scenario) = arguments[++i];
        } else {
            *error = QStringLiteral("unknown option \"%1\"; %2").arg(a, usage());
            return false;
        }
    }
    const bool quick = !quick_name.isEmpty();
    const bool from_file = !scenario_name.isEmpty();
    if (quick && from_file) {
        *error = QStringLiteral("%1 and %2 exclude each other").arg(quick_name, scenario_name);
        return false;
    }
    station::BackendOptions options;
    if (quick) {
        bool ok = false;
        options.quick_count = count_text.toInt(&ok);
        if (!ok || options.quick_count < 1 || options.quick_count > 256) {
            *error =
                QStringLiteral("%1 takes a number of bridges from 1 to 256, not \"%2\"").arg(quick_name, count_text);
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
