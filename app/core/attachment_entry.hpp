// One part of a feedback attachment as it may be sent. It lives here, beside the controller
// that keeps the entries of the last feedback form until the report is sent.
#pragma once

#include "app/command/page_enums.hpp"
#include "common/json.hpp"

namespace pivane::core {

// {"content": ..., "name": "Rules (rules.json)"}
struct AttachmentEntry {
  command::PartKind kind = command::PartKind::Rules;
  json::Json entry;
  bool operator==(const AttachmentEntry&) const = default;
};

}  // namespace pivane::core
