#include "simstation.h"

#include <QFileInfo>

#include "platform/platform.h"
#include "sim/bridge.h"

#if defined(BRIDGEMP_HAVE_NATIVE_PLATFORM)
#include "platform/native.h"
#endif

namespace station {

OpenBackend::OpenBackend() = default;

OpenBackend::~OpenBackend()
{
    // The station uninstalls its own bus; the system's backend is uninstalled here.
    if (native_)
        platform::set_backend(nullptr);
    station_.reset();
}

void use_board_timing(SimStation& station)
{
    const sim::TimingModel board = sim::board_timing();
    for (const StationBridge& b : station.bridges()) {
        b.bridge->set_timing(board);
        b.bridge->set_transcript_enabled(false);
    }
}

std::unique_ptr<OpenBackend> open_backend(const BackendOptions& options, QString* error)
{
    std::unique_ptr<OpenBackend> opened(new OpenBackend);
    if (options.quick_count != 0 || !options.scenario.isEmpty()) {
        QString problem;
        if (!options.scenario.isEmpty()) {
            opened->station_ =
                SimStation::from_file(QFileInfo(options.scenario).absoluteFilePath(), &problem, options.station);
        } else if (options.quick_count < 1 || options.quick_count > 256) {
            problem = QStringLiteral("a quick station has 1 to 256 bridges, not %1").arg(options.quick_count);
        } else {
            opened->station_ = SimStation::quick(options.quick_count, &problem, options.station);
        }
        if (!opened->station_) {
            *error = problem;
            return nullptr;
        }
        if (options.board_timing)
            use_board_timing(*opened->station_);
        opened->station_->install();
        return opened;
    }
#if defined(BRIDGEMP_HAVE_NATIVE_PLATFORM)
    opened->native_ = platform::make_native_backend();
    platform::set_backend(opened->native_.get());
    return opened;
#else
    *error = QStringLiteral("this build has no backend for the devices of this system");
    return nullptr;
#endif
}

}  // namespace station
