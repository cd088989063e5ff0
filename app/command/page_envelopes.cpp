/*
 * Turns the page's message texts into Incoming records and builds the reply and push texts that go
 * back. One IncomingReader walks a text from start to end; its faults are thrown and become a
 * failed Result in parse_incoming. For the way back, success_reply and push_into write the
 * envelope and let a callback append the payload in the middle. If that callback throws, the
 * partial text is dropped: a reply becomes the internal error, a push the empty text.
 */
#include "app/command/page_envelopes.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include "app/updates/update_check.hpp"
#include "common/json.hpp"
#include "common/json_records.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace pivane::command {
namespace {

using Json = nlohmann::json;
using json::records::Fault;
using json::records::Kind;
using json::records::TextSource;

// The offset of the first byte that starts no valid UTF-8 sequence, for a text known to
// hold one.
std::size_t first_invalid_utf8(std::string_view text) {
  // Unsigned, since a signed char from 0x80 up would be negative and pass the ASCII test below.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    // U8_NEXT counts in 32 bits, so it gets a window of at most U8_MAX_LENGTH bytes from i, not
    // the whole text. Near the end the window shrinks to what is left, and a sequence cut off
    // there counts as invalid.
    const auto window =
        static_cast<std::int32_t>(std::min<std::size_t>(U8_MAX_LENGTH, text.size() - i));
    std::int32_t k = 0;
    UChar32 c;
    U8_NEXT(bytes + i, k, window, c);
    if (c < 0) return i;
    i += static_cast<std::size_t>(k);
  }
  return text.size();
}

// A whole number, or a number with a fraction or exponent, as a JSON value holds it. Whole
// numbers beyond 64 bits become floating point, as in any generic parse, and so does -0,
// which has no integer form.
Json number_value(TextSource& s, const TextSource::Lexeme& n) {
  const char* first = n.text.data();
  const char* last = first + n.text.size();
  // 18446744073709551616 makes from_chars report an overflow, and -0 parses to i == 0; both fall
  // through to strtod and come out as 1.8446744073709552e19 and -0.0.
  if (!n.is_float) {
    if (!n.negative) {
      std::uint64_t u = 0;
      if (auto [end, ec] = std::from_chars(first, last, u); ec == std::errc() && end == last)
        return Json(u);
    } else {
      std::int64_t i = 0;
      if (auto [end, ec] = std::from_chars(first, last, i);
          ec == std::errc() && end == last && i != 0)
        return Json(i);
    }
  }
  // The scanner has checked the number's grammar; strtod rounds it as from_chars would, and
  // libc++ 16 (the fuzz build) has no from_chars for double.
  const double d = std::strtod(std::string(n.text).c_str(), nullptr);
  // 1e999 becomes infinity, which JSON cannot write; a number too small, such as 1e-999, passes as
  // zero.
  if (std::isinf(d)) throw s.error("number out of range");
  return Json(d);
}

// One Incoming text. Faults travel as the scanner's exceptions and end the read.
class IncomingReader {
 public:
  explicit IncomingReader(std::string_view text) : s_(text, json::kMaxDepth) {}

  Incoming read() {
    Incoming message;
    switch (s_.peek()) {
      case Kind::Object:
        read_members(message);
        break;
      case Kind::Array:
        read_elements(message);
        break;
      default:
        throw invalid_type("struct Incoming");
    }
    s_.finish();
    // Set only after finish(): a syntax fault anywhere in the text has thrown by now and fails the
    // whole message, while a repeated key inside the payload leaves id and type readable, so a
    // request can still be answered.
    if (payload_fault_) message.payload = fail(std::move(*payload_fault_));
    return message;
  }

 private:
  enum Field { kId, kType, kPayload, kOther };

  static Field field_of(std::string_view key) {
    if (key == "id") return kId;
    if (key == "type") return kType;
    if (key == "payload") return kPayload;
    return kOther;
  }

  void read_members(Incoming& message) {
    s_.begin_object();
    std::array<bool, 3> seen{};
    while (s_.next_key(key_)) {
      const Field field = field_of(key_);
      // Skipped ahead of the duplicate test, as seen has no slot for kOther; unknown members may
      // therefore repeat.
      if (field == kOther) {
        s_.skip_value();
        continue;
      }
      if (seen[field]) throw s_.error_after_key(fmt::format("duplicate field `{}`", key_));
      seen[field] = true;
      read_field(field, message);
    }
    s_.end_object();
    // A missing id leaves none, which makes the message a command, and a missing payload leaves
    // the initial value; only type has to be there.
    if (!seen[kType]) throw s_.error("missing field `type`");
  }

  // [id, type, payload]: the payload may be left out, nothing else.
  void read_elements(Incoming& message) {
    static constexpr std::string_view kTooShort =
        "invalid length 1, expected struct Incoming with 3 elements";
    s_.begin_array();
    // The array form has no way to leave out the id: a command puts null in the first place.
    for (const Field field : {kId, kType}) {
      if (!s_.next_element()) {
        s_.end_array();
        throw s_.error(kTooShort);
      }
      read_field(field, message);
    }
    if (s_.next_element()) read_field(kPayload, message);
    s_.expect_array_end(3);
    s_.end_array();
  }

  void read_field(Field field, Incoming& message) {
    switch (field) {
      case kId:
        message.id = read_id();
        break;
      case kType:
        if (s_.peek() != Kind::String) throw invalid_type("a string");
        s_.read_string_into(message.type);
        break;
      case kPayload:
        message.payload = read_value();
        break;
      case kOther:
        break;
    }
  }

  // Null, or a whole number from 0 to 18446744073709551615 read from its digits.
  std::optional<std::uint64_t> read_id() {
    const Kind kind = s_.peek();
    if (kind == Kind::Null) {
      s_.read_null();
      return std::nullopt;
    }
    if (kind != Kind::Number) throw invalid_type("u64");
    const TextSource::Lexeme n = s_.read_number_text();
    if (n.is_float)
      throw s_.error(json::invalid_type(number_value(s_, n), "u64", json::FoundStyle::Page));
    // Negative numbers, -0 among them, and those past 64 bits fall through to the range failure
    // below, which quotes the digits as sent.
    if (!n.negative) {
      const char* last = n.text.data() + n.text.size();
      std::uint64_t id = 0;
      if (auto [end, ec] = std::from_chars(n.text.data(), last, id);
          ec == std::errc() && end == last)
        return id;
    }
    throw s_.error(fmt::format("invalid value: integer `{}`, expected u64", n.text));
  }

  // The value at the scanner, described as the payload decoders describe what they found.
  Fault invalid_type(std::string_view expected) {
    switch (s_.peek()) {
      case Kind::Array:
        return s_.error(json::invalid_type(Json::array(), expected, json::FoundStyle::Page));
      case Kind::Object:
        return s_.error(json::invalid_type(Json::object(), expected, json::FoundStyle::Page));
      default:
        break;
    }
    // Reading can fail by itself, for example on 1e999; that fault is then reported instead of the
    // type.
    const Json found = read_value();  // a scalar, consumed as the description needs it
    return s_.error(json::invalid_type(found, expected, json::FoundStyle::Page));
  }

  // Any JSON value, built as it is read so that a key given twice in an object is seen (a
  // generic parse would keep the last one silently). Nesting is bounded by the scanner.
  Json read_value() {
    switch (s_.peek()) {
      case Kind::Null:
        s_.read_null();
        return Json();
      case Kind::Bool:
        return Json(s_.read_bool());
      case Kind::Number:
        return number_value(s_, s_.read_number_text());
      case Kind::String: {
        Json value(Json::value_t::string);
        s_.read_string_into(value.get_ref<std::string&>());
        return value;
      }
      case Kind::Array: {
        Json value(Json::value_t::array);
        auto& elements = value.get_ref<Json::array_t&>();
        s_.begin_array();
        while (s_.next_element()) elements.push_back(read_value());
        s_.end_array();
        return value;
      }
      case Kind::Object:
        break;
    }
    Json value(Json::value_t::object);
    auto& members = value.get_ref<Json::object_t&>();
    s_.begin_object();
    std::string key;
    while (s_.next_key(key)) {
      auto [member, added] = members.try_emplace(std::move(key));
      // try_emplace leaves key untouched when the member is already there, so it can still be
      // named here. The first repeat is remembered and reading goes on, the later value replacing
      // the earlier, so that the rest of the text is still checked.
      if (!added && !payload_fault_) payload_fault_ = fmt::format("duplicate field `{}`", key);
      member->second = read_value();
    }
    s_.end_object();
    return value;
  }

  TextSource s_;
  std::string key_;
  // The first repeated key met inside the payload, at any depth. It is not reset between reads, so
  // a reader serves one text.
  std::optional<std::string> payload_fault_;
};

// Texts that reach the page are valid UTF-8: bad bytes from a record's source (a file, a
// program's name) are written as U+FFFD rather than spoiling the whole message. They can
// only sit inside strings, so the JSON stays whole.
std::string valid_utf8(std::string text) {
  if (text::is_valid_utf8(text)) return text;
  return text::from_utf16_lossy(text::to_utf16(text));
}

// Leaves the object open: the caller appends the other members and the closing brace.
void append_id(std::string& out, std::uint64_t id) {
  out += R"({"id":)";
  json::write::number(out, id);
}

std::string error_reply(std::uint64_t id, std::string_view error) {
  std::string out;
  append_id(out, id);
  out += R"(,"ok":false,"error":)";
  json::append_quoted(out, error);
  out += '}';
  return valid_utf8(std::move(out));
}

// write appends the result alone, as one JSON value: for id 7 and null the text is
// {"id":7,"ok":true,"result":null}. The string lives inside the try, so whatever write left behind
// when it threw never reaches the error reply.
template <class Write>
std::string success_reply(std::uint64_t id, Write&& write) {
  try {
    std::string out;
    append_id(out, id);
    out += R"(,"ok":true,"result":)";
    write(out);
    out += '}';
    return valid_utf8(std::move(out));
  } catch (const std::exception& e) {
    log::error(kCommandLogTarget, "Could not write the reply to request {}: {}", id, e.what());
  }
  return build_error_reply_text(id, kInternalErrorText);
}

// Into `out`, cleared first and keeping its capacity.
template <class Write>
void push_into(std::string& out, std::string_view channel, Write&& write) {
  out.clear();
  try {
    out += R"({"channel":)";
    json::append_quoted(out, channel);
    out += R"(,"payload":)";
    write(out);
    out += '}';
    // Valid text is moved through valid_utf8 and back with its buffer, which is how out keeps its
    // capacity; text that needs repair comes back in a new buffer.
    out = valid_utf8(std::move(out));
    return;
  } catch (const std::exception& e) {
    log::error(kCommandLogTarget, "Could not write the {} push: {}", channel, e.what());
  }
  out.clear();
}

template <class Write>
std::string push(std::string_view channel, Write&& write) {
  std::string out;
  push_into(out, channel, write);
  return out;
}

}  // namespace

Result<Incoming> parse_incoming(std::string_view text) {
  // The whole text is checked before the reader starts, so bad UTF-8 is reported ahead of any
  // syntax fault, and first_invalid_utf8 is called only when there is something to find.
  if (!text::is_valid_utf8(text)) {
    const auto at = json::position_of(text, first_invalid_utf8(text));
    return fail(fmt::format("invalid unicode code point at line {} column {}", at.line, at.column));
  }
  try {
    return IncomingReader(text).read();
  } catch (const Fault& fault) {
    return fail(fault.text);
  } catch (const std::exception& e) {
    return fail(fmt::format("could not read the message: {}", e.what()));
  }
}

std::optional<Incoming> read_incoming(std::string_view text) {
  auto message = parse_incoming(text);
  if (!message) {
    // The failure can quote what the page sent, such as an out-of-range id with any number of
    // digits, so it is cut before it is logged.
    log::warn(kCommandLogTarget, "Ignoring malformed page message: {}",
              text::cut_outside_text(message.error().message()));
    return std::nullopt;
  }
  return std::move(*message);
}

std::string describe_payload_error(const Error& error) {
  return text::cut_outside_text(error.message());
}

// success_reply ends here when its own writing failed, so a second failure has no fallback left:
// it is logged and the empty text returned.
std::string build_error_reply_text(std::uint64_t id, std::string_view error) {
  try {
    return error_reply(id, error);
  } catch (const std::exception& e) {
    log::error(kCommandLogTarget, "Could not write the reply to request {}: {}", id, e.what());
    return {};
  }
}

std::string build_reply_text(std::uint64_t id, const ReplyOutcome<std::uint32_t>& group_id) {
  if (!group_id) return build_error_reply_text(id, group_id.error());
  return success_reply(id, [&](std::string& out) { json::write::number(out, *group_id); });
}

std::string build_reply_text(std::uint64_t id, const ReplyOutcome<void>& nothing) {
  if (!nothing) return build_error_reply_text(id, nothing.error());
  return success_reply(id, [](std::string& out) { out += "null"; });
}

std::string build_reply_text(std::uint64_t id, const ReplyOutcome<core::SettingsView>& settings) {
  if (!settings) return build_error_reply_text(id, settings.error());
  return success_reply(id, [&](std::string& out) { core::append_settings_view(out, *settings); });
}

std::string build_result_reply_text(std::uint64_t id,
                                    const std::function<void(std::string&)>& write) {
  return success_reply(id, write);
}

std::string build_value_reply_text(std::uint64_t id, const Json& result) {
  return success_reply(id, [&](std::string& out) {
    // Compact, with non-ASCII characters left as they are. The replace handler writes bad UTF-8 as
    // U+FFFD; the default one would throw and turn the reply into an internal error.
    out += result.dump(-1, ' ', false, Json::error_handler_t::replace);
  });
}

std::optional<std::string_view> push_text_channel(std::string_view text) {
  // Channel names need no escapes, so the name runs to the next quotation mark.
  constexpr std::string_view kStart = R"({"channel":")";
  // This has to match the opening that push_into writes, byte for byte. A reply opens with {"id":
  // and gives none. For {"channel":"rules","payload":[]} the result is rules, a view into text
  // that lives no longer than the text does.
  if (!text.starts_with(kStart)) return std::nullopt;
  const std::size_t end = text.find('"', kStart.size());
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(kStart.size(), end - kStart.size());
}

// The payload's type picks the writer, but nothing ties it to the channel name: the caller has to
// pair them.
std::string build_push_text(std::string_view channel, const core::ModeView& payload) {
  return push(channel, [&](std::string& out) { core::append_mode_view(out, payload); });
}

std::string build_push_text(std::string_view channel, const core::OfferView& payload) {
  return push(channel, [&](std::string& out) { core::append_offer_view(out, payload); });
}

std::string build_push_text(std::string_view channel, const core::ThemeView& payload) {
  return push(channel, [&](std::string& out) { core::append_theme_view(out, payload); });
}

std::string build_push_text(std::string_view channel, const core::ShellSelection& payload) {
  return push(channel, [&](std::string& out) { core::append_shell_selection(out, payload); });
}

std::string build_push_text(std::string_view channel, const core::ActivityColumns& payload) {
  return push(channel, [&](std::string& out) {
    // A std::map of strings is in byte order of its keys already.
    out += '{';
    bool first = true;
    for (const auto& [column, visible] : payload) {
      if (!first) out += ',';
      first = false;
      json::append_quoted(out, column);
      out += ':';
      json::write::boolean(out, visible);
    }
    out += '}';
  });
}

std::string build_push_text(std::string_view channel, const core::StatusView& payload) {
  return push(channel, [&](std::string& out) { core::append_status_view(out, payload); });
}

std::string build_push_text(std::string_view channel, const updates::UpdateStatus& payload) {
  // The payload arrives as finished text and is pasted in as it stands, so it has to be one JSON
  // value.
  return push(channel, [&](std::string& out) { out += updates::serialize_update_status(payload); });
}

std::string build_push_text(std::string_view channel, const core::RulesPageView& payload) {
  return push(channel, [&](std::string& out) { core::append_rules_page_view(out, payload); });
}

std::string build_push_text(std::string_view channel, const core::ActivityPageView& payload) {
  return push(channel, [&](std::string& out) { core::append_activity_page_view(out, payload); });
}

std::string build_written_push_text(std::string_view channel,
                                    const std::function<void(std::string&)>& write) {
  return push(channel, write);
}

void rewrite_push_text(std::string& out, std::string_view channel,
                       const std::function<void(std::string&)>& write) {
  // Should write throw, out ends up empty: its former text was cleared at the start and cannot be
  // got back.
  push_into(out, channel, write);
}

}  // namespace pivane::command
