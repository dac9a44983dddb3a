// Device records and the device list.
//
// Dlist::DEVICE_INF is the record of one attached bridge. It is a dHandle (so every
// operation that takes a handle takes a record) with a bag of typed attributes keyed by
// integer roles, a lock that keeps two threads from driving the device at once, and the
// thread that holds it. Dlist::DeviceHold holds a record for one scope; code that uses
// a device takes one rather than pairing open_fd and close_fd by hand. Dlist::list holds the records of one search; Dlist::DLIST_SEL is
// a selection of pointers into such a list, in row order.
//
// Roles and their value types (the type is checked exactly on reading):
//
//   2    std::string         drive path
//   3    std::string         display name: identity string, then the row label
//   22   IC                  chip identity
//   23   uint32_t            track identifier
//   24   uint32_t            chip unique identifier (0xFFFFFFFF: none)
//   35   uint32_t            flash size in bytes (0xFFFFFFFF: could not be read)
//   101  std::string         interface path of the disk or CD-ROM interface
//   102  uint32_t            interface kind of a hot-plug event (1 disk, 2 CD-ROM, 4 volume)
//   103  int32_t             device number parsed from the drive path
//   104  std::string         instance identifier of the unit's parent node
//   105  std::string         instance identifier of the unit's node
//   501  QModelIndex         position of the device's row in the device tree
//   1000+c QStandardItem*    the item of column c of the device's row
//
// All four types the threads exchange (Dlist::DEVICE_INF, Dlist::DLIST_SEL, Dlist::list*
// and FLASH_INF) are Qt meta-types registered under those names by register_meta_types().
#pragma once

#include <QMetaType>
#include <QModelIndex>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dhandle.h"
#include "bridge/flashinf.h"

class QStandardItem;

namespace Dlist {

// The roles of a record.
enum Role : int32_t {
    ROLE_DRIVE_PATH = 2,
    ROLE_NAME = 3,
    ROLE_IC = 22,
    ROLE_TRACK_ID = 23,
    ROLE_IC_UUID = 24,
    ROLE_FLASH_SIZE = 35,
    ROLE_INTERFACE_PATH = 101,
    ROLE_INTERFACE_KIND = 102,
    ROLE_DRIVE_NUMBER = 103,
    ROLE_PARENT_INSTANCE = 104,
    ROLE_INSTANCE = 105,
    ROLE_TREE_INDEX = 501,
    ROLE_CELL_BASE = 1000,  // + column
};

// How long open_fd waits for another thread's hold on the record.
constexpr int OPEN_FD_WAIT_MS = 10000;

class DEVICE_INF : public dHandle {
public:
    DEVICE_INF();
    // A copy carries the handle part (raw fd and cached properties) and every role; it
    // gets its own unlocked lock and no holder.
    DEVICE_INF(const DEVICE_INF& other);
    DEVICE_INF& operator=(const DEVICE_INF& other);
    // Never closes the handle.
    ~DEVICE_INF() override;

    // Reads a role into *value when it holds exactly a T. An absent role answers false
    // silently; a role of another type is logged ("Role is %d. %s") and answers false.
    // T is one of std::string, QModelIndex, QStandardItem*, IC, uint32_t, int32_t.
    template <typename T>
    bool userData(int32_t role, T* value) const;
    // The role's value as a T, or fallback when it is absent or of another type.
    template <typename T>
    T userDataOr(int32_t role, T fallback) const
    {
        T v;
        return userData(role, &v) ? v : fallback;
    }
    bool hasUserData(int32_t role) const;
    // Inserts a role or replaces its value.
    void setUserData(int32_t role, const std::any& value);
    void removeUserData(int32_t role);
    // Sets each listed role (every role of source when the list is empty) to source's
    // value; a role missing in source becomes an empty value.
    void copyUserData(const DEVICE_INF& source, const std::vector<int32_t>& roles = {});
    // The roles present, in ascending order.
    std::vector<int32_t> roles() const;

    // When both chip unique identifiers (role 24) are known: true exactly when they are
    // equal. Otherwise true when both track identifiers (role 23) are equal and not 0. A
    // missing role 24 counts as unknown (0xFFFFFFFF), a missing role 23 as 0.
    bool isSameDevice(const DEVICE_INF& other) const;

    // Opens the drive path of role 2 and holds the record's lock until close_fd. The
    // thread that already holds the record returns at once (nested use); any other thread
    // waits up to 10 seconds for the lock. The device itself is locked too: another
    // record of the same device (a re-arrival, its other unit, a new search's probe)
    // waits for the holder the same way. Test the handle with is_invalid() afterwards.
    void open_fd();
    // Closes the handle and lets go of the lock. Ignored (0) from a thread that does not
    // hold the record. A close that fails still lets go of the lock and forgets the
    // handle, and answers -1.
    int32_t close_fd();
    // True when the calling thread holds the record through open_fd.
    bool held_by_current_thread() const;

private:
    void release_device();

    // The record lock (held from open_fd to close_fd), a flag under a mutex so that a
    // waiter can give up after a time.
    bool lock_fd(std::chrono::steady_clock::time_point deadline);
    void unlock_fd();

    mutable std::mutex roles_mutex_;
    std::map<int32_t, std::any> user_data_;
    std::mutex fd_mutex_;
    std::condition_variable fd_free_;
    bool fd_locked_ = false;
    std::atomic<std::thread::id> fd_owner_{};
    // The device whose lock the holder took (only the holder touches these).
    std::string held_device_;
    bool holds_device_ = false;
};

// Holds a device record for one scope: opens its handle through open_fd and, at
// release() or the end of the scope, closes it through close_fd.
//
// A hold taken by the thread that already holds the record is nested: it neither opens
// nor closes (the outer hold does), but a handle that went away under the holder (a
// restart closes it) is opened again under the lock the thread already has. The close
// rule: a hold that is not nested closes when its open succeeded or the record is still
// held by its thread, so a hold whose handle a restart invalidated still lets go of the
// record's lock; a hold whose open failed holds nothing and closes nothing.
//
//     DeviceHold hold(record);
//     if (!hold.ok())
//         ...  // the device did not open (or another thread kept it for 10 seconds)
class DeviceHold {
public:
    explicit DeviceHold(DEVICE_INF* record);
    explicit DeviceHold(DEVICE_INF& record) : DeviceHold(&record) {}
    ~DeviceHold();
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;

    // The handle was open when the hold was taken.
    bool ok() const { return ok_; }
    // The thread held the record already when the hold was taken.
    bool nested() const { return nested_; }
    // Lets go of the record now (once; later calls and the destructor do nothing).
    // Returns close_fd's result, or 0 when there was nothing to close.
    int32_t release();

private:
    DEVICE_INF* record_ = nullptr;
    bool nested_ = false;
    bool ok_ = false;
};

// While it lives, tells the thread that made it when one of its open_fd calls has to
// wait for another thread's hold, on the record or on its device: `notice` runs once per
// wait, on that thread, before the wait begins (and after nothing is locked). The
// hot-plug probe uses it to let the announcements of other devices go ahead of a device
// a worker holds. Notices nest; the innermost one is told.
class WaitNotice {
public:
    explicit WaitNotice(std::function<void()> notice);
    ~WaitNotice();
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

    // Runs the calling thread's innermost notice, if it has one.
    static void tell();

private:
    std::function<void()> notice_;
    WaitNotice* outer_;
};

// The records of one search, held by value. push_back and clear are guarded by the
// list's lock; element access is direct (the GUI thread reads the list once the search
// has finished). Records keep their address until the next clear.
class list {
public:
    list() = default;
    ~list();
    list(const list&) = delete;
    list& operator=(const list&) = delete;

    // Appends a copy of the record.
    void push_back(const DEVICE_INF& record);
    // Destroys every record.
    void clear();
    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }

    DEVICE_INF& operator[](size_t i) { return records_[i]; }
    const DEVICE_INF& operator[](size_t i) const { return records_[i]; }
    DEVICE_INF& first() { return records_.front(); }
    DEVICE_INF& last() { return records_.back(); }
    std::deque<DEVICE_INF>::iterator begin() { return records_.begin(); }
    std::deque<DEVICE_INF>::iterator end() { return records_.end(); }
    std::deque<DEVICE_INF>::const_iterator begin() const { return records_.begin(); }
    std::deque<DEVICE_INF>::const_iterator end() const { return records_.end(); }

private:
    std::mutex mutex_;
    std::deque<DEVICE_INF> records_;
};

// Selected records of a list, in row order; the list keeps owning them. Travels by
// value through queued signals; the pointers stay valid until the list is next cleared.
class DLIST_SEL : public std::vector<DEVICE_INF*> {
public:
    using std::vector<DEVICE_INF*>::vector;
};

// Registers Dlist::DEVICE_INF, Dlist::DLIST_SEL, Dlist::list* and FLASH_INF with Qt's
// meta-type system under those names. Safe to call more than once, from any thread.
void register_meta_types();

}  // namespace Dlist

Q_DECLARE_METATYPE(Dlist::DEVICE_INF)
Q_DECLARE_METATYPE(Dlist::DLIST_SEL)
Q_DECLARE_METATYPE(Dlist::list*)
Q_DECLARE_METATYPE(FLASH_INF)
