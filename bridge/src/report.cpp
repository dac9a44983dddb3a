#include "bridge/report.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<ReportSink> g_sink{nullptr};

std::mutex& report_lock()
{
    static std::mutex m;
    return m;
}

}  // namespace

ReportSink report_set_sink(ReportSink sink) { return g_sink.exchange(sink, std::memory_order_acq_rel); }

void report_text(const std::string& text)
{
    std::lock_guard<std::mutex> lock(report_lock());
    if (ReportSink sink = g_sink.load(std::memory_order_acquire)) {
        sink(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
