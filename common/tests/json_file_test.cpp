/*
 * These tests check that saving JSON either replaces the target completely or leaves the old file
 * as it was. The fixture puts a known rules file into a temporary root, and the tests save over it
 * through the simulated files or through a wrapper that makes one step fail. They then look at the
 * disk directly, at the target and often at the temporary file beside it, so they do not rely on
 * the code under test to report what happened.
 */
#include "common/json_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sim/sim_files.hpp"
#include "platform/sim/testing/pass_through_files.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::json {
namespace {

namespace fs = std::filesystem;
using platform::sim::SimFiles;
using platform::sim::testing::TempRoot;

// Binary mode keeps line breaks as stored. A missing file gives an empty string, which cannot pass
// for kOld.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Passes every call through to the real files but fails one step, as a full disk or a
// vanished folder would.
class FailingFiles final : public platform::sim::testing::PassThroughFiles {
 public:
  enum class Step { WriteHalfway, Replace };
  FailingFiles(platform::Files& real, Step step) : PassThroughFiles(real), step_(step) {}

  Result<> write(std::string_view p, std::string_view bytes) override {
    if (step_ != Step::WriteHalfway) return real_.write(p, bytes);
    // The first half is really written, so there is a partial temporary file for the save to clean
    // up. If even that write fails, its own error is returned.
    if (auto r = real_.write(p, bytes.substr(0, bytes.size() / 2)); !r) return r;
    return fail(Error::os(win32::kDiskFull));
  }
  Result<> replace(std::string_view from, std::string_view to) override {
    // Fails before reaching the real files, so the complete temporary file is still there and the
    // target is untouched.
    if (step_ == Step::Replace) return fail(Error::os(win32::kSharingViolation));
    return real_.replace(from, to);
  }

 private:
  Step step_;
};

class JsonFileSave : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sim.c("ProgramData/Pivane"));
    std::ofstream(sim.c("ProgramData/Pivane/rules.json")) << kOld;
  }
  static constexpr const char* kOld = "{\n  \"version\": 3\n}";
  static constexpr const char* kPath = R"(C:\ProgramData\Pivane\rules.json)";
  // Has to stay above files, which takes its root from it while the fixture is being built.
  TempRoot sim;
  SimFiles files{sim.root()};
};

TEST_F(JsonFileSave, WritesPrettyTwoSpaceJsonAndLeavesNoTemporaryFile) {
  OrderedJson doc = {{"version", 4}, {"rule_groups", OrderedJson::array()}, {"name", "Café"}};
  ASSERT_TRUE(save_file(files, kPath, doc));
  EXPECT_EQ(slurp(sim.c("ProgramData/Pivane/rules.json")),
            "{\n  \"version\": 4,\n  \"rule_groups\": [],\n  \"name\": \"Café\"\n}");
  EXPECT_FALSE(fs::exists(sim.c("ProgramData/Pivane/rules.json.tmp")));
}

TEST_F(JsonFileSave, FailedStepKeepsTheOldFileWholeAndRemovesTheTemporaryFile) {
  for (auto step : {FailingFiles::Step::WriteHalfway, FailingFiles::Step::Replace}) {
    SCOPED_TRACE(static_cast<int>(step));
    FailingFiles failing(files, step);
    auto saved = save_file(failing, kPath, Json{{"version", 4}});
    ASSERT_FALSE(saved);
    // The error has to name the file as well as the cause.
    EXPECT_NE(saved.error().chain().find("rules.json"), std::string::npos) << saved.error().chain();
    EXPECT_EQ(slurp(sim.c("ProgramData/Pivane/rules.json")), kOld);
    EXPECT_FALSE(fs::exists(sim.c("ProgramData/Pivane/rules.json.tmp")));
  }
}

TEST_F(JsonFileSave, RealWriteFailureKeepsTheOldFile) {
  // A folder where the temporary file should go makes the real write fail.
  fs::create_directories(sim.c("ProgramData/Pivane/rules.json.tmp"));
  auto saved = save_file(files, kPath, Json{{"version", 4}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().os_code(), win32::kAccessDenied);  // the code survives the context
  EXPECT_EQ(slurp(sim.c("ProgramData/Pivane/rules.json")), kOld);
  // The cleanup after a failure must not remove a folder that the save did not create.
  EXPECT_TRUE(fs::is_directory(sim.c("ProgramData/Pivane/rules.json.tmp")));
}

TEST_F(JsonFileSave, MissingFolderIsAnErrorNotACrash) {
  auto saved = save_file(files, R"(C:\Nowhere\rules.json)", Json::object());
  ASSERT_FALSE(saved);
  // Unlike saving the interface registry, save_file does not create the folder; the system's "path
  // not found" code 3 comes back.
  EXPECT_NE(saved.error().chain().find("os error 3"), std::string::npos) << saved.error().chain();
}

TEST_F(JsonFileSave, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  // The byte 0xFF cannot occur in UTF-8, so the document cannot be turned into text, and the old
  // file has to stay whole.
  auto saved = save_file(files, kPath, Json{{"name", std::string("bad \xff byte")}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(slurp(sim.c("ProgramData/Pivane/rules.json")), kOld);
}

}  // namespace
}  // namespace pivane::json
