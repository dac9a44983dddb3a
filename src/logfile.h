// The program's log file "log.txt" in the working directory: a Qt message handler that
// appends every message, and the start banner that empties the file.
#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

// The version tag of this build, as the banner and the window title show it.
extern const char kVersionTag[];

// Appends the message text and a line end to "log.txt"; type and context are ignored.
// Safe to call from many threads at once: each message is written whole.
void log_file_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// "----------- <name> <tag> <yyyy MM dd hh:mm> -----------\n"
QString log_banner_text(const QString& application_name, const QDateTime& when);

// Empties "log.txt" and writes the banner followed by a line end.
void write_log_banner(const QString& application_name);

// Logs what the operator should know about how this build was made (a warning line when
// the UI-lock cipher uses the public default texts). Nothing for a station's own build.
void log_build_warnings();
