// Helpers of the programs that run inside the guest of scripts/usb-vm.sh: running the
// station's programs, the control FIFO of bridgemp-gadget, files the gadget writes, and
// the guest's kernel log with the messages a run may leave.
#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace usbvm {

// The single quotes of a shell word.
inline std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a command through the shell; its standard output, and *status its exit status.
// on_line, when given, sees each line as it comes (the run goes on meanwhile).
inline std::string run(const std::string& command, int* status,
                       const std::function<void(const std::string&)>& on_line = nullptr)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buffer[8192];
    while (std::fgets(buffer, sizeof buffer, p)) {
        out += buffer;
        if (on_line)
            on_line(buffer);
    }
    const int rc = ::pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// The JSON objects of a run's output, one a line.
inline std::vector<QJsonObject> json_lines(const std::string& out)
{
    std::vector<QJsonObject> objects;
    for (const QString& line : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts)) {
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
        if (doc.isObject())
            objects.push_back(doc.object());
    }
    return objects;
}

// bridgemp-tool list --json, by chip unique id.
inline std::map<QString, QJsonObject> list(const std::string& tool, const std::string& options = "")
{
    int status = 0;
    const std::string out = run(tool + " list --json " + options + " 2>/dev/null", &status);
    std::map<QString, QJsonObject> by_uuid;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out));
    for (const QJsonValue& v : doc.array())
        by_uuid[v.toObject().value("ic_uuid").toString()] = v.toObject();
    return by_uuid;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool wait_for(const std::function<bool()>& done, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// One line to bridgemp-gadget's control FIFO.
inline bool control(const std::string& line)
{
    const char* fifo = std::getenv("BRIDGEMP_USBVM_CONTROL");
    if (!fifo)
        return false;
    const int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = line + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The flash part (conf: the conf page) of the bridge named in the scenario, as the gadget
// holds it now; empty when it did not answer.
inline std::string bridge_memory(const std::string& name, bool conf = false)
{
    const std::string path = "/run/usbvm/" + name + (conf ? ".conf" : ".flash");
    ::unlink(path.c_str());
    if (!control(std::string(conf ? "conf " : "dump ") + name + " " + path))
        return std::string();
    if (!wait_for([&] { return ::access(path.c_str(), R_OK) == 0; }, 10))
        return std::string();
    return read_file(path);
}

// One record of the kernel log.
struct KernelMessage {
    int level = 0;         // 0 emergency ... 7 debug
    double seconds = 0.0;  // since boot
    std::string text;
};

// Every record the kernel log holds now (/dev/kmsg, read without waiting).
inline std::vector<KernelMessage> kernel_log()
{
    std::vector<KernelMessage> out;
    const int fd = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return out;
    char record[8192];
    for (;;) {
        const ssize_t n = ::read(fd, record, sizeof record - 1);
        if (n < 0 && errno == EPIPE)
            continue;  // records overwritten while reading: go on with the next
        if (n <= 0)
            break;
        record[n] = 0;
        const std::string r(record, static_cast<size_t>(n));
        const size_t semi = r.find(';');
        if (semi == std::string::npos)
            continue;
        KernelMessage m;
        unsigned long long prio = 0, seq = 0, usec = 0;
        if (std::sscanf(r.c_str(), "%llu,%llu,%llu", &prio, &seq, &usec) != 3)
            continue;
        m.level = static_cast<int>(prio & 7);
        m.seconds = static_cast<double>(usec) / 1e6;
        const size_t end = r.find('\n', semi);
        m.text = r.substr(semi + 1, end == std::string::npos ? std::string::npos : end - semi - 1);
        out.push_back(m);
    }
    ::close(fd);
    return out;
}

// The messages at error level or worse that no rule of the allow-list explains. The
// rules, each bound to a disconnect (a restart's or a bridge the test pulled out):
//  - "usb usbN-port1: cannot disable (err = -32)": dummy_hcd's root hub refuses the port
//    disable that the hub driver sends as a device leaves; allowed within a second of a
//    "USB disconnect" on bus N.
//  - I/O errors on a disk node ("I/O error, dev sdX", "device offline error, dev sdX",
//    "Buffer I/O error on dev sdX", "Dev sdX: unable to read RDB block", "sdX: unable to
//    read partition table"): reads that udev's probes and the partition scan had in
//    flight when the disk's device left the bus, and "rejecting I/O to dead device": a
//    command (a worker's next one, a probe) the SCSI layer refuses for a disk whose
//    device has just left; allowed from a second before a "USB disconnect" (a read that
//    fails as the device leaves the bus is logged at once, the disconnect only once the
//    hub driver has looked at the port) to two seconds after it.
inline std::vector<KernelMessage> unexplained_errors(const std::vector<KernelMessage>& log)
{
    static const std::regex disconnect(R"(^usb (\d+)-[\d.]+: USB disconnect)");
    static const std::regex port_disable(R"(^usb usb(\d+)-port\d+: cannot disable \(err = -32\))");
    static const std::regex disk_io(
        R"(^(I/O error, dev sd[a-z]+|device offline error, dev sd[a-z]+|Buffer I/O error on dev sd[a-z]+|Dev sd[a-z]+: unable to read RDB block| ?sd[a-z]+: unable to read partition table|(scsi|sd|sr) \d+:\d+:\d+:\d+: rejecting I/O to dead device))");
    std::vector<std::pair<int, double>> disconnects;  // bus, time
    for (const KernelMessage& m : log) {
        std::smatch match;
        if (std::regex_search(m.text, match, disconnect))
            disconnects.emplace_back(std::stoi(match[1]), m.seconds);
    }
    std::vector<KernelMessage> out;
    for (const KernelMessage& m : log) {
        if (m.level > 3)
            continue;
        std::smatch match;
        bool allowed = false;
        if (std::regex_search(m.text, match, port_disable)) {
            const int bus = std::stoi(match[1]);
            for (const auto& d : disconnects)
                allowed |= d.first == bus && d.second >= m.seconds - 1.0 && d.second <= m.seconds + 1.0;
        } else if (std::regex_search(m.text, disk_io)) {
            for (const auto& d : disconnects)
                allowed |= d.second <= m.seconds + 1.0 && m.seconds - d.second <= 2.0;
        }
        if (!allowed)
            out.push_back(m);
    }
    return out;
}

inline std::string describe(const std::vector<KernelMessage>& messages)
{
    std::string out;
    for (const KernelMessage& m : messages) {
        char head[48];
        std::snprintf(head, sizeof head, "<%d>[%10.6f] ", m.level, m.seconds);
        out += head + m.text + "\n";
    }
    return out;
}

}  // namespace usbvm
