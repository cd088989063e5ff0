/*
 * Checks what the simulated machine says about a program's version resource and signatures. The
 * fixture puts small files under a temporary root and facts about them into the machine document;
 * version blocks, embedded signatures and catalogs are then asked for by Windows paths. Files and
 * facts are independent, so a path can have one without the other, and the expected answers are
 * Windows error codes, raw resource bytes and signer names.
 */
#include "platform/sim/sim_file_facts.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "common/text.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The expected bytes of a string value end in a two-byte NUL: Notes is 5 units, so 10 bytes plus 2
// make 12.
Bytes utf16z(std::u16string_view text) {
  auto out = text::utf16le_bytes(text);
  out.insert(out.end(), {0, 0});
  return out;
}

// Reads little-endian, so BD 04 EF FE gives 0xFEEF04BD. The top byte is cast before its shift
// because a byte of 0x80 or more would not fit the promoted int. Nothing checks the bounds: b must
// hold at least at + 4 bytes.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

class SimFileFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gone.exe is left out here though it has facts below, and bare.exe is here without facts;
    // error cases rest on both.
    for (const char* file :
         {"Tools/notes.exe", "Tools/old.exe", "Tools/plain.exe", "Tools/bare.exe",
          "Windows/System32/svchost.exe", "Tools/signed.exe", "Tools/untrusted.exe"}) {
      std::filesystem::create_directories(sim.c(file).parent_path());
      // The temporary stream closes at the end of the statement, so the text is on disk before a
      // test reads it. The catalog test hashes this exact text, newline included.
      std::ofstream(sim.c(file)) << "program " << file << "\n";
    }
    testing::edit_machine(sim.root(), [](json::Json& m) {
      // The unit 55296 is 0xD800, a surrogate without its partner, which valid UTF-8 cannot carry,
      // so Comments is given as numbers. JSON has no hexadecimal either: trust_result 2148204809
      // is 0x800B0109.
      m["files"] = json::Json::parse(R"([
        {"path": "C:\\Tools\\notes.exe", "translations": ["040704b0", "040904b0"],
         "strings": {"040704b0": {"CompanyName": "Contoso"},
                     "040904b0": {"FileDescription": "Notes", "Comments": {"utf16": [72, 55296, 105]},
                                  "Empty": ""}},
         "file_version": "10.0.26100.1"},
        {"path": "C:\\Tools\\old.exe", "translation": "040904e4", "file_description": "Old Tool",
         "signer": "Old Ltd.", "signature_trusted": false},
        {"path": "C:\\Tools\\plain.exe", "signer": "Fabrikam"},
        {"path": "C:\\Tools\\untrusted.exe", "signer": "Fabrikam", "trust_result": 2148204809},
        {"path": "C:\\Windows\\System32\\svchost.exe", "file_version": "10.0.22621.1",
         "catalogs": [{"algorithm": "default", "signer": "Microsoft Windows", "file": "C:\\Cat\\old.cat"},
                      {"signer": "Microsoft Windows Publisher"}]},
        {"path": "C:\\Tools\\signed.exe", "catalog_signer": "Microsoft Windows"},
        {"path": "C:\\Tools\\gone.exe", "file_description": "Gone"}
      ])");
    });
  }

  // Must stay first, since the two members below take its root. They are built before SetUp writes
  // the facts, so the tests need the facts to be read at the calls.
  testing::TempRoot sim;
  SimVersionResources versions{sim.root()};
  SimSignatures signatures{sim.root()};
};

TEST_F(SimFileFactsTest, LoadAnswersTheBlockOrTheWindowsCode) {
  struct Case {
    const char* path;
    std::uint32_t error;  // 0: loads
  };
  // Win32 codes: 2 is a missing file, 5 denied access (here a folder), 123 a malformed name (here
  // a relative path) and 1813 a missing resource type.
  const Case cases[] = {
      {R"(C:\Tools\notes.exe)", 0},
      {R"(c:\TOOLS\Notes.EXE)", 0},  // names compare without regard to case
      {R"(\\?\C:\Tools\notes.exe)", 0},
      {R"(C:\Tools\old.exe)", 0},
      {R"(C:\Tools\plain.exe)", 1813},  // facts, but no version resource
      {R"(C:\Tools\bare.exe)", 1813},   // no facts at all
      {R"(C:\Tools\gone.exe)", 2},      // facts, but no file
      {R"(C:\Tools)", 5},
      {R"(Tools\notes.exe)", 123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto block = versions.load(c.path);
    if (c.error == 0) {
      EXPECT_TRUE(block);
    } else {
      ASSERT_FALSE(block);
      EXPECT_EQ(block.error(), c.error);
    }
  }
}

TEST_F(SimFileFactsTest, QueriesAnswerTheRawBytes) {
  auto block = versions.load(R"(C:\Tools\notes.exe)");
  ASSERT_TRUE(block);
  const auto& b = **block;
  // A translation is two little-endian words, language then code page: 040704b0 becomes 07 04 b0
  // 04.
  EXPECT_EQ(b.query(u"\\VarFileInfo\\Translation"),
            (Bytes{0x07, 0x04, 0xb0, 0x04, 0x09, 0x04, 0xb0, 0x04}));
  EXPECT_EQ(b.query(u"\\StringFileInfo\\040904b0\\FileDescription"), utf16z(u"Notes"));
  EXPECT_EQ(b.query(u"\\stringfileinfo\\040904B0\\filedescription"), utf16z(u"Notes"));
  EXPECT_EQ(b.query(u"\\StringFileInfo\\040904b0\\Comments"),
            utf16z(std::u16string{u'H', 0xD800, u'i'}));
  // A present but empty value answers zero bytes, without even a terminator; a missing one answers
  // nullopt.
  EXPECT_EQ(b.query(u"\\StringFileInfo\\040904b0\\Empty"), Bytes{});
  EXPECT_EQ(b.query(u"\\StringFileInfo\\040704b0\\FileDescription"), std::nullopt);
  EXPECT_EQ(b.query(u"\\StringFileInfo\\040704b0\\CompanyName"), utf16z(u"Contoso"));
  EXPECT_EQ(b.query(u"\\StringFileInfo\\041104b0\\CompanyName"), std::nullopt);
  EXPECT_EQ(b.query(u"\\Nothing"), std::nullopt);

  auto fixed = b.query(u"\\");
  ASSERT_TRUE(fixed);
  ASSERT_EQ(fixed->size(), kFixedFileInfoBytes);
  EXPECT_EQ(u32_at(*fixed, 0), 0xFEEF04BDu);
  // 10.0.26100.1 packs two parts to a word: 10 and 0 give 0x000A0000, 26100 and 1 give 0x65F40001.
  EXPECT_EQ(u32_at(*fixed, 8), (10u << 16) | 0u);      // file version, most significant
  EXPECT_EQ(u32_at(*fixed, 12), (26100u << 16) | 1u);  // ... least significant

  // The older members read as one table of one translation.
  auto old = versions.load(R"(C:\Tools\old.exe)");
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)->query(u"\\VarFileInfo\\Translation"), (Bytes{0x09, 0x04, 0xe4, 0x04}));
  EXPECT_EQ((*old)->query(u"\\StringFileInfo\\040904e4\\FileDescription"), utf16z(u"Old Tool"));
  // old.exe has no file_version, so it has strings but no fixed block.
  EXPECT_EQ((*old)->query(u"\\"), std::nullopt);
}

TEST_F(SimFileFactsTest, EmbeddedSignaturesAreVerifiedAsTheFactsSay) {
  struct Case {
    const char* path;
    std::uint32_t result;
    std::optional<std::u16string> name;
  };
  // A signer name is expected with result 0 and with no other. signature_trusted false without a
  // trust_result gives the bad digest, svchost.exe counts as unsigned because its signers are in
  // catalogs, and gone.exe gets Win32 code 2 wrapped as an HRESULT.
  const Case cases[] = {
      {R"(C:\Tools\plain.exe)", 0, u"Fabrikam"},
      {R"(C:\TOOLS\PLAIN.EXE)", 0, u"Fabrikam"},
      {R"(C:\Tools\old.exe)", kTrustEBadDigest, std::nullopt},
      {R"(C:\Tools\untrusted.exe)", 0x800B0109, std::nullopt},
      {R"(C:\Tools\bare.exe)", kTrustENoSignature, std::nullopt},
      {R"(C:\Windows\System32\svchost.exe)", kTrustENoSignature, std::nullopt},
      {R"(C:\Tools\gone.exe)", 0x80070002, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto verdict = signatures.verify_file(c.path);
    EXPECT_EQ(verdict.result, c.result);
    EXPECT_EQ(verdict.leaf_display_name, c.name);
  }
}

TEST_F(SimFileFactsTest, CatalogsHoldTheFilesHashPerAlgorithm) {
  const std::string path = R"(C:\Windows\System32\svchost.exe)";
  // Must match what SetUp writes for this file byte for byte, or the hashes below differ.
  const std::string content = "program Windows/System32/svchost.exe\n";
  Bytes sha256(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(sha256.data(), reinterpret_cast<const unsigned char*>(content.data()),
                     content.size());
  auto tag_of = [](const Bytes& hash) {
    auto tag = text::to_hex(hash);
    for (auto& c : tag) c = static_cast<char>(std::toupper(c));
    return text::to_utf16(tag);
  };

  auto strong = signatures.find_catalog(path, u"SHA256");
  // The outer answer says whether the lookup worked, the inner one whether a catalog was found.
  ASSERT_TRUE(strong);
  ASSERT_TRUE(*strong);
  EXPECT_EQ((*strong)->hash, sha256);
  EXPECT_EQ((*strong)->catalog_file,
            u"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\system.cat");
  auto verdict = signatures.verify_catalog_member(**strong, tag_of(sha256), path);
  EXPECT_EQ(verdict.result, 0u);
  EXPECT_EQ(verdict.leaf_display_name, u"Microsoft Windows Publisher");
  // A member is found by the hash as upper-case hexadecimal only.
  auto lower = text::to_utf16(text::to_hex(sha256));
  EXPECT_EQ(signatures.verify_catalog_member(**strong, lower, path).result, kTrustENoSignature);

  auto weak = signatures.find_catalog(path, std::nullopt);
  ASSERT_TRUE(weak);
  ASSERT_TRUE(*weak);
  // Without an algorithm name the entry marked default answers, with a hash of 20 bytes, the
  // length of SHA-1.
  EXPECT_EQ((*weak)->hash.size(), 20u);
  EXPECT_EQ((*weak)->catalog_file, u"C:\\Cat\\old.cat");
  EXPECT_EQ(signatures.verify_catalog_member(**weak, tag_of((*weak)->hash), path).leaf_display_name,
            u"Microsoft Windows");

  // The older member is one SHA-256 catalog.
  auto signed_file = signatures.find_catalog(R"(C:\Tools\signed.exe)", std::nullopt);
  ASSERT_TRUE(signed_file);
  EXPECT_FALSE(*signed_file);
  auto old = signatures.find_catalog(R"(C:\Tools\signed.exe)", u"SHA256");
  ASSERT_TRUE(old);
  ASSERT_TRUE(*old);
  EXPECT_EQ(signatures.verify_catalog_member(**old, tag_of((*old)->hash), R"(C:\Tools\signed.exe)")
                .leaf_display_name,
            u"Microsoft Windows");

  // A file that changed since its hash was taken no longer verifies.
  std::ofstream(sim.c("Windows/System32/svchost.exe"), std::ios::app) << "patched\n";
  // strong still carries the hash from before the append, so the tag matches its catalog while the
  // file's present content does not.
  EXPECT_EQ(signatures.verify_catalog_member(**strong, tag_of(sha256), path).result,
            kTrustEBadDigest);

  auto none = signatures.find_catalog(R"(C:\Tools\bare.exe)", u"SHA256");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = signatures.find_catalog(R"(C:\Tools\gone.exe)", u"SHA256");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), 2u);
  auto bad = signatures.find_catalog(path, u"MD5");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), 0x80090008u);
}

}  // namespace
}  // namespace pivane::platform::sim
