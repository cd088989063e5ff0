// The envelope of a message the page posts: parse_incoming against strict JSON, with the
// payload as a generic parse reads it, and the reply texts the host answers with.
#include <nlohmann/json.hpp>
#include <string>

#include "app/command/page_envelopes.hpp"
#include "common/text.hpp"
#include "fuzz/check.hpp"
#include "fuzz/json_facts.hpp"

namespace {

using namespace pivane;
using Json = nlohmann::json;

// What a well-formed text must read as, when its numbers all fit a double.
struct Expected {
  bool accepted = false;
  std::optional<std::uint64_t> id;
  std::string type;
  Json payload;  // null when absent
};

bool is_id(const Json& value) { return value.is_null() || value.is_number_unsigned(); }

Expected expected_of(const Json& root, const fuzz::JsonFacts& facts) {
  Expected e;
  if (facts.depth > json::kMaxDepth) return e;
  const Json* id = nullptr;
  const Json* type = nullptr;
  const Json* payload = nullptr;
  if (root.is_object()) {
    int ids = 0, types = 0, payloads = 0;
    for (const auto& key : facts.root_keys) {
      ids += key == "id";
      types += key == "type";
      payloads += key == "payload";
    }
    if (types != 1 || ids > 1 || payloads > 1) return e;
    id = ids ? &root["id"] : nullptr;
    type = &root["type"];
    payload = payloads ? &root["payload"] : nullptr;
  } else if (root.is_array()) {
    if (root.size() < 2 || root.size() > 3) return e;
    id = &root[0];
    type = &root[1];
    payload = root.size() == 3 ? &root[2] : nullptr;
  } else {
    return e;
  }
  if (!type->is_string() || (id && !is_id(*id))) return e;
  e.accepted = true;
  if (id && !id->is_null()) e.id = id->get<std::uint64_t>();
  e.type = type->get<std::string>();
  if (payload) e.payload = *payload;
  return e;
}

// A reply text is one JSON object with the members in their order.
Json read_reply(const std::string& text) {
  fuzz::require(text::is_valid_utf8(text), "a reply is valid UTF-8", text);
  Json reply = Json::parse(text, nullptr, false);
  fuzz::require(!reply.is_discarded() && reply.is_object(), "a reply is a JSON object", text);
  fuzz::require(text.starts_with(R"({"id":)"), "a reply starts with its id", text);
  return reply;
}

void check_replies(const command::Incoming& message) {
  const std::uint64_t id = message.id.value_or(0);
  // The answer to a request whose payload did not decode.
  if (!message.payload) {
    const std::string error = command::describe_payload_error(message.payload.error());
    const std::string text = command::build_error_reply_text(id, error);
    const Json reply = read_reply(text);
    fuzz::require(
        reply.size() == 3 && reply["id"] == id && reply["ok"] == false && reply["error"] == error,
        "a payload failure is answered with its text", text);
    return;
  }
  // The host's writer of a JSON result gives the value back.
  const std::string text = command::build_value_reply_text(id, *message.payload);
  const Json reply = read_reply(text);
  fuzz::require(reply.size() == 3 && reply["id"] == id && reply["ok"] == true,
                "a result reply holds id, ok and result", text);
  fuzz::require(reply["result"] == *message.payload, "a result reply holds the value written",
                text);
  // And the envelope reads its own payload back the same, whatever the form.
  auto again = command::parse_incoming(R"({"type":"x","payload":)" + reply["result"].dump() + "}");
  fuzz::require(again && again->payload && *again->payload == *message.payload,
                "a payload written out reads back the same", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto read = command::parse_incoming(text);
  if (!read) {
    fuzz::require_position(read.error());
  } else {
    fuzz::require(text::is_valid_utf8(text), "a message read is valid UTF-8", text);
    fuzz::require(text::is_valid_utf8(read->type), "the type is valid UTF-8");
    check_replies(*read);
  }

  if (!text::is_valid_utf8(text)) {
    fuzz::require(!read, "text that is not UTF-8 is refused");
    return 0;
  }
  // The JSON library skips a leading byte-order mark; a page message is JSON text alone.
  if (text.starts_with("\xEF\xBB\xBF")) {
    fuzz::require(!read, "a leading byte-order mark is refused", text);
    return 0;
  }
  const fuzz::JsonFacts facts = fuzz::json_facts(text, "payload", 2);
  if (!facts.grammar) {
    fuzz::require(!read, "the envelope reader accepts only JSON", text);
    return 0;
  }
  if (!facts.in_range) return 0;  // a number beyond a double is refused only where it is read
  const Json root = Json::parse(text);
  const Expected expected = expected_of(root, facts);
  if (!expected.accepted) {
    fuzz::require(!read, "the envelope reader refuses what the envelope's rules refuse", text);
    return 0;
  }
  if (!read) fuzz::broken("the envelope reader reads a well-formed message", read.error().chain());
  fuzz::require(read->id == expected.id && read->type == expected.type,
                "the envelope's id and type are as written", text);
  if (facts.repeat_inside) {
    fuzz::require(!read->payload && read->payload.error().message() ==
                                        "duplicate field `" + *facts.repeat_inside + "`",
                  "a key given twice in the payload is the payload's failure", text);
  } else {
    fuzz::require(read->payload.has_value(), "a payload without a repeated key reads", text);
    fuzz::require(*read->payload == expected.payload, "the payload is as a generic parse reads it",
                  text);
  }
  return 0;
}
