// The mark of a copy that finishes its restore after its icon has gone, in
// this test process's own runtime folder (0700, as a login gives it): held,
// it tells a new copy to leave the devices alone; left behind by a copy that
// was killed meanwhile, the next copy that looks finds nobody holding it and
// removes it, so that it does not stay in the folder for good.

#include "app/finishing_restore.h"
#include "process/subprocess.h"
#include "process/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vantiro::app {
namespace {

namespace fs = std::filesystem;

fs::path mark() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return fs::path(runtime ? runtime : "") / "vantiro-restoring.lock";
}

TEST(FinishingRestoreMark, TellsOfTheFinishingCopyWhileItLastsAndGoesWithIt) {
  ASSERT_FALSE(fs::exists(mark())) << mark();
  {
    const FinishingRestore finishing;
    EXPECT_TRUE(FinishingRestore::another_copy_finishing());
    EXPECT_TRUE(fs::exists(mark()));
  }
  EXPECT_FALSE(FinishingRestore::another_copy_finishing());
  EXPECT_FALSE(fs::exists(mark()));
}

// The mark's holder is a process of its own (flock(1), as the copy holds
// its mark), killed as SIGKILL kills a copy in its finishing restore: the
// kernel lets go of the lock, the empty file stays.
TEST(FinishingRestoreMark, OneLeftByAKilledCopyIsRemovedByTheNextLook) {
  test::Subprocess holder({"flock", mark().string(), "sleep", "60"}, {.own_group = true});
  ASSERT_TRUE(test::wait_until([] { return FinishingRestore::another_copy_finishing(); }))
      << "the holder never took " << mark();
  EXPECT_TRUE(fs::exists(mark()));
  holder.kill();
  ASSERT_TRUE(fs::exists(mark())) << "the killed holder's mark should still be there";

  EXPECT_FALSE(FinishingRestore::another_copy_finishing());
  EXPECT_FALSE(fs::exists(mark())) << "the stale mark stayed";

  // The next copy that finishes marks it as before.
  const FinishingRestore finishing;
  EXPECT_TRUE(FinishingRestore::another_copy_finishing());
  EXPECT_TRUE(fs::exists(mark()));
}

}  // namespace
}  // namespace vantiro::app
