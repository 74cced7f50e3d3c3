// sorvel-state.service as systemd reads it.
#include "tools/state_fixture.h"

namespace sorvel::test {
namespace {

TEST(StateUnit, PassesSystemdAnalyzeVerify) {
    std::string unit = read_file(SORVEL_STATE_UNIT);
    ASSERT_THAT(unit, HasSubstr("StateDirectory=sorvel\n"));
    // The state file of both commands lies in the folder StateDirectory makes.
    EXPECT_THAT(unit, HasSubstr("/sorvelctl restore --wait 30 /var/lib/sorvel/state.json\n"));
    EXPECT_THAT(unit, HasSubstr("/sorvelctl store --follow /var/lib/sorvel/state.json\n"));

    // Documentation=man:sorvelctl(1) is looked up with man.
    TempDir manuals;
    ASSERT_EQ(mkdir((manuals.path() + "/man1").c_str(), 0755), 0);
    manuals.file("man1/sorvelctl.1", read_file(SORVELCTL_MANUAL));
    Outcome verify = systemd_analyze("verify", "MANPATH='" + manuals.path() + "'");
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out, "");
}

// The sandbox: an overall exposure of at most 2.0 of systemd's scale of 10
// (--threshold counts in tenths).
TEST(StateUnit, SystemdAnalyzeSecurityRatesItSafe) {
    Outcome security = systemd_analyze("security --offline=yes --threshold=20");
    EXPECT_EQ(security.status, 0) << security.out;
    EXPECT_THAT(security.out, HasSubstr("Overall exposure level for sorvel-state.service: "));
}

} // namespace
} // namespace sorvel::test
