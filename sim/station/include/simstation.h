// Simulated stations: a simulated USB bus with hubs and simulated bridges, built from a
// JSON scenario or as the quick station of N bridges.
//
// The same scenario file drives `bridgemp-tool --sim-scenario`, the window's simulated
// mode and the tests; README.md describes the format and examples/ holds samples. A
// scenario that cannot be used (not JSON, an unknown chip, a field of the wrong kind, a
// port that does not exist) is refused as a whole with one message that names the
// place, for example
//   station.json: bridges[2].chip: unknown chip "QX9999" (not in the chip model table)
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sim/bridge.h"
#include "sim/clock.h"
#include "sim/simbus.h"

namespace station {

// What one bridge entry of a scenario builds, handed to the extensions of its fields.
struct BridgeSetup {
    QString where;     // "bridges[2]", for messages
    QString name;      // the entry's name ("" when none)
    QString base_dir;  // where relative file names of the scenario start
    sim::BridgeConfig config;
    platform::SimLocation location;
    platform::SimUnitOptions units;
    // Run once the bridge exists, before it is plugged (command hooks, state). A false
    // answer refuses the scenario with *error.
    std::vector<std::function<bool(sim::Bridge& bridge, QString* error)>> after_create;
};

class SimStation;

// Readers of scenario values, for extensions: the loader's own checks and wording. Each
// returns false and sets *error to "<where>: <problem>" when the value does not fit.
namespace field {
// "a number", "a text", "an object", ... for messages.
QString kind(const QJsonValue& v);
// Every key of o is one of allowed.
bool check_fields(const QJsonObject& o, const QString& where, std::initializer_list<const char*> allowed,
                  QString* error);
bool object(const QJsonValue& v, const QString& where, QJsonObject* out, QString* error);
bool text(const QJsonValue& v, const QString& where, QString* out, QString* error);
bool flag(const QJsonValue& v, const QString& where, bool* out, QString* error);
// A whole number from 0 to max: a JSON number, or a text in decimal or 0x hexadecimal.
bool number(const QJsonValue& v, const QString& where, uint64_t max, uint64_t* out, QString* error);
// A size in bytes up to max: a number, or a text such as "64M", "2 MiB", "512K", "1G".
bool size(const QJsonValue& v, const QString& where, uint64_t max, uint64_t* out, QString* error);
}  // namespace field

// A field of bridge entries that another part of the tool understands (for example
// "opal"). It reads value (found at where, e.g. "bridges[2].opal"), changes the setup and
// may keep objects alive in the station. False refuses the scenario with *error; the
// message should start with where.
using BridgeExtension = std::function<bool(const QJsonValue& value, const QString& where, BridgeSetup& setup,
                                           SimStation& station, QString* error)>;

// Adds or replaces the extension of a bridge field (null removes it). The fields the
// loader itself knows cannot be taken over.
void register_bridge_extension(const QString& field, BridgeExtension extension);

// One bridge of a station.
struct StationBridge {
    QString name;
    int id = -1;  // the bridge's id on the bus
    platform::SimLocation location;
    std::shared_ptr<sim::Bridge> bridge;
};

struct StationOptions {
    // Clock of every bridge; null: the real clock.
    std::shared_ptr<sim::Clock> clock;
    // Switch every bridge's quick timing model on (a scenario's "timing" field puts its
    // bridges on a board's timing instead).
    bool timing = false;
    // Attach disk images to loop devices where the process may.
    bool use_loop_devices = true;
    // How often the bus looks for bridges coming back from a restart.
    uint32_t watch_interval_ms = 10;
};

class SimStation {
public:
    ~SimStation();
    SimStation(const SimStation&) = delete;
    SimStation& operator=(const SimStation&) = delete;

    // A station from scenario text. origin names the text in messages (the file name);
    // relative file names in the scenario are taken from base_dir. Null and *error when
    // the scenario is refused.
    static std::unique_ptr<SimStation> from_json(const QByteArray& json, const QString& origin, const QString& base_dir,
                                                 QString* error, const StationOptions& options = StationOptions());
    static std::unique_ptr<SimStation> from_file(const QString& path, QString* error,
                                                 const StationOptions& options = StationOptions());
    // The quick station: one controller and `count` bridges of the simulator's default chip,
    // on the root hub and on external hubs as the ports fill. Each bridge has its own chip
    // unique identifier and a parameter page with its own serial number.
    static std::unique_ptr<SimStation> quick(int count, QString* error,
                                             const StationOptions& options = StationOptions());

    platform::SimUsbBus& bus() { return *bus_; }
    const std::vector<StationBridge>& bridges() const { return bridges_; }
    // A bridge by its scenario name, or null.
    const StationBridge* find(const QString& name) const;
    const std::shared_ptr<sim::Clock>& clock() const { return clock_; }
    // A folder the station owns for files it makes (disk images); removed with it.
    QString scratch_dir();
    // Keeps an object alive as long as the station (extensions use this).
    void keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

    // Makes the station's bus the platform backend (until the station is destroyed or
    // another backend is set).
    void install();

private:
    SimStation() = default;
    struct Builder;

    std::vector<std::shared_ptr<void>> kept_;  // destroyed after the bus
    std::unique_ptr<platform::SimUsbBus> bus_;
    std::shared_ptr<sim::Clock> clock_;
    std::vector<StationBridge> bridges_;
    QString scratch_;
    bool installed_ = false;
};

// The devices a front end works on, as its options chose them: the quick station of
// quick_count bridges, the station of a scenario file, or (neither) the devices of this
// system through its own backend.
struct BackendOptions {
    int quick_count = 0;  // 1 to 256 for the quick station; 0 for none
    QString scenario;     // a scenario file; "" for none
    // Bridges on the timing of a board, transcripts off: a station that runs for an
    // operator (the window's demo) rather than for a test.
    bool board_timing = false;
    StationOptions station;
};

// The backend a front end opened; it is the platform backend while this object lives.
class OpenBackend {
public:
    OpenBackend();
    ~OpenBackend();
    OpenBackend(const OpenBackend&) = delete;
    OpenBackend& operator=(const OpenBackend&) = delete;

    // The simulated station, or null on the system's own backend.
    SimStation* simulated() const { return station_.get(); }

private:
    friend std::unique_ptr<OpenBackend> open_backend(const BackendOptions& options, QString* error);
    std::unique_ptr<SimStation> station_;
    std::unique_ptr<platform::Backend> native_;
};

// Opens and installs the backend the options choose. Null and *error for a count out of
// range, a scenario that cannot be used, or a build without a backend of this system's;
// the backend installed before stays.
std::unique_ptr<OpenBackend> open_backend(const BackendOptions& options, QString* error);

// Puts every bridge of a simulated station on the timing of a board (command latency,
// transfer rate, flash page program time) and stops keeping command transcripts, which a
// station that runs all day does not need.
void use_board_timing(SimStation& station);

// Puts the parameter page that a cfg file (or cfg text) gives into the second half of a
// bridge's conf page, encoded with the string limits of the conf page's own fwsig prefix.
// False and *error when the cfg gives no page.
bool put_param_page(sim::Bridge& bridge, const QString& cfg_path, QString* error);
bool put_param_page_text(sim::Bridge& bridge, const std::string& cfg_text, QString* error);

}  // namespace station
