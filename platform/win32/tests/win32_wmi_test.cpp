/*
 * Runs real WMI queries and checks the rows that come back, using data any machine has: its
 * processes and its operating system. A test gets a connection from cimv2, queries a class for
 * named properties and drains the result with all_rows. Results are layered: an error, an empty
 * row for the end, or a row whose properties map names to variant values. The last test covers
 * what must be refused, both at connecting and at querying.
 */
#include "platform/win32/win32_wmi.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

// Reads until the end or the first error. An error is recorded as a test failure and the rows read
// so far are returned, so callers still check the size.
std::vector<WmiRow> all_rows(WmiRows& rows) {
  std::vector<WmiRow> out;
  for (;;) {
    auto row = rows.next();
    // The text after << is evaluated only when the check fails, so error() is never called on a
    // result that holds a value.
    EXPECT_TRUE(row) << row.error().chain();
    if (!row || !*row) return out;
    out.push_back(std::move(**row));
  }
}

// Wine and Windows spell some names differently ("ProcessID", "ProcessId"); a row keeps the
// class's spelling.
const WmiValue* property(const WmiRow& row, std::string_view name) {
  // The lengths are compared first because std::equal takes its length from the key alone and
  // could otherwise read past the end of name. The returned pointer leads into the row and is
  // valid only as long as the row is.
  for (const auto& [key, value] : row.properties)
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &value;
  return nullptr;
}

// The Win32Wmi object ends with this function, so the connection has to work without it. On
// failure the result is null and the failure is already recorded; callers assert on it before use.
std::unique_ptr<WmiConnection> cimv2() {
  Win32Wmi wmi;
  auto connection = wmi.connect("ROOT\\CIMV2");
  EXPECT_TRUE(connection) << connection.error().chain();
  return connection ? std::move(*connection) : nullptr;
}

TEST(Win32Wmi, ProcessesComeWithTheirNumbersAndNamesOnly) {
  auto connection = cimv2();
  ASSERT_TRUE(connection);
  auto rows = connection->query("Win32_Process", {"ProcessId", "Name"});
  ASSERT_TRUE(rows) << rows.error().chain();
  const auto list = all_rows(**rows);
  ASSERT_FALSE(list.empty());
  bool found_self = false;
  for (const auto& row : list) {
    // Exactly the two requested properties, with no key or system property added.
    EXPECT_EQ(row.properties.size(), 2u);
    const WmiValue* pid = property(row, "ProcessId");
    ASSERT_TRUE(pid);
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(*pid));
    // Every row must have a numeric id, but only the test's own process has a name known in
    // advance.
    if (std::get<std::uint64_t>(*pid) != GetCurrentProcessId()) continue;
    found_self = true;
    const WmiValue* image = property(row, "Name");
    ASSERT_TRUE(image);
    // WMI gives the file name without its folder. In C:\t\a.exe the last backslash is at index 4,
    // so the text from 5 on is a.exe. Without a backslash npos + 1 wraps to 0 and the whole text
    // is kept.
    const std::wstring self_path = program_file().value();
    EXPECT_EQ(std::get<std::string>(*image),
              narrow(self_path.substr(self_path.find_last_of(L'\\') + 1)));
  }
  EXPECT_TRUE(found_self);
  // The end stays the end.
  auto after = (*rows)->next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(Win32Wmi, NamesComeInTheClassSpellingAndWideNumbersAsNumbers) {
  auto connection = cimv2();
  ASSERT_TRUE(connection);
  // Asked for in the wrong case on purpose: the lookups below use the exact spelling, so they
  // succeed only if the row takes its names from the class.
  auto rows =
      connection->query("win32_operatingsystem", {"caption", "TOTALVISIBLEMEMORYSIZE", "Version"});
  ASSERT_TRUE(rows) << rows.error().chain();
  const auto list = all_rows(**rows);
  ASSERT_EQ(list.size(), 1u);
  const auto& p = list[0].properties;
  ASSERT_TRUE(p.contains("Caption"));
  EXPECT_FALSE(std::get<std::string>(p.at("Caption")).empty());
  ASSERT_TRUE(p.contains("Version"));
  EXPECT_NE(std::get<std::string>(p.at("Version")).find('.'), std::string::npos);
  // A 64-bit integer, which WMI hands over as text.
  ASSERT_TRUE(p.contains("TotalVisibleMemorySize"));
  EXPECT_GT(std::get<std::uint64_t>(p.at("TotalVisibleMemorySize")), 0u);
}

TEST(Win32Wmi, AStarAsksForEveryPropertyTheInstanceHas) {
  auto connection = cimv2();
  ASSERT_TRUE(connection);
  auto rows = connection->query("Win32_OperatingSystem", {"*"});
  ASSERT_TRUE(rows) << rows.error().chain();
  const auto list = all_rows(**rows);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_GT(list[0].properties.size(), 3u);
  EXPECT_TRUE(list[0].properties.contains("Caption"));
  // System properties are not the class's own.
  EXPECT_FALSE(list[0].properties.contains("__CLASS"));
}

TEST(Win32Wmi, RowsCanBeReadOnAnotherThread) {
  auto connection = cimv2();
  ASSERT_TRUE(connection);
  auto rows = connection->query("Win32_OperatingSystem", {"Caption"});
  ASSERT_TRUE(rows);
  std::vector<WmiRow> list;
  // The new thread does no COM setup of its own, so reading the rows must not depend on the caller
  // for it. The join comes before list is read, so the two threads never touch it together.
  std::thread([&] { list = all_rows(**rows); }).join();
  EXPECT_EQ(list.size(), 1u);
}

TEST(Win32Wmi, RefusedNamespacesClassesAndQueriesFail) {
  Win32Wmi wmi;
  auto bad_namespace = wmi.connect("ROOT\\PivaneNoSuchNamespace");
  ASSERT_FALSE(bad_namespace);
  EXPECT_EQ(bad_namespace.error().chain(), "Invalid namespace (0x8004100e)");
  auto connection = cimv2();
  ASSERT_TRUE(connection);
  // Names that could carry more than a name into the query are refused before WMI sees them.
  struct Case {
    const char* class_name;
    std::vector<std::string> properties;
    const char* error;
  };
  const Case cases[] = {
      {"Win32_Process; DROP", {"Name"}, "Invalid class (0x80041010)"},
      {"Win32_Process", {"Name FROM Win32_Service --"}, "Invalid query (0x80041017)"},
      {"Win32_Process", {}, "Invalid query (0x80041017)"},
  };
  for (const auto& c : cases) {
    auto rows = connection->query(c.class_name, c.properties);
    ASSERT_FALSE(rows) << c.class_name;
    EXPECT_EQ(rows.error().chain(), c.error) << c.class_name;
  }
}

}  // namespace
}  // namespace pivane::platform::w32
