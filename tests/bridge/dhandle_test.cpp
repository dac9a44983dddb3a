// The device handle: open and close through the backend, validity, and copies that carry
// the raw handle and every cached property without opening or closing anything.
#include "bridge/dhandle.h"
#include "dhandle_p.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/platform.h"
#include "protocol/protocol.h"

namespace {

// Opens one known path, counts opens and closes, and can refuse to close.
class FakeBackend : public platform::Backend {
public:
    // Only the one known path opens. For other paths *handle stays untouched and opens is not
    // raised, so opens counts successes, not attempts.
    uint32_t open_device(const std::string& path, platform::Handle* handle) override
    {
        if (path != "\\\\.\\PHYSICALDRIVE3")
            return platform::kErrorFileNotFound;
        ++opens;
        *handle = next++;
        open_handles.insert(*handle);
        return 0;
    }
    uint32_t close_device(platform::Handle handle) override
    {
        // Counted before the refusal below, so closes counts attempts, failed ones included.
        ++closes;
        // A refused close leaves the handle in open_handles, so a later close of the same handle
        // can still succeed.
        if (close_fails)
            return platform::kErrorInvalidHandle;
        // erase() returns how many entries it removed: 1 gives success, while 0, for an unknown or
        // already closed handle, gives the error.
        return open_handles.erase(handle) ? 0u : static_cast<uint32_t>(platform::kErrorInvalidHandle);
    }
    uint32_t adapter_properties(platform::Handle, platform::AdapterProperties*) override { return 0; }
    uint32_t execute_scsi(platform::Handle, const platform::ScsiCommand&, platform::ScsiOutcome*) override { return 0; }

    int opens = 0;
    int closes = 0;
    bool close_fails = false;
    // The first successful open gives 0x40, the next 0x41. The tests compare against 0x40, which
    // is positive and so counts as valid.
    platform::Handle next = 0x40;
    std::set<platform::Handle> open_handles;
};

// Each test gets a new fixture, so the counters start at 0. TearDown takes the pointer to fake
// back before fake is destroyed.
class DHandleTest : public ::testing::Test {
protected:
    void SetUp() override { platform::set_backend(&fake); }
    void TearDown() override { platform::set_backend(nullptr); }
    FakeBackend fake;
};

}  // namespace

TEST_F(DHandleTest, FreshHandleIsClosedWithNothingKnown)
{
    dHandle h;
    const dHandle_p* d = h.d_func();
    EXPECT_EQ(d->fd, -1);
    EXPECT_TRUE(h.is_invalid());
    EXPECT_FALSE(d->srb_type_valid);
    EXPECT_EQ(d->srb_type, 0);
    EXPECT_FALSE(d->props_queried);
    EXPECT_EQ(d->alignment, 0u);
    EXPECT_FALSE(d->queueing_valid);
    EXPECT_EQ(d->command_queueing, 0);
    EXPECT_FALSE(d->quirks_valid);
    EXPECT_EQ(d->quirks, 0);
    EXPECT_EQ(d->misc_reg_base, 0u);
}

TEST_F(DHandleTest, ValidityFollowsTheRawValue)
{
    const struct {
        platform::Handle fd;
        bool invalid;
    } cases[] = {{-1, true}, {0, true}, {-7, true}, {1, false}, {0x40, false}};
    dHandle h;
    for (const auto& c : cases) {
        h.d_func()->fd = c.fd;
        EXPECT_EQ(h.is_invalid(), c.invalid) << c.fd;
    }
    // The last case left 0x40 here, a value the backend never gave out.
    h.d_func()->fd = -1;
}

TEST_F(DHandleTest, OpenAndCloseGoThroughTheBackend)
{
    dHandle h;
    // open() passes the backend's error code on as a signed value, unlike close(), which reports
    // failure as -1.
    EXPECT_EQ(h.open("\\\\.\\PHYSICALDRIVE9"), static_cast<int32_t>(platform::kErrorFileNotFound));
    EXPECT_TRUE(h.is_invalid());

    ASSERT_EQ(h.open("\\\\.\\PHYSICALDRIVE3"), 0);
    EXPECT_FALSE(h.is_invalid());
    EXPECT_EQ(h.d_func()->fd, 0x40);

    EXPECT_EQ(h.close(), 0);
    EXPECT_TRUE(h.is_invalid());
    EXPECT_EQ(h.d_func()->fd, -1);
    EXPECT_TRUE(fake.open_handles.empty());

    // Closing a handle that is not open fails without asking the backend.
    EXPECT_EQ(h.close(), -1);
    EXPECT_EQ(fake.closes, 1);
}

TEST_F(DHandleTest, FailedCloseKeepsTheHandle)
{
    dHandle h;
    ASSERT_EQ(h.open("\\\\.\\PHYSICALDRIVE3"), 0);
    fake.close_fails = true;
    // The raw handle must survive the failure, otherwise the retry below would have nothing to
    // close.
    EXPECT_EQ(h.close(), -1);
    EXPECT_FALSE(h.is_invalid());
    EXPECT_EQ(h.d_func()->fd, 0x40);
    fake.close_fails = false;
    EXPECT_EQ(h.close(), 0);
}

TEST_F(DHandleTest, CopiesCarryEveryFieldAndOwnTheirPrivatePart)
{
    dHandle h;
    ASSERT_EQ(h.open("\\\\.\\PHYSICALDRIVE3"), 0);
    dHandle_p* d = h.d_func();
    // Flags are true and numbers such as alignment 8 differ from a fresh handle's 0, so a field
    // the copy forgets shows up.
    d->srb_type_valid = true;
    d->srb_type = 2;
    d->props_queried = true;
    d->alignment = 8;
    d->queueing_valid = true;
    d->command_queueing = 1;
    d->quirks_valid = true;
    d->quirks = 1;
    d->misc_reg_base = MISC_REG_BASE_NEW;

    // Compares field by field: a field added to dHandle_p goes unchecked until it is set above and
    // compared here.
    auto same = [](const dHandle_p* a, const dHandle_p* b) {
        return a->fd == b->fd && a->srb_type_valid == b->srb_type_valid && a->srb_type == b->srb_type &&
               a->props_queried == b->props_queried && a->alignment == b->alignment &&
               a->queueing_valid == b->queueing_valid && a->command_queueing == b->command_queueing &&
               a->quirks_valid == b->quirks_valid && a->quirks == b->quirks && a->misc_reg_base == b->misc_reg_base;
    };
    {
        // Covers assignment over an existing handle as well as copy construction. The block ends
        // both copies before the counters are read.
        dHandle assigned;
        assigned = h;
        dHandle constructed(h);
        EXPECT_TRUE(same(assigned.d_func(), d));
        EXPECT_TRUE(same(constructed.d_func(), d));
        EXPECT_NE(assigned.d_func(), d);
        EXPECT_NE(constructed.d_func(), d);

        // Each copy has its own private part.
        assigned.d_func()->misc_reg_base = 0;
        assigned.d_func()->fd = -1;
        EXPECT_EQ(d->misc_reg_base, MISC_REG_BASE_NEW);
        EXPECT_EQ(d->fd, 0x40);
    }
    // Neither the copies nor their destruction opened or closed anything.
    EXPECT_EQ(fake.opens, 1);
    // The constructed copy still held 0x40 when it was destroyed, so 0 shows that destruction does
    // not close the raw handle.
    EXPECT_EQ(fake.closes, 0);
    EXPECT_EQ(h.close(), 0);
}
