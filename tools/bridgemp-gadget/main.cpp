// bridgemp-gadget: serves the bridges of a station scenario as USB mass-storage devices
// on this machine's USB device controllers (dummy_hcd in the guest of scripts/usb-vm.sh),
// so that the kernel's usb-storage, sd and sg drivers meet them as they meet a board.
//
// Each bridge is a configfs gadget with one FunctionFS function (Bulk-Only Transport),
// bound to a UDC of its own, in the order /sys/class/udc lists them. Its descriptors
// come from the bridge's state: VID, PID, manufacturer, product and serial string from
// its parameter page, SuperSpeed where its link runs at 5 Gbps or more, else high speed.
// A restart of the bridge is a real disconnect: the gadget leaves its UDC, and once the
// bridge is back it binds again with the descriptors of its new state.
//
//   bridgemp-gadget --scenario FILE [--ready FILE] [--control FIFO]
//   bridgemp-gadget --scenario FILE --count
//
// --ready names a file written once every bridge is bound. --control names a FIFO that
// takes lines (a bridge by its scenario name):
//   unplug NAME            the bridge leaves the bus (as pulled out)
//   unplug NAME after N    it leaves once N more bytes of its flash are programmed: in
//                          the middle of a firmware write, at the same point every run
//   plug NAME              it is back on the bus
//   dump NAME FILE         its whole flash part into FILE
//   conf NAME FILE         its conf page into FILE
// A file is made beside its name and renamed into place, so a reader that sees FILE
// sees all of it. SIGTERM or
// SIGINT unbinds every gadget and removes what the program made. --count only checks the
// scenario and prints how many bridges (USB device controllers) it needs.
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/flashinf.h"
#include "bridge/pg.h"
#include "protocol/bytes.h"
#include "protocol/protocol.h"
#include "sim/usb_storage.h"
#include "simstation.h"

namespace {

const char* const kConfigfs = "/sys/kernel/config/usb_gadget";
const char* const kFfsRoot = "/run/bridgemp-gadget";
// Identity of a bridge whose parameter page gives none: the test VID/PID of pid.codes.
constexpr uint16_t kDefaultVid = 0x1209;
constexpr uint16_t kDefaultPid = 0x0001;
constexpr size_t kChunk = 64 * 1024;  // largest single transfer on an endpoint file

std::atomic<bool> g_stop{false};

// A message with the monotonic clock's seconds, which the kernel log's times follow.
void say(const std::string& line)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "[%5ld.%06ld] bridgemp-gadget: %s\n", static_cast<long>(now.tv_sec),
                 static_cast<long>(now.tv_nsec / 1000), line.c_str());
}

bool write_text(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        say("cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        say("cannot write \"" + text + "\" to " + path + ": " + std::strerror(err));
        return false;
    }
    return true;
}

std::string hex4(uint16_t v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
}

// The USB device controllers, in their natural order (dummy_udc.0, dummy_udc.1, ...).
std::vector<std::string> udcs()
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir("/sys/class/udc")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

// Descriptors of the one interface: class 8 (mass storage), subclass 6 (SCSI transparent),
// protocol 0x50 (Bulk-Only), a bulk-in and a bulk-out endpoint at full, high and super
// speed.
std::vector<uint8_t> ffs_descriptors()
{
    std::vector<uint8_t> d(12 + 12);
    auto interface = [&] {
        const uint8_t b[9] = {9, USB_DT_INTERFACE, 0, 0, 2, 0x08, 0x06, 0x50, 1};
        d.insert(d.end(), b, b + 9);
    };
    auto endpoint = [&](uint8_t address, uint16_t max_packet) {
        const uint8_t b[7] = {
            7, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK, uint8_t(max_packet), uint8_t(max_packet >> 8), 0};
        d.insert(d.end(), b, b + 7);
    };
    auto companion = [&] {
        const uint8_t b[6] = {6, USB_DT_SS_ENDPOINT_COMP, 0, 0, 0, 0};
        d.insert(d.end(), b, b + 6);
    };
    interface();
    endpoint(1 | USB_DIR_IN, 64);
    endpoint(2 | USB_DIR_OUT, 64);
    interface();
    endpoint(1 | USB_DIR_IN, 512);
    endpoint(2 | USB_DIR_OUT, 512);
    interface();
    endpoint(1 | USB_DIR_IN, 1024);
    companion();
    endpoint(2 | USB_DIR_OUT, 1024);
    companion();
    store_le32(d.data(), FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    store_le32(d.data() + 4, static_cast<uint32_t>(d.size()));
    store_le32(d.data() + 8, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC);
    store_le32(d.data() + 12, 3);
    store_le32(d.data() + 16, 3);
    store_le32(d.data() + 20, 5);
    return d;
}

std::vector<uint8_t> ffs_strings()
{
    const char name[] = "Mass Storage";
    std::vector<uint8_t> s(16 + 2);
    store_le32(s.data(), FUNCTIONFS_STRINGS_MAGIC);
    store_le32(s.data() + 8, 1);   // strings
    store_le32(s.data() + 12, 1);  // languages
    store_le16(s.data() + 16, 0x0409);
    s.insert(s.end(), name, name + sizeof name);
    store_le32(s.data() + 4, static_cast<uint32_t>(s.size()));
    return s;
}

// What the bridge shows as a USB device now.
struct Identity {
    uint16_t vid = kDefaultVid, pid = kDefaultPid, bcd_device = 0x0100;
    std::string manufacturer = "bridgemp", product = "USB bridge", serial;
    bool super_speed = true;
};

// A USB string of the parameter page: 16-bit characters, ASCII kept.
std::string usb_string(const PGParam& p)
{
    std::string s;
    for (size_t i = 0; i + 1 < p.raw.size(); i += 2)
        if (p.raw[i] >= 0x20 && p.raw[i] < 0x7F && p.raw[i + 1] == 0)
            s += static_cast<char>(p.raw[i]);
    return s;
}

Identity identity_of(sim::Bridge& bridge, size_t index)
{
    Identity id;
    const std::vector<uint8_t> conf = bridge.conf_page();
    if (conf.size() >= CONF_PAGE_SIZE) {
        FLASH_INF info;
        if (info.Decode_Buf_FlashInf(conf.data() + PG_OFFSET, PG_PAGE_SIZE, conf.data(), FWSIG_PREFIX_SIZE) == 0) {
            for (const PGParam& p : info.params) {
                if (p.raw.empty())
                    continue;
                switch (p.tag) {
                case PG_TAG_VID:
                    id.vid = static_cast<uint16_t>(load_le(p.raw.data(), std::min<size_t>(p.raw.size(), 2)));
                    break;
                case PG_TAG_PID:
                    id.pid = static_cast<uint16_t>(load_le(p.raw.data(), std::min<size_t>(p.raw.size(), 2)));
                    break;
                case PG_TAG_BCDDEVICE:
                    id.bcd_device = static_cast<uint16_t>(load_le(p.raw.data(), std::min<size_t>(p.raw.size(), 2)));
                    break;
                case PG_TAG_MANUFACTURE:
                    if (!usb_string(p).empty())
                        id.manufacturer = usb_string(p);
                    break;
                case PG_TAG_PRODUCT:
                    if (!usb_string(p).empty())
                        id.product = usb_string(p);
                    break;
                case PG_TAG_SERIAL:
                    id.serial = usb_string(p);
                    break;
                default:
                    break;
                }
            }
        }
    }
    if (id.serial.empty()) {
        char b[32];
        std::snprintf(b, sizeof b, "SIM%08X%02zu", bridge.config().uuid.value_or(0), index);
        id.serial = b;
    }
    id.super_speed = bridge.config().link_speed >= 5 && bridge.boot_mode() != sim::BootMode::Rom;
    return id;
}

class Gadget;

// The bulk endpoints as the data pipe of a transaction.
class EndpointPipe : public sim::DataPipe {
public:
    // reset: set by the control endpoint's thread when the host sends a Bulk-Only Mass
    // Storage Reset; the transaction under way is then given up.
    EndpointPipe(int in, int out, const std::atomic<bool>& reset) : in_(in), out_(out), reset_(reset) {}
    bool receive(uint8_t* data, uint32_t length) override
    {
        while (length) {
            if (reset_) {
                errno = ECONNRESET;
                return false;
            }
            const ssize_t n = ::read(out_, data, std::min<size_t>(length, kChunk));
            if (n <= 0)
                return false;
            data += n;
            length -= static_cast<uint32_t>(n);
        }
        return true;
    }
    bool send(const uint8_t* data, uint32_t length) override
    {
        while (length) {
            if (reset_) {
                errno = ECONNRESET;
                return false;
            }
            const ssize_t n = ::write(in_, data, std::min<size_t>(length, kChunk));
            if (n <= 0)
                return false;
            data += n;
            length -= static_cast<uint32_t>(n);
        }
        return true;
    }
    bool stall_in() override
    {
        // A read on an IN endpoint file halts the endpoint (the call then fails with
        // EBADMSG); the controller refuses while a transfer is still queued (EAGAIN).
        for (int tries = 0; tries < 200 && !reset_; ++tries) {
            uint8_t b;
            if (::read(in_, &b, 1) < 0 && errno == EBADMSG)
                return true;
            if (errno != EAGAIN && errno != EINTR)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void stall_out()
    {
        const uint8_t b = 0;
        (void)!::write(out_, &b, 1);
    }

private:
    int in_, out_;
    const std::atomic<bool>& reset_;
};

class Gadget {
public:
    Gadget(size_t index, QString name, std::shared_ptr<sim::UsbStorageFunction> fn, std::string udc)
        : index_(index), name_(std::move(name)), fn_(std::move(fn)), udc_(std::move(udc)),
          gadget_name_("bridgemp" + std::to_string(index)), dir_(std::string(kConfigfs) + "/" + gadget_name_),
          mount_(std::string(kFfsRoot) + "/" + gadget_name_)
    {}
    ~Gadget() { stop(); }

    const QString& name() const { return name_; }

    // The whole flash part (or the conf page) of the bridge into path, through a
    // temporary file beside it.
    bool dump(const std::string& path, bool conf_page)
    {
        sim::Bridge& bridge = fn_->bridge();
        const std::vector<uint8_t> bytes = conf_page ? bridge.conf_page() : bridge.flash(0, bridge.config().flash_size);
        const std::string part = path + ".part";
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            say("cannot write " + part + ": " + std::strerror(errno));
            return false;
        }
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        const bool closed = ::close(fd) == 0;
        if (!written || !closed || ::rename(part.c_str(), path.c_str()) != 0) {
            say("cannot write " + path);
            ::unlink(part.c_str());
            return false;
        }
        return true;
    }

    bool start()
    {
        const std::string fn_dir = dir_ + "/functions/ffs." + gadget_name_;
        made_dir_ = ::mkdir(dir_.c_str(), 0755) == 0;
        if (!made_dir_ || ::mkdir((dir_ + "/strings/0x409").c_str(), 0755) != 0 ||
            ::mkdir((dir_ + "/configs/c.1").c_str(), 0755) != 0 ||
            ::mkdir((dir_ + "/configs/c.1/strings/0x409").c_str(), 0755) != 0 || ::mkdir(fn_dir.c_str(), 0755) != 0) {
            say("cannot make the gadget " + dir_ + ": " + std::strerror(errno));
            return false;
        }
        if (!write_text(dir_ + "/bcdUSB", "0x0320") ||
            !write_text(dir_ + "/configs/c.1/strings/0x409/configuration", "Bulk-Only") ||
            !write_text(dir_ + "/configs/c.1/MaxPower", "500") || !apply_identity())
            return false;
        if (::symlink(fn_dir.c_str(), (dir_ + "/configs/c.1/ffs." + gadget_name_).c_str()) != 0) {
            say("cannot add the function to the configuration: " + std::string(std::strerror(errno)));
            return false;
        }
        linked_ = true;
        ::mkdir(kFfsRoot, 0755);
        ::mkdir(mount_.c_str(), 0755);
        if (::mount(gadget_name_.c_str(), mount_.c_str(), "functionfs", 0, nullptr) != 0) {
            say("cannot mount FunctionFS at " + mount_ + ": " + std::strerror(errno));
            return false;
        }
        mounted_ = true;
        ep0_ = ::open((mount_ + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
        const std::vector<uint8_t> descs = ffs_descriptors(), strings = ffs_strings();
        if (ep0_ < 0 || ::write(ep0_, descs.data(), descs.size()) != static_cast<ssize_t>(descs.size()) ||
            ::write(ep0_, strings.data(), strings.size()) != static_cast<ssize_t>(strings.size())) {
            say("FunctionFS refused the descriptors: " + std::string(std::strerror(errno)));
            return false;
        }
        // Non-blocking: I/O on an endpoint that is not enabled fails at once (EAGAIN)
        // instead of waiting for the next enable and being queued there. A transfer
        // still waits for the host once it is queued. Without this, a transaction that
        // the host gave up with a port reset while this side was carrying it out (no
        // transfer queued at that moment) would send its data or status, or read its
        // data, on the connection after the reset, where the host sends a new command
        // block: each side then waits for the other until the host's command times out.
        in_ = ::open((mount_ + "/ep1").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        out_ = ::open((mount_ + "/ep2").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (in_ < 0 || out_ < 0) {
            say("cannot open the endpoints: " + std::string(std::strerror(errno)));
            return false;
        }
        pipe_ = std::make_unique<EndpointPipe>(in_, out_, class_reset_);
        restarts_seen_ = fn_->bridge().restart_count();
        ep0_thread_ = std::thread([this] { ep0_loop(); });
        start_bulk();
        if (!bind())
            return false;
        supervisor_ = std::thread([this] { supervise(); });
        return true;
    }

    // Pulls the bridge out of the bus, or plugs it in again.
    void set_plugged(bool plugged)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unplugged_ = !plugged;
        wake_ = true;
        cv_.notify_all();
    }

    // Unplugs the bridge once another `bytes` of its flash have been programmed.
    void unplug_after(uint32_t bytes)
    {
        unplug_at_ = fn_->bridge().flash_bytes_programmed() + bytes;
        unplug_armed_ = true;
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            stopping_ = true;
            cv_.notify_all();
        }
        if (supervisor_.joinable())
            supervisor_.join();
        unbind();
        for (std::thread* t : {&ep0_thread_, &bulk_thread_}) {
            if (!t->joinable())
                continue;
            // Breaks a blocking read or write on an endpoint file.
            for (int i = 0; i < 50 && t->joinable(); ++i) {
                pthread_kill(t->native_handle(), SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (t == &ep0_thread_ ? ep0_done_.load() : bulk_done_.load())
                    break;
            }
            t->join();
        }
        for (int* fd : {&in_, &out_, &ep0_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        if (mounted_ && ::umount(mount_.c_str()) == 0)
            mounted_ = false;
        ::rmdir(mount_.c_str());
        if (linked_)
            ::unlink((dir_ + "/configs/c.1/ffs." + gadget_name_).c_str());
        if (made_dir_) {
            ::rmdir((dir_ + "/configs/c.1/strings/0x409").c_str());
            ::rmdir((dir_ + "/configs/c.1").c_str());
            ::rmdir((dir_ + "/functions/ffs." + gadget_name_).c_str());
            ::rmdir((dir_ + "/strings/0x409").c_str());
            ::rmdir(dir_.c_str());
        }
    }

private:
    bool apply_identity()
    {
        const Identity id = identity_of(fn_->bridge(), index_);
        return write_text(dir_ + "/idVendor", hex4(id.vid)) && write_text(dir_ + "/idProduct", hex4(id.pid)) &&
               write_text(dir_ + "/bcdDevice", hex4(id.bcd_device)) &&
               write_text(dir_ + "/strings/0x409/manufacturer", id.manufacturer) &&
               write_text(dir_ + "/strings/0x409/product", id.product) &&
               write_text(dir_ + "/strings/0x409/serialnumber", id.serial) &&
               write_text(dir_ + "/max_speed", id.super_speed ? "super-speed" : "high-speed");
    }

    bool bind()
    {
        if (bound_)
            return true;
        bound_ = write_text(dir_ + "/UDC", udc_);
        return bound_;
    }

    void unbind()
    {
        if (bound_ && write_text(dir_ + "/UDC", "\n"))
            bound_ = false;
    }

    // Control requests: Get Max LUN and the Bulk-Only Mass Storage Reset; every other
    // request of the class or the function is stalled.
    void ep0_loop()
    {
        usb_functionfs_event events[4];
        while (!stopping()) {
            const ssize_t n = ::read(ep0_, events, sizeof events);
            if (n <= 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                break;
            }
            for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
                if (events[i].type != FUNCTIONFS_SETUP)
                    continue;
                const usb_ctrlrequest& r = events[i].u.setup;
                const bool class_interface =
                    (r.bRequestType & (USB_TYPE_MASK | USB_RECIP_MASK)) == (USB_TYPE_CLASS | USB_RECIP_INTERFACE);
                if (class_interface && r.bRequest == sim::bot::kRequestGetMaxLun && (r.bRequestType & USB_DIR_IN) &&
                    le16toh(r.wLength) >= 1) {
                    const uint8_t max_lun = fn_->max_lun();
                    (void)!::write(ep0_, &max_lun, 1);
                } else if (class_interface && r.bRequest == sim::bot::kRequestReset && !(r.bRequestType & USB_DIR_IN) &&
                           le16toh(r.wLength) == 0) {
                    // The transaction under way ends without a status: its blocking
                    // transfer is broken off, so that the host's next command block is
                    // not taken as that transaction's data.
                    class_reset_ = true;
                    interrupt_bulk();
                    fn_->reset();
                    (void)!::read(ep0_, nullptr, 0);  // the status stage
                } else if (r.bRequestType & USB_DIR_IN) {
                    uint8_t b;
                    (void)!::read(ep0_, &b, 1);  // the wrong direction stalls
                } else {
                    const uint8_t b = 0;
                    (void)!::write(ep0_, &b, 1);
                }
            }
        }
        ep0_done_ = true;
    }

    // One transaction after another. A command block wrapper that is not valid stalls
    // both pipes; the host recovers with a reset. After a command that restarted the
    // bridge, the supervisor takes the gadget off the bus.
    void bulk_loop()
    {
        std::vector<uint8_t> buffer(1024);
        while (!stopping() && !bulk_paused_) {
            const ssize_t n = ::read(out_, buffer.data(), buffer.size());
            if (n < 0) {
                // Disabled or unbound (EAGAIN, ESHUTDOWN): look again shortly, until the
                // host has configured the function again.
                if (errno != EINTR && !stopping())
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            // A reset before this command block leaves nothing to give up: the host sends
            // its next command only once the reset's status stage is through.
            class_reset_ = false;
            sim::bot::Cbw cbw;
            if (sim::bot::parse_cbw(buffer.data(), static_cast<size_t>(n), fn_->max_lun(), &cbw) !=
                sim::bot::CbwCheck::kOk) {
                say(name_.toStdString() + ": " + std::to_string(n) +
                    " bytes that are no valid command block wrapper; both pipes stall");
                pipe_->stall_in();
                pipe_->stall_out();
                continue;
            }
            std::array<uint8_t, sim::bot::kCswLength> csw{};
            if (!fn_->transact(cbw, *pipe_, &csw)) {
                say(name_.toStdString() + ": the data phase of command " + hex4(cbw.cb[0]) + " broke off (" +
                    std::strerror(errno) + ")");
                continue;
            }
            if (!pipe_->send(csw.data(), static_cast<uint32_t>(csw.size()))) {
                say(name_.toStdString() + ": the status of command " + hex4(cbw.cb[0]) + " was not taken (" +
                    std::strerror(errno) + ")");
                continue;
            }
            sim::Bridge& bridge = fn_->bridge();
            if (unplug_armed_ && bridge.flash_bytes_programmed() >= unplug_at_) {
                unplug_armed_ = false;
                set_plugged(false);
            }
            if (!bridge.present() || bridge.restart_count() != restarts_seen_) {
                std::lock_guard<std::mutex> lock(mutex_);
                wake_ = true;
                cv_.notify_all();
            }
        }
        bulk_done_ = true;
    }

    // Keeps the gadget on the bus while the bridge is there: off after a restart or an
    // unplug, on again with the bridge's new descriptors once it is back (or plugged).
    void supervise()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return wake_ || stopping_; });
            wake_ = false;
            if (stopping_)
                break;
            sim::Bridge& bridge = fn_->bridge();
            const bool restarted = bridge.restart_count() != restarts_seen_;
            const bool want = !unplugged_ && bridge.present() && !restarted;
            if (bound_ && !want) {
                lock.unlock();
                stop_bulk();
                unbind();
                say(name_.toStdString() + (unplugged_ ? ": unplugged" : ": restarting, off the bus"));
                lock.lock();
                // A disconnect the host sees: the port stays empty until the host has
                // taken the device away. A port that is filled again before the hub
                // driver looked at it reads as the same device still there (it is reset
                // and kept, or found "changed"), which no board's restart shows.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
                while (!stopping_ && host_sees_device() && std::chrono::steady_clock::now() < until)
                    cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; });
            }
            if (restarted && bridge.present()) {
                restarts_seen_ = bridge.restart_count();
                continue;  // look again with the restart counted
            }
            if (!bound_ && !unplugged_ && bridge.present() && !stopping_) {
                lock.unlock();
                if (!bulk_thread_.joinable())
                    start_bulk();
                const bool ok = apply_identity() && bind();
                if (ok)
                    say(name_.toStdString() + ": on the bus");
                lock.lock();
            }
        }
    }

    // The bulk thread of one connection. It is stopped (its blocking endpoint I/O broken
    // by SIGUSR1, which dequeues the transfer) before the gadget leaves the bus and a new
    // one starts before it binds again, so no transfer of one connection is left queued
    // to be answered in the next (a stale status or data block taken as the first bytes
    // of the host's next command puts the two sides out of step until the host resets).
    void start_bulk()
    {
        bulk_paused_ = false;
        bulk_done_ = false;
        std::lock_guard<std::mutex> lock(bulk_thread_mutex_);
        bulk_thread_ = std::thread([this] { bulk_loop(); });
    }

    // Breaks the bulk thread's blocking endpoint I/O, if it runs (SIGUSR1 dequeues the
    // transfer).
    void interrupt_bulk()
    {
        std::lock_guard<std::mutex> lock(bulk_thread_mutex_);
        if (bulk_thread_.joinable() && !bulk_done_)
            pthread_kill(bulk_thread_.native_handle(), SIGUSR1);
    }

    void stop_bulk()
    {
        if (!bulk_thread_.joinable())
            return;
        bulk_paused_ = true;
        for (int i = 0; i < 250 && !bulk_done_; ++i) {
            pthread_kill(bulk_thread_.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard<std::mutex> lock(bulk_thread_mutex_);
        bulk_thread_.join();
    }

    // Whether the host side of this UDC still has a device on its root hub's port
    // (dummy_hcd.N is the host of dummy_udc.N). False where that cannot be told.
    bool host_sees_device() const
    {
        const std::string prefix = "dummy_udc.";
        if (udc_.compare(0, prefix.size(), prefix) != 0)
            return false;
        const std::string host = "/sys/devices/platform/dummy_hcd." + udc_.substr(prefix.size());
        bool seen = false;
        if (DIR* d = ::opendir(host.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string bus = e->d_name;
                if (bus.compare(0, 3, "usb") != 0 || bus.size() < 4)
                    continue;
                struct stat st;
                seen |= ::stat((host + "/" + bus + "/" + bus.substr(3) + "-1").c_str(), &st) == 0;
            }
            ::closedir(d);
        }
        return seen;
    }

    bool stopping()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_ || g_stop;
    }

    size_t index_;
    QString name_;
    std::shared_ptr<sim::UsbStorageFunction> fn_;
    std::string udc_, gadget_name_, dir_, mount_;
    int ep0_ = -1, in_ = -1, out_ = -1;
    std::unique_ptr<EndpointPipe> pipe_;
    bool made_dir_ = false, linked_ = false, mounted_ = false;
    std::atomic<bool> bound_{false};
    std::atomic<bool> ep0_done_{false};
    std::atomic<bool> bulk_done_{false};
    std::atomic<bool> bulk_paused_{false};
    std::atomic<bool> class_reset_{false};
    std::mutex bulk_thread_mutex_;  // guards bulk_thread_ against interrupt_bulk()
    uint32_t restarts_seen_ = 0;
    std::atomic<bool> unplug_armed_{false};
    std::atomic<uint32_t> unplug_at_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool wake_ = false, stopping_ = false, unplugged_ = false;
    std::thread ep0_thread_, bulk_thread_, supervisor_;
};

// The units of each bridge entry: an extra CD-ROM unit, and the disk's size.
struct Units {
    bool disk = true, cdrom = false;
    uint64_t disk_size = 64ull << 20;
};

std::vector<Units> scenario_units(const QByteArray& json)
{
    std::vector<Units> out;
    const QJsonArray bridges = QJsonDocument::fromJson(json).object().value("bridges").toArray();
    for (int i = 0; i < bridges.size(); ++i) {
        Units u;
        const QJsonObject units = bridges[i].toObject().value("units").toObject();
        u.disk = units.value("disk").toBool(true);
        u.cdrom = units.value("cdrom").toBool(false);
        uint64_t size = 0;
        QString error;
        if (units.contains("disk_size") &&
            station::field::size(units.value("disk_size"), "disk_size", 1ull << 32, &size, &error))
            u.disk_size = size;
        out.push_back(u);
    }
    return out;
}

void on_usr1(int) {}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString scenario, ready, control;
    bool count_only = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == "--count") {
            count_only = true;
        } else if ((a == "--scenario" || a == "--ready" || a == "--control") && i + 1 < args.size()) {
            (a == "--scenario" ? scenario : a == "--ready" ? ready : control) = args[++i];
        } else {
            std::fprintf(stderr, "usage: bridgemp-gadget --scenario FILE [--ready FILE] [--control FIFO] | --count\n");
            return 2;
        }
    }
    if (scenario.isEmpty()) {
        std::fprintf(stderr, "usage: bridgemp-gadget --scenario FILE [--ready FILE] [--control FIFO] | --count\n");
        return 2;
    }

    // SIGUSR1 breaks blocking endpoint I/O (no SA_RESTART); SIGTERM and SIGINT are taken
    // by sigwait below.
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    QFile file(scenario);
    if (!file.open(QIODevice::ReadOnly)) {
        say("cannot read " + scenario.toStdString());
        return 2;
    }
    const QByteArray json = file.readAll();
    QString error;
    station::StationOptions options;
    options.use_loop_devices = false;
    std::unique_ptr<station::SimStation> st =
        station::SimStation::from_json(json, scenario, QFileInfo(scenario).absolutePath(), &error, options);
    if (!st) {
        say(error.toStdString());
        return 2;
    }
    if (count_only) {
        std::printf("%zu\n", st->bridges().size());
        return 0;
    }
    const std::vector<Units> units = scenario_units(json);
    const std::vector<std::string> controllers = udcs();
    if (controllers.size() < st->bridges().size()) {
        say("the scenario has " + std::to_string(st->bridges().size()) + " bridges but this machine " +
            std::to_string(controllers.size()) + " USB device controllers");
        return 2;
    }

    std::vector<std::unique_ptr<Gadget>> gadgets;
    bool ok = true;
    for (size_t i = 0; i < st->bridges().size() && ok; ++i) {
        const station::StationBridge& b = st->bridges()[i];
        const Units u = i < units.size() ? units[i] : Units();
        const bool cdrom_bridge = (b.bridge->config().peripheral_type & INQUIRY_TYPE_MASK) == PERIPHERAL_CDROM;
        std::shared_ptr<sim::BlockStore> disk;
        if (u.disk && !cdrom_bridge)
            disk = std::make_shared<sim::MemoryBlockStore>(u.disk_size);
        auto fn = std::make_shared<sim::UsbStorageFunction>(b.bridge, disk, u.cdrom && !cdrom_bridge);
        gadgets.push_back(std::make_unique<Gadget>(i, b.name, fn, controllers[i]));
        ok = gadgets.back()->start();
    }
    std::thread control_thread;
    if (ok && !control.isEmpty()) {
        const std::string path = QFile::encodeName(control).toStdString();
        ::mkfifo(path.c_str(), 0600);
        control_thread = std::thread([&gadgets, path] {
            while (!g_stop) {
                FILE* f = std::fopen(path.c_str(), "r");
                if (!f)
                    return;
                char line[256];
                while (std::fgets(line, sizeof line, f)) {
                    const QString text = QString::fromUtf8(line).trimmed();
                    const QString verb = text.section(' ', 0, 0);
                    const QString name = text.section(' ', 1, 1), rest = text.section(' ', 2);
                    bool known = false;
                    for (auto& g : gadgets) {
                        if (g->name() != name)
                            continue;
                        known = true;
                        bool counted = false;
                        const uint32_t after = rest.startsWith("after ") ? rest.section(' ', 1).toUInt(&counted, 0) : 0;
                        if ((verb == "plug" || verb == "unplug") && rest.isEmpty())
                            g->set_plugged(verb == "plug");
                        else if (verb == "unplug" && counted && after > 0)
                            g->unplug_after(after);
                        else if ((verb == "dump" || verb == "conf") && !rest.isEmpty())
                            g->dump(QFile::encodeName(rest).toStdString(), verb == "conf");
                        else
                            say("not a control line: " + text.toStdString());
                    }
                    if (!known && !text.isEmpty())
                        say("no bridge named \"" + name.toStdString() + "\" (" + text.toStdString() + ")");
                }
                std::fclose(f);
            }
        });
    }

    // Ready once the control FIFO is there too.
    if (ok && !ready.isEmpty()) {
        QFile r(ready);
        ok = r.open(QIODevice::WriteOnly) && r.write("ready\n") == 6;
    }

    if (ok) {
        say("serving " + std::to_string(gadgets.size()) + " bridges");
        int sig = 0;
        sigwait(&stop_signals, &sig);
    }
    g_stop = true;
    for (auto& g : gadgets)
        g->stop();
    if (control_thread.joinable()) {
        // Opening the FIFO for writing releases a reader waiting in fopen.
        const int fd = ::open(QFile::encodeName(control).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        control_thread.join();
        ::unlink(QFile::encodeName(control).constData());
    }
    return ok ? 0 : 1;
}
