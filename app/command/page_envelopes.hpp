// The envelopes of the page's messages: the Incoming text the page posts (a command without
// an id, a request with one), and the reply and push texts the host posts back. Replies and
// pushes are compact JSON with their members in a fixed order. Nothing here keeps state, and
// no exception leaves it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/command/page_payloads.hpp"
#include "app/core/app_state.hpp"
#include "app/core/view_records.hpp"
#include "common/error.hpp"

namespace pivane::updates {
struct UpdateStatus;
}

namespace pivane::command {

// The log target of the page protocol.
inline constexpr std::string_view kCommandLogTarget = "pivane::core::command";

struct Incoming {
  std::optional<std::uint64_t> id;  // none: a command
  std::string type;
  // The payload as sent (null when absent), or why it cannot be decoded: a key given twice
  // inside it, which a JSON value cannot hold. The text is a payload decoding failure's.
  Result<nlohmann::json> payload;
};

// Reads the page's text: one JSON value with nothing but white space around it; an object
// by its member names ("id", "type", "payload"; others skipped, a known one twice a
// failure), or an array by position. A failure's message ends with " at line L column C".
// Text that is not valid UTF-8 is refused, so every text read out of it is valid.
[[nodiscard]] Result<Incoming> parse_incoming(std::string_view text);

// As parse_incoming; a text that does not read is logged as a warning and gives none.
std::optional<Incoming> read_incoming(std::string_view text);

// The message's payload decoded into the record of its type; the payload is moved out.
template <PagePayload Record>
[[nodiscard]] Result<Record> decode_incoming_payload(Incoming& message) {
  if (!message.payload) return std::unexpected(message.payload.error());
  return decode_payload<Record>(std::move(*message.payload));
}

// The text a request is answered with when its payload did not decode.
std::string describe_payload_error(const Error& error);

// ---- Replies: {"id":…,"ok":true,"result":…} or {"id":…,"ok":false,"error":"…"}.

// A request's outcome: its result, or the sentence it failed with.
template <class T>
using ReplyOutcome = std::expected<T, std::string>;

inline constexpr std::string_view kInternalErrorText = "internal error";

std::string build_error_reply_text(std::uint64_t id, std::string_view error);

// The success form, or for a failure exactly build_error_reply_text's text.
std::string build_reply_text(std::uint64_t id, const ReplyOutcome<std::uint32_t>& group_id);
std::string build_reply_text(std::uint64_t id, const ReplyOutcome<void>& nothing);  // null
std::string build_reply_text(std::uint64_t id, const ReplyOutcome<core::SettingsView>& settings);

// The success form with a result that `write` appends as one JSON value. Should writing it
// fail, the request is answered with the failure kInternalErrorText instead (and the fault
// logged), so that it still settles.
std::string build_result_reply_text(std::uint64_t id,
                                    const std::function<void(std::string&)>& write);

template <class Record>
std::string build_record_reply_text(std::uint64_t id, const Record& record,
                                    void (*append)(std::string&, const Record&)) {
  return build_result_reply_text(id, [&](std::string& out) { append(out, record); });
}

// A result held as a JSON value (objects keep their members in byte order of their names).
std::string build_value_reply_text(std::uint64_t id, const nlohmann::json& result);

// ---- Pushes: {"channel":…,"payload":…}.

// The channels, in the order a refresh of every channel pushes them.
inline constexpr std::string_view kModeChannel = "mode";
inline constexpr std::string_view kStartWithWindowsOfferChannel = "startWithWindowsOffer";
inline constexpr std::string_view kThemeChannel = "theme";
inline constexpr std::string_view kSelectionChannel = "selection";
inline constexpr std::string_view kActivityColumnsChannel = "activityColumns";
inline constexpr std::string_view kStatusChannel = "status";
inline constexpr std::string_view kUpdateChannel = "update";
inline constexpr std::string_view kRulesChannel = "rules";
inline constexpr std::string_view kActivityChannel = "activity";
inline constexpr std::array<std::string_view, 9> kPageChannels{kModeChannel,
                                                               kStartWithWindowsOfferChannel,
                                                               kThemeChannel,
                                                               kSelectionChannel,
                                                               kActivityColumnsChannel,
                                                               kStatusChannel,
                                                               kUpdateChannel,
                                                               kRulesChannel,
                                                               kActivityChannel};
// A refresh of rules and activity.
inline constexpr std::array<std::string_view, 2> kRulesChannels{kRulesChannel, kActivityChannel};

// The channel of a text the push builders below wrote; none for any other text (a reply).
std::optional<std::string_view> push_text_channel(std::string_view text);

// The channel name is written as given. The empty text when the record could not be
// written (logged): there is nothing to post then.
std::string build_push_text(std::string_view channel, const core::ModeView& payload);
std::string build_push_text(std::string_view channel, const core::OfferView& payload);
std::string build_push_text(std::string_view channel, const core::ThemeView& payload);
std::string build_push_text(std::string_view channel, const core::ShellSelection& payload);
// Keys in ascending byte order; {} when none is stored.
std::string build_push_text(std::string_view channel, const core::ActivityColumns& payload);
std::string build_push_text(std::string_view channel, const core::StatusView& payload);
std::string build_push_text(std::string_view channel, const updates::UpdateStatus& payload);
std::string build_push_text(std::string_view channel, const core::RulesPageView& payload);
std::string build_push_text(std::string_view channel, const core::ActivityPageView& payload);
// A push whose payload `write` appends, for a view written as it is built.
std::string build_written_push_text(std::string_view channel,
                                    const std::function<void(std::string&)>& write);
// The same text in `out`, whose capacity it keeps: a text of 100 MB written into fresh memory
// spends most of its time faulting the pages in.
void rewrite_push_text(std::string& out, std::string_view channel,
                       const std::function<void(std::string&)>& write);

}  // namespace pivane::command
