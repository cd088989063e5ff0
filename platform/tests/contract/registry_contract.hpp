// What every adapter of the registry port does alike, written once and run against each of them.
// An adapter takes part through a harness H, made fresh for every case:
//   Registry& registry()
//   std::unique_ptr<Registry> another()   a second opener, as another process would be
//   std::string base() const       a key of the case's own, below which it works, in full
//   std::string shouting() const   the same key through the short root name, in other letter case
//   static constexpr bool kRefusesNulTexts   whether a text holding a NUL is refused (87)
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "platform/registry.hpp"

namespace pivane::platform::contract {

// GoogleTest builds a new fixture object for each case, so a case starts with its own harness and
// leaves nothing in it for the next. The base class depends on H, which is why the cases reach
// these members through this->.
template <class H>
class RegistryContract : public ::testing::Test {
 protected:
  Registry& reg() { return harness.registry(); }
  // An empty argument gives the base itself without a trailing backslash; "Run" gives the base,
  // one backslash and "Run".
  std::string key(std::string_view below) const {
    return below.empty() ? harness.base() : harness.base() + "\\" + std::string(below);
  }

  H harness;
};

TYPED_TEST_SUITE_P(RegistryContract);

TYPED_TEST_P(RegistryContract, ValuesOfEveryTypeRoundTrip) {
  auto& reg = this->reg();
  const std::string run = this->key(R"(Microsoft\Windows\CurrentVersion\Run)");
  // The values sit at the edges of their types: empty text, an empty list, the largest 32-bit and
  // 64-bit numbers, and binary data with a zero byte inside, which survives only if the length is
  // kept apart from the content.
  const RegValue values[] = {
      RegValue::sz("\"C:\\Program Files\\Pivane\\pivane.exe\" --startup"),
      RegValue::sz("Zoë 日本 🎈"),
      RegValue::sz(""),
      {RegType::ExpandSz, std::string("%SystemRoot%\\x")},
      {RegType::MultiSz, std::vector<std::string>{"BFE", "nsi"}},
      {RegType::MultiSz, std::vector<std::string>{}},
      RegValue::dword(0xFFFFFFFF),
      {RegType::Qword, std::uint64_t{18446744073709551615ULL}},
      {RegType::Binary, std::vector<std::uint8_t>{0x03, 0x00, 0xAB, 0xFF}},
      {RegType::None, std::vector<std::uint8_t>{}},
  };
  // Each value overwrites the one before under the same name, so the stored type has to change
  // along with the data.
  for (const auto& v : values) {
    SCOPED_TRACE(static_cast<int>(v.type));
    ASSERT_TRUE(reg.set_value(run, "Pivane", v));
    auto back = reg.get_value(run, "Pivane");
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, v);
  }
  // The default value has the empty name.
  ASSERT_TRUE(reg.set_value(run, "", RegValue::sz("default")));
  EXPECT_EQ(*reg.get_value(run, "")->text(), "default");
}

TYPED_TEST_P(RegistryContract, KeysAndNamesIgnoreCaseAndShortRootNamesWork) {
  auto& reg = this->reg();
  const std::string run = this->key(R"(Microsoft\Windows\CurrentVersion\Run)");
  ASSERT_TRUE(reg.set_value(run, "Pivane", RegValue::sz("a")));
  // Besides the letter case, this spelling doubles one backslash and ends in another, so empty
  // parts of a path have to be skipped for it to reach the same key.
  const std::string shouting =
      this->harness.shouting() + R"(\microsoft\\Windows\CurrentVersion\RUN\)";
  auto v = reg.get_value(shouting, "PIVANE");
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_EQ(*v->text(), "a");
  // Setting through another spelling changes the same value, keeping the first spelling.
  ASSERT_TRUE(reg.set_value(shouting, "pivane", RegValue::sz("b")));
  // A store that told the spellings apart would list two names here.
  EXPECT_EQ(reg.value_names(run).value(), std::vector<std::string>{"Pivane"});
  EXPECT_EQ(*reg.get_value(run, "Pivane")->text(), "b");
  EXPECT_EQ(reg.subkeys(this->key(R"(Microsoft\Windows\CurrentVersion)")).value(),
            std::vector<std::string>{"Run"});
  // A forward slash belongs to the key's name.
  ASSERT_TRUE(reg.create_key(this->key("a/b")));
  // The vectors are compared in order, so "a/b" has to come before "Microsoft". Sorting by plain
  // bytes would put the capital M first.
  EXPECT_EQ(reg.subkeys(this->key("")).value(), (std::vector<std::string>{"a/b", "Microsoft"}));
}

TYPED_TEST_P(RegistryContract, MissingKeysAndValuesAreErrorTwo) {
  auto& reg = this->reg();
  auto key = [this](std::string_view below) { return this->key(below); };
  const std::string run = key("Run");
  ASSERT_TRUE(reg.set_value(run, "Other", RegValue::sz("x")));
  // The calls return results of different types; this reduces each to its error, or to nothing on
  // success, so that one table can hold them all.
  auto err = [](auto r) -> std::optional<Error> {
    return r ? std::nullopt : std::optional(r.error());
  };
  const struct {
    const char* what;
    std::optional<Error> error;
    std::uint32_t code;
  } cases[] = {
      {"value", err(reg.get_value(run, "Pivane")), win32::kFileNotFound},
      {"key", err(reg.get_value(key("Nope"), "x")), win32::kFileNotFound},
      {"delete value", err(reg.delete_value(run, "Pivane")), win32::kFileNotFound},
      {"delete a value of a missing key", err(reg.delete_value(key("Nope"), "x")),
       win32::kFileNotFound},
      {"delete key", err(reg.delete_key(key("Nope"))), win32::kFileNotFound},
      {"subkeys", err(reg.subkeys(key("Nope"))), win32::kFileNotFound},
      {"value names", err(reg.value_names(key("Nope"))), win32::kFileNotFound},
      {"unknown root", err(reg.get_value(R"(HKXX\Software)", "x")), win32::kInvalidParameter},
      {"empty key", err(reg.create_key("\\")), win32::kInvalidParameter},
      {"delete a root key", err(reg.delete_key("HKCU")), win32::kAccessDenied},
  };
  // The calls have all run by now, in the order of the table. A call that succeeded has no error
  // and stops the case before the error is dereferenced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->os_code(), c.code) << c.error->chain();
  }
  EXPECT_TRUE(reg.get_value(run, "Pivane").error().is_not_found());
}

TYPED_TEST_P(RegistryContract, DeleteValueAndKeyWithEverythingBelow) {
  auto& reg = this->reg();
  const std::string run = this->key(R"(Microsoft\Windows\CurrentVersion\Run)");
  ASSERT_TRUE(reg.set_value(run, "Pivane", RegValue::sz("x")));
  ASSERT_TRUE(reg.set_value(run, "Keep", RegValue::sz("y")));
  // "Keep" names a value inside the tree to be deleted and also a key beside that tree, so the
  // checks below show that the deletion stays within its own branch.
  ASSERT_TRUE(reg.set_value(this->key("Keep"), "Stays", RegValue::dword(1)));
  ASSERT_TRUE(reg.delete_value(run, "pivane"));
  EXPECT_EQ(reg.value_names(run).value(), std::vector<std::string>{"Keep"});
  // The values lie three levels further down. The plain Win32 key deletion refuses a key that has
  // subkeys, so an adapter has to remove the whole tree.
  ASSERT_TRUE(reg.delete_key(this->key("Microsoft")));
  EXPECT_TRUE(reg.get_value(run, "Keep").error().is_not_found());
  EXPECT_EQ(reg.subkeys(this->key("")).value(), std::vector<std::string>{"Keep"});
  EXPECT_EQ(reg.get_value(this->key("Keep"), "Stays")->number(), 1u);
}

TYPED_TEST_P(RegistryContract, ValuesThatCannotBeStoredAsGivenAreRefused) {
  auto& reg = this->reg();
  const std::string run = this->key("Run");
  // This write makes the key exist, so the listing at the end can succeed and show that no refused
  // value was stored.
  ASSERT_TRUE(reg.set_value(run, "Keep", RegValue::sz("x")));
  // Stored as given, these would come back changed: a registry list ends at its first empty text,
  // so "a", "", "b" would read as just "a", and 1 << 32 cut to 32 bits would be 0. The NUL text is
  // built with its length of 3, since a plain literal would stop after "a".
  const struct {
    const char* what;
    RegValue value;
  } cases[] = {
      {"text that is not UTF-8", RegValue::sz("bad \xff")},
      {"text with a NUL", RegValue::sz(std::string("a\0b", 3))},
      {"a list with an empty text", {RegType::MultiSz, std::vector<std::string>{"a", "", "b"}}},
      {"a DWORD beyond 32 bits", {RegType::Dword, std::uint64_t{1} << 32}},
      {"a text type holding a number", {RegType::Sz, std::uint64_t{1}}},
  };
  for (const auto& c : cases) {
    // A value without text is ruled out before the search dereferences it.
    if (!TypeParam::kRefusesNulTexts && c.value.text() &&
        c.value.text()->find('\0') != std::string::npos)
      continue;
    SCOPED_TRACE(c.what);
    auto r = reg.set_value(run, "Bad", c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), win32::kInvalidParameter) << r.error().chain();
  }
  EXPECT_EQ(reg.value_names(run).value(), std::vector<std::string>{"Keep"});
}

TYPED_TEST_P(RegistryContract, ConcurrentWritersLoseNoUpdate) {
  const std::string run = this->key("Run");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The initialiser of own runs on the test's thread, so another() is not called concurrently,
    // and each writer keeps its opener until it ends. The loop variable t is copied because it
    // changes while the writers run.
    writers.emplace_back([&, t, own = this->harness.another()] {
      // The names do not overlap: writer 0 sets v0 to v24, writer 3 sets v300 to v324. Four times
      // 25 gives the 100 names expected below.
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(own->set_value(run, "v" + std::to_string(t * 100 + i), RegValue::dword(i)));
    });
  }
  for (auto& w : writers) w.join();
  // The count is read through the harness's first registry, which wrote none of these values, so
  // it has to see what the other openers stored.
  EXPECT_EQ(this->reg().value_names(run).value().size(), 100u);
}

// A new case has to be listed here as well; GoogleTest reports a defined case that is left out as
// an error.
REGISTER_TYPED_TEST_SUITE_P(RegistryContract, ValuesOfEveryTypeRoundTrip,
                            KeysAndNamesIgnoreCaseAndShortRootNamesWork,
                            MissingKeysAndValuesAreErrorTwo, DeleteValueAndKeyWithEverythingBelow,
                            ValuesThatCannotBeStoredAsGivenAreRefused,
                            ConcurrentWritersLoseNoUpdate);

}  // namespace pivane::platform::contract
