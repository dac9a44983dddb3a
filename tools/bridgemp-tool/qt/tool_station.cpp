#include "tool_station.h"

#include <QFile>
#include <QString>

#include <cstdio>

#if defined(BRIDGEMP_HAVE_NATIVE_PLATFORM)
#include "platform/native.h"
#endif

#if defined(_WIN32)
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "commands.h"

namespace tool {

ToolStation::~ToolStation()
{
    platform::set_backend(nullptr);
}

bool ToolStation::open(std::vector<std::string>& args, std::string* error, bool* usage)
{
    *usage = false;
    std::string count_text, scenario;
    bool missing = false;
    const bool quick = take_option(args, "--sim", &count_text, &missing);
    if (missing) {
        *usage = true;
        return false;
    }
    const bool from_file = take_option(args, "--sim-scenario", &scenario, &missing);
    if (missing || (quick && from_file)) {
        *usage = true;
        return false;
    }
    QString problem;
    if (quick) {
        uint32_t count = 0;
        if (!parse_u32(count_text, &count) || count == 0 || count > 256) {
            *error = "--sim takes a number of bridges from 1 to 256, not \"" + count_text + "\"";
            return false;
        }
        station_ = station::SimStation::quick(static_cast<int>(count), &problem);
    } else if (from_file) {
        station_ = station::SimStation::from_file(QFile::decodeName(scenario.c_str()), &problem);
    }
    if (quick || from_file) {
        if (!station_) {
            *error = problem.toStdString();
            return false;
        }
        station_->install();
        return true;
    }
#if defined(BRIDGEMP_HAVE_NATIVE_PLATFORM)
    native_ = platform::make_native_backend();
    platform::set_backend(native_.get());
    return true;
#else
    *error = "this build has no backend for the devices of this system; use --sim N or --sim-scenario FILE";
    return false;
#endif
}

StdoutToStderr::StdoutToStderr()
{
    std::fflush(stdout);
    saved_ = dup(fileno(stdout));
    if (saved_ >= 0 && dup2(fileno(stderr), fileno(stdout)) < 0) {
        close(saved_);
        saved_ = -1;
    }
}

StdoutToStderr::~StdoutToStderr()
{
    std::fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, fileno(stdout));
        close(saved_);
    }
}

}  // namespace tool
