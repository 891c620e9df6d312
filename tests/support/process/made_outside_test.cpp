#include "process/made_outside.h"

#include "process/environment.h"
#include "process/scratch_folder.h"
#include "process/subprocess.h"
#include "process/text_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vantiro::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* RECORD_VARIABLE = "VANTIRO_TEST_MADE_OUTSIDE";

class MadeOutside : public testing::Test {
 protected:
  void TearDown() override { put_env(RECORD_VARIABLE, _saved); }

  ScratchFolder dir{"vantiro-made-outside-"};
  const fs::path record = dir.path() / "made-outside";

 private:
  std::optional<std::string> _saved = get_env(RECORD_VARIABLE);
};

// The end check of scripts/test.sh compares each line with what stat(1)
// prints for the path then: the two must agree to the character, also for
// a folder that filled up after it was noted.
TEST_F(MadeOutside, EachLineIsWhatStatPrintsForTheEntry) {
  put_env(RECORD_VARIABLE, record.string());
  const fs::path socket = dir.path() / "X42";
  const fs::path folder = dir.path() / "vantiro-pulse-Ab12Cd";
  write_text(socket, "");
  fs::create_directory(folder);
  note_made_outside(socket);
  note_made_outside(folder);
  note_made_outside(dir.path() / "never-made");
  write_text(folder / "native", "");

  const auto stat = run_command({"stat", "-c", "%i %.9W %n", socket.string(), folder.string()});
  ASSERT_TRUE(stat.succeeded()) << stat.errors;
  EXPECT_EQ(read_text(record), stat.output) << "a missing entry is not noted";
}

TEST_F(MadeOutside, NothingIsNotedWithoutTheVariable) {
  put_env(RECORD_VARIABLE, std::nullopt);
  write_text(dir.path() / "X42", "");
  note_made_outside(dir.path() / "X42");
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace vantiro::test
