#include "qtlogchannel.h"

#include <QDebug>
#include <QMessageLogger>
#include <QString>

#include "bridge/logger.h"

namespace {

void qt_debug_sink(const char* line)
{
    // An empty context (no file, line or function) and the text verbatim.
    QMessageLogger().debug().noquote().nospace() << QString::fromUtf8(line);
}

}  // namespace

void install_qt_log_channel() { log_set_sink(&qt_debug_sink); }
