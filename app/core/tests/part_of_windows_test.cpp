/*
 * Checks how the signer of an executable is found and how that decides whether the file belongs to
 * Windows. A trusted embedded signature is used first; otherwise the catalogs are searched under
 * one hash algorithm and then a second. ExeFacts remembers its answer per path, and the counting
 * wrapper around the simulated signatures shows how many searches or calls a question cost.
 */
#include "app/core/running_apps/part_of_windows.hpp"

#include <gtest/gtest.h>

#include "app/core/tests/file_fact_machine.hpp"
#include "common/text.hpp"

namespace pivane::core {
namespace {

class PartOfWindowsTest : public ::testing::Test {
 protected:
  // The first list holds the files that exist, the JSON what is known of their signatures.
  // bare.exe is in the list alone and gone.exe in the JSON alone, so neither gets a signer. A
  // catalog marked "default" is found by the second search, not by the first.
  testing::FileFactMachine machine{
      {R"(C:\Windows\System32\svchost.exe)", R"(C:\Windows\System32\legacy.exe)",
       R"(C:\Windows\System32\fxssvc.exe)", R"(C:\Windows\System32\patched.exe)",
       R"(C:\Windows\System32\revoked.exe)", R"(C:\Windows\System32\nosig.exe)",
       R"(C:\Apps\edge.exe)", R"(C:\Apps\tampered.exe)", R"(C:\Apps\lower.exe)",
       R"(C:\Apps\corp.exe)", R"(C:\Apps\bare.exe)"},
      R"([
        {"path": "C:\\Windows\\System32\\svchost.exe", "catalogs": [{"signer": "Microsoft Windows"}]},
        {"path": "C:\\Windows\\System32\\legacy.exe",
         "catalogs": [{"algorithm": "default", "signer": "Microsoft Windows Publisher"}]},
        {"path": "C:\\Windows\\System32\\fxssvc.exe", "signer": "Microsoft Windows"},
        {"path": "C:\\Windows\\System32\\patched.exe", "signer": "Microsoft Windows", "signature_trusted": false,
         "catalogs": [{"signer": "Microsoft Windows"}]},
        {"path": "C:\\Windows\\System32\\revoked.exe",
         "catalogs": [{"signer": "Microsoft Windows", "trust_result": 2148081680},
                      {"algorithm": "default", "signer": "Microsoft Windows"}]},
        {"path": "C:\\Windows\\System32\\nosig.exe", "catalogs": [{"signer": ""}]},
        {"path": "C:\\Apps\\edge.exe", "signer": "Microsoft Corporation", "catalogs": [{"signer": "Microsoft Windows"}]},
        {"path": "C:\\Apps\\tampered.exe", "signer": "Contoso Ltd.", "trust_result": 2148098064},
        {"path": "C:\\Apps\\lower.exe", "signer": "microsoft windows"},
        {"path": "C:\\Apps\\corp.exe", "catalogs": [{"signer": "Microsoft Windows Production PCA 2011"}]},
        {"path": "C:\\Apps\\gone.exe", "signer": "Microsoft Windows"}
      ])"};
  // A shorthand for the machine's own counter, so it has to be declared after `machine`.
  testing::CountingSignatures& signatures = machine.signatures;
};

TEST_F(PartOfWindowsTest, SignersComeFromTheEmbeddedSignatureElseACatalog) {
  struct Case {
    const char* path;
    std::optional<std::string> signer;
    bool part_of_windows;
    int catalog_searches;  // for the signer alone
  };
  // The counts follow the search: 0 if the embedded signature is trusted, 1 if the first catalog
  // search yields a signer, 2 if the second was needed or nothing was found. A signer that merely
  // begins with "Microsoft Windows", as for corp.exe, doesn't make a file part of Windows.
  const Case cases[] = {
      {R"(C:\Windows\System32\svchost.exe)", "Microsoft Windows", true,
       1},  // only through a catalog
      {" C:\\Windows\\System32\\svchost.exe\n", "Microsoft Windows", true, 1},
      {R"(C:\Windows\System32\legacy.exe)", "Microsoft Windows Publisher", true, 2},
      {R"(C:\Windows\System32\fxssvc.exe)", "Microsoft Windows", true, 0},
      {R"(C:\Windows\System32\patched.exe)", "Microsoft Windows", true,
       1},  // untrusted embedded: catalogs
      {R"(C:\Windows\System32\revoked.exe)", "Microsoft Windows", true,
       2},  // the second algorithm's catalog
      {R"(C:\Windows\System32\nosig.exe)", std::nullopt, false, 2},  // an empty name
      {R"(C:\Apps\edge.exe)", "Microsoft Corporation", false, 0},    // no catalog is looked at
      {R"(C:\Apps\tampered.exe)", std::nullopt, false, 2},
      {R"(C:\Apps\lower.exe)", "microsoft windows", false, 0},  // compared exactly
      {R"(C:\Apps\corp.exe)", "Microsoft Windows Production PCA 2011", false, 1},
      {R"(C:\Apps\bare.exe)", std::nullopt, false, 2},
      {R"(C:\Apps\gone.exe)", std::nullopt, false, 2},
      {R"(Apps\bare.exe)", std::nullopt, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The counter runs on through all cases, so each one measures a difference. That is taken
    // before is_part_of_windows runs, which may search again.
    const int before = signatures.catalog_searches;
    EXPECT_EQ(find_catalog_signer(signatures, c.path), c.signer);
    EXPECT_EQ(signatures.catalog_searches - before, c.catalog_searches);
    EXPECT_EQ(machine.facts.is_part_of_windows(c.path), c.part_of_windows);
  }
}

TEST_F(PartOfWindowsTest, AnswersAreSharedByCaseAndSurroundingWhiteSpace) {
  ExeFacts& facts = machine.facts;
  EXPECT_TRUE(facts.is_part_of_windows(R"(C:\Windows\System32\svchost.exe)"));
  const int calls = signatures.calls();
  // Without this, a counter that never moved would let the equality below pass for nothing.
  EXPECT_GT(calls, 0);
  for (const char* same :
       {R"(c:\windows\system32\SVCHOST.EXE)", "  C:\\Windows\\System32\\svchost.exe \t",
        R"(C:\Windows\System32\svchost.exe)"}) {
    SCOPED_TRACE(same);
    EXPECT_TRUE(facts.is_part_of_windows(same));
  }
  EXPECT_EQ(signatures.calls(), calls);

  // A false answer is kept as well, even when the file changes meanwhile.
  EXPECT_FALSE(facts.is_part_of_windows(R"(C:\Apps\bare.exe)"));
  const int after_false = signatures.calls();
  // After this edit a new look at bare.exe would say true, so the false that follows can only come
  // from the remembered answer. The separate ExeFacts at the end confirms that the edit took
  // effect.
  platform::sim::testing::edit_machine(machine.sim.root(), [](json::Json& m) {
    m["files"].push_back({{"path", "C:\\Apps\\bare.exe"}, {"signer", "Microsoft Windows"}});
  });
  EXPECT_FALSE(facts.is_part_of_windows(R"(C:\APPS\BARE.EXE)"));
  EXPECT_EQ(signatures.calls(), after_false);
  // A second process object knows nothing yet.
  testing::CountingSignatures fresh(machine.real_signatures);
  ExeFacts other(machine.versions, fresh);
  EXPECT_TRUE(other.is_part_of_windows(R"(C:\Apps\bare.exe)"));
}

TEST_F(PartOfWindowsTest, CatalogMembersAreVerifiedByTheirUpperCaseHashTag) {
  auto catalog = signatures.find_catalog(R"(C:\Windows\System32\svchost.exe)", u"SHA256");
  ASSERT_TRUE(catalog);
  // Two checks for two outcomes: the search itself can fail, and a search that works can still
  // find no catalog.
  ASSERT_TRUE(*catalog);
  std::string tag = text::to_hex((*catalog)->hash);
  const auto subject = [&](std::string member) {
    return CatalogMemberSubject{**catalog, text::to_utf16(member),
                                R"(C:\Windows\System32\svchost.exe)"};
  };
  // to_hex gives lower case, and that tag is refused; the same tag in upper case verifies against
  // the same catalog.
  EXPECT_EQ(read_catalog_signer(signatures, subject(tag)), std::nullopt);
  for (auto& ch : tag) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(read_catalog_signer(signatures, subject(tag)), "Microsoft Windows");
  // Asked about a FileSubject, the reader looks at the embedded signature alone: fxssvc.exe has
  // one, while svchost.exe is signed through a catalog and yields none.
  EXPECT_EQ(machine.facts.read_catalog_signer(FileSubject{R"(C:\Windows\System32\fxssvc.exe)"}),
            "Microsoft Windows");
  EXPECT_EQ(machine.facts.read_catalog_signer(FileSubject{R"(C:\Windows\System32\svchost.exe)"}),
            std::nullopt);
}

}  // namespace
}  // namespace pivane::core
