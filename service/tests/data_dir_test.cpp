/*
 * Runs provision_data_dir on a simulated file system and checks what becomes of the data folder
 * when it is missing, a link, a plain file, owned by another account or swapped during the run.
 * Outcomes are read from the returned result, from the captured log and from the folder itself
 * through expect_secured. Faulty sits between the code under test and the simulator for the cases
 * that need a refused step or a change at a certain moment; it wraps the folders it opens so that
 * their setters can be refused too.
 */
#include "service/data_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_file_security.hpp"

namespace pivane::service {
namespace {

namespace fs = std::filesystem;
// The simulated Windows path; the tests reach the same folder on the host as
// sim.c("ProgramData/Pivane").
constexpr const char* kPath = R"(C:\ProgramData\Pivane)";
constexpr const char* kLogTarget = "pivane_service::data_dir";

// Passes calls through, failing or changing the one step a case is about.
class Faulty final : public platform::FileSecurity {
 public:
  // Keeps a reference only, so the wrapped object has to outlive this one.
  explicit Faulty(platform::FileSecurity& real) : real_(real) {}
  // Both flags are read at the moment of the call, so a test can change them between two runs on
  // the same object.
  bool fail_dacl = false;
  bool fail_owner = false;
  std::function<void()> before_open;

  // Not hooked, so a check of the path made before the open still sees the folder as it was before
  // before_open changes it.
  Result<platform::PathKind> path_kind(std::string_view p) override { return real_.path_kind(p); }
  Result<> remove_link(std::string_view p) override { return real_.remove_link(p); }
  Result<> create_secured_folder(std::string_view p,
                                 const security::SecurityDescriptor& d) override {
    return real_.create_secured_folder(p, d);
  }
  Result<std::unique_ptr<platform::SecuredFolder>> open_folder(std::string_view p) override {
    // Runs ahead of the real open, which places the change in the gap between the caller's check
    // of the path and its opening of the folder.
    if (before_open) before_open();
    auto folder = real_.open_folder(p);
    // A failed open is handed on unchanged; there is no folder to wrap.
    if (!folder) return folder;
    return std::unique_ptr<platform::SecuredFolder>(
        std::make_unique<Folder>(std::move(*folder), *this));
  }
  Result<> enable_privilege(std::string_view n) override { return real_.enable_privilege(n); }

 private:
  // Owns the real folder but only borrows the Faulty that made it. The member owner_ is that
  // Faulty, not the account that owner() reports.
  struct Folder final : platform::SecuredFolder {
    Folder(std::unique_ptr<platform::SecuredFolder> f, Faulty& o)
        : inner(std::move(f)), owner_(o) {}
    Result<std::string> owner() override { return inner->owner(); }
    Result<security::SecurityDescriptor> descriptor() override { return inner->descriptor(); }
    Result<> set_owner(std::string_view sid) override {
      // Refuses before the real folder is touched, so the old owner stays in place.
      if (owner_.fail_owner) return fail(Error::os(win32::kAccessDenied));
      return inner->set_owner(sid);
    }
    Result<> set_dacl(const security::Acl& acl) override {
      if (owner_.fail_dacl) return fail(Error::os(win32::kAccessDenied));
      return inner->set_dacl(acl);
    }
    std::unique_ptr<platform::SecuredFolder> inner;
    Faulty& owner_;
  };
  platform::FileSecurity& real_;
};

class DataDir : public rules::testing::RulesStoreTest {
 protected:
  // Makes the parent only. Whether Pivane exists below it, and as what, is up to the test.
  DataDir() { fs::create_directories(sim.c("ProgramData")); }
  platform::sim::SimFileSecurity security{sim.root()};
  // Refers to security, which therefore has to be declared before it.
  Faulty faulty{security};
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& l : logs())
      if (l.starts_with("WARN")) out.push_back(l);
    return out;
  }
  void expect_secured() {
    auto sd = security.descriptor_of(kPath);
    ASSERT_TRUE(sd) << sd.error().chain();
    EXPECT_EQ(sd->owner, std::string(security::kAdministrators));
    ASSERT_TRUE(sd->dacl);
    // Only the access list goes into the text, as kDataDirSddl carries no owner; the owner is
    // compared on its own above.
    EXPECT_EQ(security::to_sddl({.dacl = sd->dacl}), kDataDirSddl);
    struct stat st {};
    ASSERT_EQ(::stat(sim.c("ProgramData/Pivane").c_str(), &st), 0);
    // The simulator shows the applied access list in the host mode as well. The last test relies
    // on the reverse: a mode other than 0777 means the list was not applied there.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
  }
};

TEST_F(DataDir, AMissingFolderIsCreatedSecured) {
  ASSERT_TRUE(provision_data_dir(security, env));
  expect_secured();
  EXPECT_TRUE(logs().empty());
  // A second run on a correct folder logs nothing and keeps it as it is.
  ASSERT_TRUE(provision_data_dir(security, env));
  EXPECT_TRUE(logs().empty());
  expect_secured();
}

TEST_F(DataDir, APlantedLinkIsRemovedAndARealFolderMade) {
  fs::create_directories(sim.c("Elsewhere"));
  // Lies behind the link, so a removal that followed the link and emptied its target would be
  // noticed.
  std::ofstream(sim.c("Elsewhere/keep.txt")) << "x";
  fs::create_directory_symlink(sim.c("Elsewhere"), sim.c("ProgramData/Pivane"));
  ASSERT_TRUE(provision_data_dir(security, env));
  // is_symlink looks at the entry itself, where exists would follow a link and be content with its
  // target.
  EXPECT_FALSE(fs::is_symlink(sim.c("ProgramData/Pivane")));
  EXPECT_TRUE(fs::exists(sim.c("Elsewhere/keep.txt")));  // the target is untouched
  // Comparing the whole list also proves that no second warning was logged.
  EXPECT_EQ(warnings(),
            std::vector<std::string>{fmt::format(
                "WARN {}: The data folder had been replaced by a link; restoring a real folder",
                kLogTarget)});
  expect_secured();
}

TEST_F(DataDir, AFileAtThePathIsAnErrorAndStays) {
  std::ofstream(sim.c("ProgramData/Pivane")) << "not a folder";
  auto r = provision_data_dir(security, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(C:\ProgramData\Pivane is not a folder)");
  // Unlike a link, a plain file is not replaced: it may be someone's data, so the run ends with an
  // error and leaves it.
  EXPECT_TRUE(fs::is_regular_file(sim.c("ProgramData/Pivane")));
}

TEST_F(DataDir, AFolderOwnedByAUserIsTakenBack) {
  fs::create_directories(sim.c("ProgramData/Pivane"));
  // Set through the simulator directly, so that provisioning meets a foreign owner and has to
  // change it.
  ASSERT_TRUE(security.assign_owner(kPath, platform::sim::kSimUserSid));
  ASSERT_TRUE(provision_data_dir(security, env));
  EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(
                            "WARN {}: The data folder was owned by another account; taking it back",
                            kLogTarget)});
  expect_secured();
}

TEST_F(DataDir, FailuresToSecureAreErrors) {
  fs::create_directories(sim.c("ProgramData/Pivane"));
  // An access list that cannot be replaced does not pass because the owner is right.
  faulty.fail_dacl = true;
  auto dacl = provision_data_dir(faulty, env);
  ASSERT_FALSE(dacl);
  EXPECT_EQ(dacl.error().chain(),
            "could not secure the data folder: Access is denied. (os error 5)");
  // Nor does a folder whose ownership cannot be taken back.
  faulty.fail_dacl = false;
  // With the first fault switched off and a user as owner again, the refused set_owner is the one
  // thing that can fail this run.
  faulty.fail_owner = true;
  ASSERT_TRUE(security.assign_owner(kPath, platform::sim::kSimUserSid));
  auto owner = provision_data_dir(faulty, env);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().chain(),
            "could not secure the data folder: Access is denied. (os error 5)");
}

TEST_F(DataDir, AFolderSwappedForALinkAfterTheCheckIsNotSecuredThroughTheLink) {
  fs::create_directories(sim.c("ProgramData/Pivane"));
  fs::create_directories(sim.c("Windows/System32/config"));
  faulty.before_open = [&] {
    // fs::remove takes the folder away because it is empty. On a repeated open it would remove the
    // link itself and the next line would make it again, so the swap holds for every open.
    fs::remove(sim.c("ProgramData/Pivane"));
    fs::create_directory_symlink(sim.c("Windows/System32/config"), sim.c("ProgramData/Pivane"));
  };
  auto r = provision_data_dir(faulty, env);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("could not secure the data folder"), std::string::npos)
      << r.error().chain();
  // The link's target was never given the folder's access list.
  auto target = security.descriptor_of(R"(C:\Windows\System32\config)");
  ASSERT_TRUE(target) << target.error().chain();
  // No access list at all on the target shows that set_dacl did not reach it through the link.
  EXPECT_FALSE(target->dacl);
  struct stat st {};
  ASSERT_EQ(::stat(sim.c("Windows/System32/config").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0777u);
}

}  // namespace
}  // namespace pivane::service
