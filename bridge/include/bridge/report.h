// What the bridge and Opal libraries tell the person at the console, apart from their log
// lines: the cfg parser's failures, the transport's sense bytes, the Opal drive's status
// lines and the parameter-page dump. Each report is one text of whole lines (every line
// ends in a line feed) and goes to one sink; without a sink, to standard output, flushed.
// The caller decides where reports go: bridgemp-tool sends them to standard error, so
// that its answers on standard output stay clean.
#pragma once

#include <string>

// Receives every report, from any thread (one report at a time: reports never interleave).
using ReportSink = void (*)(const std::string& text);
// Installs the sink (null: standard output again). Returns the sink installed before.
ReportSink report_set_sink(ReportSink sink);
// Hands one report to the sink.
void report_text(const std::string& text);
