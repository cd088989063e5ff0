/*
 * Loads version information from real files and checks the raw bytes that come back. A load turns
 * a path into a block or a Windows error code, and a query on the block turns an inner path into
 * bytes or nothing. Small helpers build the file paths and read numbers and UTF-16 text out of
 * those bytes. The string test needs two steps, because the translation entry read first supplies
 * part of the path for the string values.
 */
#include "platform/win32/win32_version_resources.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

std::string system_file(std::string_view name) {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return narrow(std::wstring_view(folder, n)) + "\\" + std::string(name);
}

// A null module handle stands for the running program, so this is the path of the test itself.
std::string own_image() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return narrow(std::wstring_view(path, n));
}

// Copies the bytes because an offset into the vector need not be aligned for a direct read. The
// caller has to make sure that four bytes exist at the offset; the tests assert the size first.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// Rounds down to whole units, so 5 bytes would give 2 units and lose the last byte. That is why
// the string test checks for an even byte count separately.
std::u16string units_of(const std::vector<std::uint8_t>& bytes) {
  std::u16string out(bytes.size() / 2, u'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

TEST(Win32VersionResources, ASystemLibraryHasItsFixedInformation) {
  Win32VersionResources versions;
  auto block = versions.load(system_file("kernel32.dll"));
  ASSERT_TRUE(block.has_value()) << block.error();
  auto fixed = (*block)->query(u"\\");
  ASSERT_TRUE(fixed.has_value());
  ASSERT_EQ(fixed->size(), kFixedFileInfoBytes);
  EXPECT_EQ(u32_at(*fixed, 0), 0xFEEF04BDu);              // its signature
  // These are the high and low halves of the file version. Joining them with OR accepts a version
  // in which only one half is nonzero.
  EXPECT_NE(u32_at(*fixed, 8) | u32_at(*fixed, 12), 0u);  // a file version
}

TEST(Win32VersionResources, TheFirstTranslationNamesTheStringValues) {
  Win32VersionResources versions;
  auto block = versions.load(system_file("kernel32.dll"));
  ASSERT_TRUE(block.has_value()) << block.error();
  auto translations = (*block)->query(u"\\VarFileInfo\\Translation");
  ASSERT_TRUE(translations.has_value());
  ASSERT_GE(translations->size(), 4u);
  EXPECT_EQ(translations->size() % 4, 0u);
  // An entry is a 16-bit language followed by a 16-bit code page, each written as four padded hex
  // digits. Language 0x0409 with code page 0x04b0 gives "040904b0".
  const std::string table =
      fmt::format("{:04x}{:04x}", u16_at(*translations, 0), u16_at(*translations, 2));

  for (const char* name : {"FileDescription", "FileVersion", "ProductName"}) {
    const std::string path = fmt::format("\\StringFileInfo\\{}\\{}", table, name);
    // The path is plain ASCII, so widening it one char at a time yields correct UTF-16.
    auto value = (*block)->query(std::u16string(path.begin(), path.end()));
    ASSERT_TRUE(value.has_value()) << name;
    const std::u16string units = units_of(*value);
    EXPECT_EQ(value->size() % 2, 0u) << name;
    // At least one character besides the terminator.
    ASSERT_GE(units.size(), 2u) << name;
    EXPECT_EQ(units.back(), u'\0') << name;  // the resource keeps the terminator
    EXPECT_EQ(units.find(u'\0'), units.size() - 1) << name;
  }
  // The names are looked up without regard to case, and still count UTF-16 units.
  const std::string upper = fmt::format("\\STRINGFILEINFO\\{}\\FILEDESCRIPTION", table);
  const std::string exact = fmt::format("\\StringFileInfo\\{}\\FileDescription", table);
  // Two empty results would also be equal, but the loop above has already shown that the exact
  // path has a value.
  EXPECT_EQ((*block)->query(std::u16string(upper.begin(), upper.end())),
            (*block)->query(std::u16string(exact.begin(), exact.end())));
}

TEST(Win32VersionResources, AValueThatIsNotThereIsNone) {
  Win32VersionResources versions;
  auto block = versions.load(system_file("kernel32.dll"));
  ASSERT_TRUE(block.has_value()) << block.error();
  EXPECT_EQ((*block)->query(u"\\StringFileInfo\\ffffffff\\FileDescription"), std::nullopt);
  EXPECT_EQ((*block)->query(u"\\VarFileInfo\\NoSuchTable"), std::nullopt);
}

// A file of text in the temporary folder, deleted again with its owner.
struct TextFile {
  // On failure the path stays empty, which the test asserts against and the destructor checks
  // before deleting. GetTempFileNameW creates the file while choosing a unique name, so
  // CREATE_ALWAYS then replaces an existing file.
  TextFile() {
    wchar_t folder[MAX_PATH], name[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"pvr", 0, name)) return;
    path = narrow(name);
    // Share mode 0 keeps others from opening the file while this handle is open, so it must be
    // closed before the file is loaded.
    UniqueHandle file(CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    // 13 is the length of the text without its terminator.
    WriteFile(file.get(), "not a program", 13, &written, nullptr);
  }
  ~TextFile() {
    if (!path.empty()) DeleteFileW(wide(path).c_str());
  }
  std::string path;
};

TEST(Win32VersionResources, FilesWithoutAResourceAnswerWindowsErrorCodes) {
  Win32VersionResources versions;
  const TextFile text_file;
  ASSERT_FALSE(text_file.path.empty());
  struct Case {
    std::string path;
    std::uint32_t code;
  };
  const Case cases[] = {
      // This test program is built without any resources at all.
      {own_image(), ERROR_RESOURCE_DATA_NOT_FOUND},
      {system_file("pivane-no-such-file.dll"), ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    auto block = versions.load(c.path);
    ASSERT_FALSE(block.has_value()) << c.path;
    EXPECT_EQ(block.error(), c.code) << c.path;
  }
  // What a file that is no program answers differs between versions of Windows.
  auto text = versions.load(text_file.path);
  ASSERT_FALSE(text.has_value());
  // 0 would mean success, so any other code is accepted.
  EXPECT_NE(text.error(), 0u);
}

}  // namespace
}  // namespace pivane::platform::w32
