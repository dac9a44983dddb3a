// The devices the window works on: the real ones of this machine by default, or a
// simulated station chosen on the command line:
//   --sim N               the quick station of N simulated bridges
//   --sim-scenario FILE   the station a JSON scenario describes
// the spellings bridgemp-tool takes; --simulate and --simulate-scenario, the window's
// older spellings, mean the same.
// A simulated station runs with its bridges' timing model on, slowed to board speed, so
// that a production run on it shows its progress the way a real station does.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace station {
class OpenBackend;
class SimStation;
}  // namespace station

class AppStation {
public:
    AppStation();
    ~AppStation();
    AppStation(const AppStation&) = delete;
    AppStation& operator=(const AppStation&) = delete;

    // Reads the station options among the program's arguments and makes the chosen
    // station the platform backend. False with *error for a malformed option, a scenario
    // that cannot be used, or a system without a backend of its own.
    bool open(const QStringList& arguments, QString* error);

    // The simulated station, or null on the real backend.
    station::SimStation* simulated() const;

    // What the options are, for the message of a malformed one.
    static QString usage();

private:
    std::unique_ptr<station::OpenBackend> opened_;
};
