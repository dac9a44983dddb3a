#include "disklist.h"

#include <QStandardItem>

#include <chrono>
#include <condition_variable>
#include <system_error>

#include "bridge/icmodel.h"
#include "bridge/logger.h"
#include "platform/platform.h"

namespace Dlist {

namespace {

// One lock per device across all records, keyed by the platform's name of the device a
// drive path leads to: two records of the same device (the record a worker holds and the
// record of its re-arrival or of its other unit, a listed record and the one a new search
// probes) never drive it at once. A thread may take a device again that it already holds.
class DeviceLocks {
public:
    bool acquire(const std::string& key, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::thread::id me = std::this_thread::get_id();
        Entry& e = entries_[key];
        if (e.depth > 0 && e.owner == me) {
            ++e.depth;
            return true;
        }
        ++e.waiting;
        if (e.depth > 0) {
            // Another thread holds the device. The entry stays while it has a waiter.
            lock.unlock();
            WaitNotice::tell();
            lock.lock();
        }
        const bool got = free_.wait_until(lock, deadline, [&] { return entries_[key].depth == 0; });
        Entry& now = entries_[key];
        --now.waiting;
        if (!got) {
            forget_if_idle(key);
            return false;
        }
        now.owner = me;
        now.depth = 1;
        return true;
    }

    void release(const std::string& key)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = entries_.find(key);
            if (it == entries_.end() || it->second.depth == 0)
                return;
            if (--it->second.depth > 0)
                return;
            forget_if_idle(key);
        }
        free_.notify_all();
    }

private:
    struct Entry {
        std::thread::id owner;
        int depth = 0;
        int waiting = 0;
    };
    void forget_if_idle(const std::string& key)
    {
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.depth == 0 && it->second.waiting == 0)
            entries_.erase(it);
    }

    std::mutex mutex_;
    std::condition_variable free_;
    std::map<std::string, Entry> entries_;
};

DeviceLocks& device_locks()
{
    static DeviceLocks locks;
    return locks;
}

// The innermost wait notice of each thread.
thread_local WaitNotice* current_notice = nullptr;

}  // namespace

WaitNotice::WaitNotice(std::function<void()> notice) : notice_(std::move(notice)), outer_(current_notice)
{
    current_notice = this;
}

WaitNotice::~WaitNotice() { current_notice = outer_; }

void WaitNotice::tell()
{
    if (current_notice && current_notice->notice_)
        current_notice->notice_();
}

DEVICE_INF::DEVICE_INF() = default;

DEVICE_INF::DEVICE_INF(const DEVICE_INF& other) : dHandle(other)
{
    std::lock_guard<std::mutex> lock(other.roles_mutex_);
    user_data_ = other.user_data_;
}

DEVICE_INF& DEVICE_INF::operator=(const DEVICE_INF& other)
{
    if (this == &other)
        return *this;
    dHandle::operator=(other);
    std::map<int32_t, std::any> copy;
    {
        std::lock_guard<std::mutex> lock(other.roles_mutex_);
        copy = other.user_data_;
    }
    std::lock_guard<std::mutex> lock(roles_mutex_);
    user_data_.swap(copy);
    return *this;
}

DEVICE_INF::~DEVICE_INF() = default;

BRIDGEMP_LOG_SOURCE(kUserDataSource, "Dlist::DEVICE_INF::userData");
template <typename T>
bool DEVICE_INF::userData(int32_t role, T* value) const
{
    std::lock_guard<std::mutex> lock(roles_mutex_);
    auto it = user_data_.find(role);
    if (it == user_data_.end())
        return false;
    try {
        T v = std::any_cast<T>(it->second);
        if (value)
            *value = v;
        return true;
    } catch (const std::bad_any_cast& e) {
        LOG_AT(LOG_CRITICAL, kUserDataSource, "Role is %d. %s", static_cast<int>(role), e.what());
    } catch (...) {
        LOG_AT(LOG_CRITICAL, kUserDataSource, "Any cast error. Role is %d.", static_cast<int>(role));
    }
    return false;
}

template bool DEVICE_INF::userData<std::string>(int32_t, std::string*) const;
template bool DEVICE_INF::userData<QModelIndex>(int32_t, QModelIndex*) const;
template bool DEVICE_INF::userData<QStandardItem*>(int32_t, QStandardItem**) const;
template bool DEVICE_INF::userData<IC>(int32_t, IC*) const;
template bool DEVICE_INF::userData<uint32_t>(int32_t, uint32_t*) const;
template bool DEVICE_INF::userData<int32_t>(int32_t, int32_t*) const;

bool DEVICE_INF::hasUserData(int32_t role) const
{
    std::lock_guard<std::mutex> lock(roles_mutex_);
    return user_data_.count(role) != 0;
}

void DEVICE_INF::setUserData(int32_t role, const std::any& value)
{
    std::lock_guard<std::mutex> lock(roles_mutex_);
    user_data_[role] = value;
}

void DEVICE_INF::removeUserData(int32_t role)
{
    std::lock_guard<std::mutex> lock(roles_mutex_);
    user_data_.erase(role);
}

void DEVICE_INF::copyUserData(const DEVICE_INF& source, const std::vector<int32_t>& roles)
{
    if (this == &source)
        return;
    std::map<int32_t, std::any> taken;
    {
        std::lock_guard<std::mutex> lock(source.roles_mutex_);
        if (roles.empty()) {
            taken = source.user_data_;
        } else {
            for (int32_t role : roles) {
                auto it = source.user_data_.find(role);
                taken[role] = it == source.user_data_.end() ? std::any() : it->second;
            }
        }
    }
    std::lock_guard<std::mutex> lock(roles_mutex_);
    for (auto& kv : taken)
        user_data_[kv.first] = std::move(kv.second);
}

std::vector<int32_t> DEVICE_INF::roles() const
{
    std::lock_guard<std::mutex> lock(roles_mutex_);
    std::vector<int32_t> out;
    for (const auto& kv : user_data_)
        out.push_back(kv.first);
    return out;
}

bool DEVICE_INF::isSameDevice(const DEVICE_INF& other) const
{
    // A record without a chip unique identifier has none that could match: reading its
    // absence as 0 would make two such records "the same device".
    const uint32_t uuid = userDataOr<uint32_t>(ROLE_IC_UUID, 0xFFFFFFFFu);
    const uint32_t other_uuid = other.userDataOr<uint32_t>(ROLE_IC_UUID, 0xFFFFFFFFu);
    if (uuid != 0xFFFFFFFFu && other_uuid != 0xFFFFFFFFu) {
        // Two chips that both name their unique id are one exactly when the ids agree: the
        // track id is drawn from the clock and two boards probed at once can share it, and
        // taking one board for the other would hand a worker another board's path.
        return uuid == other_uuid;
    }
    const uint32_t track = userDataOr<uint32_t>(ROLE_TRACK_ID, 0u);
    const uint32_t other_track = other.userDataOr<uint32_t>(ROLE_TRACK_ID, 0u);
    return track == other_track && track != 0;
}

bool DEVICE_INF::held_by_current_thread() const { return fd_owner_.load() == std::this_thread::get_id(); }

BRIDGEMP_LOG_SOURCE(kOpenFdSource, "Dlist::DEVICE_INF::open_fd");
void DEVICE_INF::open_fd()
{
    // Only the holder may look at the handle here: another thread's handle is none of its
    // business, and it waits for the lock below.
    const bool holder = held_by_current_thread();
    if (holder && !is_invalid()) {
        LOG_AT(LOG_DEBUG, kOpenFdSource, "fd already opend.");
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(OPEN_FD_WAIT_MS);
    // The holder whose handle went away (a restart closes it) opens again under the lock
    // it already has; taking it a second time would wait for itself.
    if (!holder && !lock_fd(deadline)) {
        LOG_AT(LOG_DEBUG, kOpenFdSource, "Acquire mutex fail.");
        return;
    }
    if (holder)
        release_device();
    const std::string path = userDataOr<std::string>(ROLE_DRIVE_PATH, std::string());
    // Every unit of one device shares its lock.
    const std::string key = platform::backend().device_key(path);
    if (!device_locks().acquire(key, deadline)) {
        LOG_AT(LOG_DEBUG, kOpenFdSource, "Acquire mutex fail.");
        fd_owner_.store(std::thread::id());
        unlock_fd();
        return;
    }
    held_device_ = key;
    holds_device_ = true;
    if (open(path) != 0) {
        release_device();
        fd_owner_.store(std::thread::id());
        unlock_fd();
        return;
    }
    fd_owner_.store(std::this_thread::get_id());
}

bool DEVICE_INF::lock_fd(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(fd_mutex_);
    if (fd_locked_) {
        lock.unlock();
        WaitNotice::tell();
        lock.lock();
    }
    if (!fd_free_.wait_until(lock, deadline, [this] { return !fd_locked_; }))
        return false;
    fd_locked_ = true;
    return true;
}

void DEVICE_INF::unlock_fd()
{
    {
        std::lock_guard<std::mutex> lock(fd_mutex_);
        fd_locked_ = false;
    }
    fd_free_.notify_one();
}

void DEVICE_INF::release_device()
{
    if (holds_device_)
        device_locks().release(held_device_);
    holds_device_ = false;
    held_device_.clear();
}

BRIDGEMP_LOG_SOURCE(kCloseFdSource, "Dlist::DEVICE_INF::close_fd");
int32_t DEVICE_INF::close_fd()
{
    if (!held_by_current_thread())
        return 0;
    int32_t result = 0;
    if (is_invalid()) {
        LOG_AT(LOG_DEBUG, kCloseFdSource, "fd is invalid prior to close.");
    } else if (close() != 0) {
        // The handle is no use to anybody any more; keeping the lock would lock every
        // later user of the device out for good.
        forget_handle();
        result = -1;
    }
    release_device();
    fd_owner_.store(std::thread::id());
    unlock_fd();
    return result;
}

DeviceHold::DeviceHold(DEVICE_INF* record) : record_(record)
{
    if (!record_)
        return;
    nested_ = record_->held_by_current_thread();
    // A nested hold opens only a handle that went away under the holder; open_fd does
    // that under the lock the thread already has.
    if (!nested_ || record_->is_invalid())
        record_->open_fd();
    ok_ = !record_->is_invalid();
}

DeviceHold::~DeviceHold() { release(); }

int32_t DeviceHold::release()
{
    int32_t result = 0;
    if (record_ && !nested_ && (ok_ || record_->held_by_current_thread()))
        result = record_->close_fd();
    ok_ = false;
    record_ = nullptr;
    return result;
}

list::~list() { clear(); }

BRIDGEMP_LOG_SOURCE(kPushBackSource, "Dlist::list::push_back");
void list::push_back(const DEVICE_INF& record)
{
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    } catch (const std::system_error& e) {
        LOG_AT(LOG_DEBUG, kPushBackSource, "%s", e.what());
    }
}

BRIDGEMP_LOG_SOURCE(kClearSource, "Dlist::list::clear");
void list::clear()
{
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    } catch (const std::system_error& e) {
        LOG_AT(LOG_DEBUG, kClearSource, "%s", e.what());
    }
}

void register_meta_types()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<Dlist::DEVICE_INF>("Dlist::DEVICE_INF");
        qRegisterMetaType<Dlist::DLIST_SEL>("Dlist::DLIST_SEL");
        qRegisterMetaType<Dlist::list*>("Dlist::list*");
        qRegisterMetaType<FLASH_INF>("FLASH_INF");
    });
}

}  // namespace Dlist
