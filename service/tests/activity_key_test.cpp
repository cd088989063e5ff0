/*
 * Checks that ActivityKey, which holds addresses as bytes and protocols as numbers where it can,
 * stands for exactly one RecordKey. Keys are converted there and back, compared pair by pair with
 * the RecordKeys they came from, and built directly from bytes as well as from texts. The rule
 * behind the cases is that a text becomes bytes or a number only if the same text can be made from
 * them again. The last test covers the cache that shares texts between keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rules/address.hpp"
#include "service/activity/key.hpp"

namespace pivane::service::activity {
namespace {

// All optional fields are set, so a test can change or clear one at a time and know that nothing
// else differs.
RecordKey base_key() {
  return RecordKey{.rule_id = 3,
                   .process = R"(C:\Apps\App.exe)",
                   .service = "Dnscache",
                   .protocol = "TCP",
                   .remote_ip = "203.0.113.7",
                   .remote_port = 443,
                   .decision = Decision::Redirect,
                   .via = "10.8.0.2"};
}

// Serves only to name the two keys when a comparison fails.
std::string text_of(const RecordKey& key) {
  std::string out;
  ipc::append_record_key(out, key);
  return out;
}

// A key reads back as the RecordKey it was made from, whatever its texts: address texts that
// are an address's own become bytes, any other spelling stays a text.
TEST(ActivityKey, ReadsBackAsItsRecordKey) {
  std::vector<RecordKey> keys;
  const std::vector<std::optional<std::string>> addresses{std::nullopt,
                                                          "203.0.113.7",
                                                          "0.0.0.0",
                                                          "::",
                                                          "2001:db8::7",
                                                          "::ffff:10.0.0.5",
                                                          "10.0.0.05",
                                                          "2001:DB8::7",
                                                          "2001:db8:0:0:0:0:0:7",
                                                          "::ffff:a00:5",
                                                          "",
                                                          "not an address",
                                                          "1.2.3.4 ",
                                                          "fe80::1%4"};
  for (const auto& a : addresses) {
    auto k = base_key();
    k.remote_ip = a;
    keys.push_back(k);
    k = base_key();
    k.via = a;
    keys.push_back(k);
  }
  auto k = base_key();
  k.service.reset();
  k.process.clear();
  k.protocol = "proto 253";
  keys.push_back(k);
  for (const auto& key : keys) {
    SCOPED_TRACE(key.remote_ip.value_or("-") + " " + key.via.value_or("-"));
    EXPECT_EQ(record_key(activity_key(key)), key);
  }
}

// Equal exactly when the RecordKeys are, and equal keys hash alike.
TEST(ActivityKey, EqualExactlyWhenTheRecordKeysAre) {
  // Apart from the first, which is the base itself, each key differs from it in one field, so a
  // field left out of the comparison makes two different keys equal.
  std::vector<RecordKey> keys;
  const auto with = [&](auto edit) {
    auto k = base_key();
    edit(k);
    keys.push_back(k);
  };
  with([](RecordKey&) {});
  with([](RecordKey& k) { k.rule_id = 4; });
  with([](RecordKey& k) { k.process = R"(C:\Apps\app.exe)"; });
  with([](RecordKey& k) { k.service.reset(); });
  with([](RecordKey& k) { k.service = ""; });
  with([](RecordKey& k) { k.protocol = "UDP"; });
  // The number 6 has the name "TCP", so "proto 6" is not its text and must not become equal to
  // "TCP" by way of the number.
  with([](RecordKey& k) { k.protocol = "proto 6"; });
  with([](RecordKey& k) { k.remote_ip.reset(); });
  with([](RecordKey& k) { k.remote_ip = "203.0.113.8"; });
  with([](RecordKey& k) { k.remote_ip = "::ffff:203.0.113.7"; });
  with([](RecordKey& k) { k.remote_ip = "203.0.113.07"; });
  with([](RecordKey& k) { k.remote_port = 80; });
  with([](RecordKey& k) { k.decision = Decision::Block; });
  with([](RecordKey& k) { k.via.reset(); });
  with([](RecordKey& k) { k.via = "10.8.0.2 "; });
  with([](RecordKey& k) { k.via = "::a08:2"; });
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      const ActivityKey x = activity_key(a), y = activity_key(b);
      EXPECT_EQ(x == y, a == b) << text_of(a) << " / " << text_of(b);
      // Hashes are compared only for equal keys, as different keys may share one.
      if (x == y) {
        EXPECT_EQ(hash_of(x), hash_of(y));
      }
    }
  }
}

// What the ingest makes from bytes equals what a RecordKey with the same texts makes.
TEST(ActivityKey, BytesAndTextsOfOneKeyAreEqual) {
  const auto v6 = *rules::parse_ipv6("2001:db8::7");
  const auto mapped = rules::Ipv6Addr::from_ipv4_mapped(rules::Ipv4Addr{0x0A000005});
  ActivityKey from_bytes{.rule_id = 3,
                         .process = make_key_text(R"(C:\Apps\App.exe)"),
                         .service = make_key_text("Dnscache"),
                         .protocol = {.number = 6},
                         .remote_ip = key_address(tcp_table::IpAddress(v6)),
                         .remote_port = 443,
                         .decision = Decision::Redirect,
                         .via = key_address(tcp_table::IpAddress(mapped))};
  auto texts = base_key();
  texts.remote_ip = "2001:db8::7";
  texts.via = "::ffff:10.0.0.5";
  EXPECT_EQ(from_bytes, activity_key(texts));
  EXPECT_EQ(hash_of(from_bytes), hash_of(activity_key(texts)));
  EXPECT_EQ(record_key(from_bytes), texts);

  // An IPv4 field reads its first 4 bytes only.
  std::array<std::uint8_t, 16> field{};
  field = {192, 168, 1, 20, 0xAB, 0xAB};
  EXPECT_EQ(key_address(std::span<const std::uint8_t, 16>(field), false),
            key_address(std::optional<std::string>("192.168.1.20")));
  // The same field read as IPv6 uses all 16 bytes: C0 A8, 01 14 and AB AB make the first three
  // groups, and the zeros after them become "::".
  EXPECT_EQ(address_text(key_address(std::span<const std::uint8_t, 16>(field), true)),
            "c0a8:114:abab::");
}

TEST(ActivityKey, AProtocolIsItsNumberWhenItsTextIsThatNumbersName) {
  // An empty second value means that the text is kept as it is. "proto 07" is not how 7 is
  // written, "proto 256" does not fit 8 bits, and "tcp" has the wrong case.
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> cases{
      {"TCP", 6},         {"UDP", 17},     {"ICMPv6", 58}, {"proto 0", 0},
      {"proto 253", 253}, {"proto 6", {}}, {"tcp", {}},    {"proto 256", {}},
      {"proto 07", {}},   {"", {}},        {"SCTP", 132},  {"proto 255", 255}};
  for (const auto& [name, number] : cases) {
    SCOPED_TRACE(name);
    const KeyProtocol p = key_protocol(name);
    EXPECT_EQ(p.text == nullptr, number.has_value());
    if (number) {
      EXPECT_EQ(p.number, *number);
    }
    auto key = base_key();
    key.protocol = name;
    EXPECT_EQ(record_key(activity_key(key)).protocol, name);
  }
  // Two separately made texts are the same by content; a null one equals only another null.
  EXPECT_TRUE(same_text(make_key_text("TCP"), make_key_text("TCP")));
  EXPECT_FALSE(same_text(make_key_text("TCP"), nullptr));
  EXPECT_TRUE(same_text(nullptr, nullptr));
}

TEST(KeyTextCache, MakesEachTextOnceAndStartsAgainWhenFull) {
  KeyTextCache cache;
  int made = 0;
  // Counts its calls, so the test can tell a cached text from one made again.
  const auto make = [&](std::string_view raw) {
    ++made;
    return "<" + std::string(raw) + ">";
  };
  const KeyText first = cache.get("a", make);
  EXPECT_EQ(first->text, "<a>");
  EXPECT_EQ(cache.get(std::string("a"), make), first);
  EXPECT_EQ(made, 1);
  // Bytes that differ only past a NUL are other bytes.
  EXPECT_EQ(cache.get(std::string_view("a\0b", 3), make)->text, std::string("<a\0b>", 5));
  // Starts from the current size to fill the cache exactly to its limit, without triggering the
  // emptying yet.
  for (std::size_t i = cache.size(); i < KeyTextCache::kLimit; ++i)
    cache.get("n" + std::to_string(i), make);
  EXPECT_EQ(cache.size(), KeyTextCache::kLimit);
  // Full: the next new text empties it first; the old text is made again, equal but new.
  EXPECT_EQ(cache.get("new", make)->text, "<new>");
  EXPECT_EQ(cache.size(), 1u);
  const KeyText again = cache.get("a", make);
  EXPECT_NE(again, first);
  // The text of first is still read after the cache dropped it, so a handle must stay usable on
  // its own.
  EXPECT_TRUE(same_text(again, first));
}

}  // namespace
}  // namespace pivane::service::activity
