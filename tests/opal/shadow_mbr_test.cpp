// Whether the drive behind a bridge shows a shadow MBR (the test the disk steps clean it
// by), on simulated Opal drives in each state.
#include "opal/opalsed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opal/opal_func.h"
#include "opal_fixture.h"

using namespace opaltest;

namespace {

struct InUseCase {
    const char* name;
    bool supported;
    bool mbr_enabled;
    bool mbr_done;
    bool in_use;
};
void PrintTo(const InUseCase& c, std::ostream* os) { *os << c.name; }

class ShadowMbrInUseTest : public OpalTest, public ::testing::WithParamInterface<InUseCase> {};

TEST_P(ShadowMbrInUseTest, FollowsTheDiscoveryFlags)
{
    const InUseCase& c = GetParam();
    sim::OpalConfig config = default_drive_config();
    config.supported = c.supported;
    config.initial.locking_active = c.mbr_enabled || c.mbr_done;
    config.initial.range_set_up = c.mbr_enabled || c.mbr_done;
    config.initial.mbr_enabled = c.mbr_enabled;
    config.initial.mbr_done = c.mbr_done;
    plug_drive(config);
    bridge->clear_transcript();
    EXPECT_EQ(shadow_mbr_in_use(dev), c.in_use);
    // A question only: the drive is left as it was.
    EXPECT_EQ(drive->state().mbr_enabled, c.mbr_enabled);
    EXPECT_EQ(drive->state().mbr_done, c.mbr_done);
    EXPECT_EQ(requests_of(OPAL_FN_REVERT_LOCKING_SP) + requests_of(OPAL_FN_REVERT_TPER), 0u);
    expect_msid_nowhere();
}

INSTANTIATE_TEST_SUITE_P(States, ShadowMbrInUseTest,
                         ::testing::Values(InUseCase{"Factory", true, false, false, false},
                                           InUseCase{"Enabled", true, true, false, true},
                                           InUseCase{"Done", true, false, true, true},
                                           InUseCase{"EnabledAndDone", true, true, true, true},
                                           InUseCase{"WithoutOpal", false, false, false, false}),
                         [](const ::testing::TestParamInfo<InUseCase>& info) { return std::string(info.param.name); });

TEST_F(OpalTest, ADriveWhoseQueryFailsIsNotInUse)
{
    sim::OpalConfig config = default_drive_config();
    config.initial.locking_active = true;
    config.initial.range_set_up = true;
    config.initial.mbr_enabled = true;
    plug_drive(config);
    drive->add_fault(sim::OpalFault{OPAL_FN_DISCOVERY0, OPAL_STATUS_SP_BUSY, 1, 0});
    EXPECT_FALSE(shadow_mbr_in_use(dev));
    EXPECT_TRUE(LogCapture::contains("Opal get ssidinfo failed."));
    // Once the drive answers, the enabled shadow MBR shows.
    EXPECT_TRUE(shadow_mbr_in_use(dev));
}

TEST_F(OpalTest, AWrittenDriveIsInUseUntilItIsCleaned)
{
    ASSERT_FALSE(shadow_mbr_in_use(dev));
    OpalSed opal;
    ASSERT_EQ(opal.mbr_write_image(dev, image_file(pattern(3000, 8)), nullptr), 0);
    EXPECT_TRUE(shadow_mbr_in_use(dev));
    ASSERT_EQ(opal.mbr_clean_with_msid(dev), 0);
    EXPECT_FALSE(shadow_mbr_in_use(dev));
    expect_msid_nowhere();
}

}  // namespace
