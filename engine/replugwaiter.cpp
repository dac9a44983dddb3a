#include "replugwaiter.h"

#include <string>
#include <utility>

#include "bridge/logger.h"
#include "platform/platform.h"

namespace {

int32_t drive_type(const std::string& path)
{
    int32_t type = platform::kDeviceTypeNone;
    platform::backend().parse_drive_path(path, &type);
    return type;
}

std::string drive_path(const Dlist::DEVICE_INF& record)
{
    return record.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string());
}

}  // namespace

bool ReplugWaiter::same_unit(const Dlist::DEVICE_INF& arrived, const Dlist::DEVICE_INF& waited)
{
    if (!waited.isSameDevice(arrived))
        return false;
    const std::string now = drive_path(waited);
    const std::string back = drive_path(arrived);
    if (back.empty())
        return false;
    return drive_type(now) != platform::kDeviceTypeDisk || drive_type(back) == platform::kDeviceTypeDisk;
}

bool ReplugWaiter::same_volume(const Dlist::DEVICE_INF& arrived, const Dlist::DEVICE_INF& waited)
{
    return waited.isSameDevice(arrived) &&
           arrived.userDataOr<uint32_t>(Dlist::ROLE_INTERFACE_KIND, 0) == platform::kInterfaceVolume &&
           !drive_path(arrived).empty();
}

ReplugWaiter::Ticket::Ticket(Ticket&& other) noexcept
    : waiter_(std::exchange(other.waiter_, nullptr)), id_(std::exchange(other.id_, 0))
{}

ReplugWaiter::Ticket& ReplugWaiter::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        reset();
        waiter_ = std::exchange(other.waiter_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void ReplugWaiter::Ticket::reset()
{
    if (waiter_)
        waiter_->disarm(id_);
    waiter_ = nullptr;
    id_ = 0;
}

ReplugWaiter::Ticket ReplugWaiter::arm(const Dlist::DEVICE_INF& record, Matcher matcher)
{
    auto wait = std::make_unique<Wait>();
    // The roles only: the record's handle stays the worker's.
    wait->record.copyUserData(record);
    wait->matcher = std::move(matcher);
    std::lock_guard<std::mutex> lock(lock_);
    const quint64 id = next_id_++;
    waits_.emplace(id, std::move(wait));
    return Ticket(this, id);
}

void ReplugWaiter::disarm(quint64 id)
{
    std::unique_ptr<Wait> gone;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = waits_.find(id);
    if (it == waits_.end())
        return;
    gone = std::move(it->second);
    waits_.erase(it);
}

std::optional<Dlist::DEVICE_INF> ReplugWaiter::wait(const Ticket& ticket,
                                                    std::chrono::steady_clock::time_point deadline)
{
    if (ticket.waiter_ != this)
        return std::nullopt;
    std::unique_lock<std::mutex> lock(lock_);
    const auto it = waits_.find(ticket.id_);
    if (it == waits_.end())
        return std::nullopt;
    Wait& wait = *it->second;  // only the ticket's owner removes it, and it is here
    wait.woken.wait_until(lock, deadline, [&] { return wait.arrived || closed_; });
    if (!wait.arrived || closed_)
        return std::nullopt;
    wait.arrived = false;
    std::optional<Dlist::DEVICE_INF> arrived(std::move(wait.arrival));
    wait.arrival = Dlist::DEVICE_INF();
    return arrived;
}

// Log sources, the "Class::method" of a log line, are named once next to the function
// that logs under them: the log's readers know a line by its source, so renaming a
// function leaves its lines as they are.
constexpr char kArrivalSource[] = "ReplugWaiter::arrival";

void ReplugWaiter::arrival(const Dlist::DEVICE_INF& arrived)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (waits_.empty())
        return;
    bool matched = false;
    // Every wait it matches (one, unless two wait for the same unit).
    for (auto& entry : waits_) {
        Wait& wait = *entry.second;
        if (!wait.matcher || !wait.matcher(arrived, wait.record))
            continue;
        matched = true;
        // One not yet handed over stands; a later one of the same restart adds nothing.
        if (wait.arrived)
            continue;
        wait.arrived = true;
        wait.arrival = arrived;
        // Later matches compare with the path the unit has now.
        wait.record.copyUserData(arrived, {Dlist::ROLE_DRIVE_PATH});
        wait.woken.notify_one();
    }
    if (!matched)
        LOG_AT(LOG_WARNING, kArrivalSource,
               "%s (unique id 0x%08X, track id 0x%08X) matches no restart waited for; the arrival is dropped.",
               drive_path(arrived).c_str(), arrived.userDataOr<uint32_t>(Dlist::ROLE_IC_UUID, 0xFFFFFFFFu),
               arrived.userDataOr<uint32_t>(Dlist::ROLE_TRACK_ID, 0u));
}

void ReplugWaiter::close()
{
    std::lock_guard<std::mutex> lock(lock_);
    closed_ = true;
    for (auto& entry : waits_)
        entry.second->woken.notify_all();
}

int ReplugWaiter::armed() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<int>(waits_.size());
}
