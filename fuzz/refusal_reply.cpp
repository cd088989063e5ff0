// The body the feedback website sends with a refusal: its two texts against strict JSON read
// by the reply's rules, and the sentences and log lines made from them.
#include <nlohmann/json.hpp>
#include <string>

#include "app/feedback/website.hpp"
#include "common/text.hpp"
#include "fuzz/check.hpp"
#include "fuzz/json_facts.hpp"

namespace {

using namespace pivane;
using namespace pivane::feedback;
using Json = nlohmann::json;

// An object (missing keys empty, others ignored) or an array of at most two texts, error
// then reason; anything else both empty.
RefusalReply expected_reply(const Json& root, const fuzz::JsonFacts& facts) {
  RefusalReply r;
  if (root.is_object()) {
    for (const std::string_view key : {"error", "reason"})
      if (std::count(facts.root_keys.begin(), facts.root_keys.end(), key) > 1) return {};
    for (auto [key, slot] : {std::pair{"error", &r.error}, std::pair{"reason", &r.reason}}) {
      auto it = root.find(key);
      if (it == root.end()) continue;
      if (!it->is_string()) return {};
      *slot = it->get<std::string>();
    }
    return r;
  }
  if (root.is_array() && root.size() <= 2) {
    for (std::size_t i = 0; i < root.size(); ++i) {
      if (!root[i].is_string()) return {};
      (i == 0 ? r.error : r.reason) = root[i].get<std::string>();
    }
    return r;
  }
  return {};
}

bool one_printable_line(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text_of(data, size);
  const RefusalReply reply = deserialize_refusal_reply(body);

  // What the user reads and what the log keeps.
  const Refused refused{.status = 422, .reason = reply.reason, .error = reply.error};
  const std::string sentence = website_error_text(refused, "pivane.app");
  fuzz::require(reply.error.empty() || sentence == reply.error,
                "the server's own error text is passed on exactly");
  const std::string logged = describe_website_error(refused);
  fuzz::require(one_printable_line(logged), "a refusal's log line stays one line", logged);

  const bool read = reply != RefusalReply{};
  if (!text::is_valid_utf8(body)) {
    fuzz::require(!read, "a body that is not UTF-8 gives no texts");
    return 0;
  }
  fuzz::require(text::is_valid_utf8(reply.error) && text::is_valid_utf8(reply.reason),
                "the texts read are valid UTF-8");
  const fuzz::JsonFacts facts = fuzz::json_facts(body);
  if (!facts.grammar) {
    fuzz::require(!read, "a body that is not JSON gives no texts", body);
    return 0;
  }
  // A number beyond a double is skipped where it is unknown; the generic parse cannot hold it.
  if (!facts.in_range) return 0;
  const RefusalReply expected = expected_reply(Json::parse(body), facts);
  fuzz::require(reply == expected, "the body's texts are read by the reply's rules", body);
  return 0;
}
