// The logger's Qt channel: once installed, every logger line is also sent as one Qt debug
// message, which the program's message handler appends to "log.txt".
#pragma once

void install_qt_log_channel();
