// The one entry point of the page's messages: reads the text, looks its type up in the
// command table, decodes the payload, does the quick work at once and hands back what the
// host must still do. It never posts to the page, never blocks on the network or a dialog
// and keeps nothing between messages.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/command/handlers.hpp"
#include "app/command/page_effect.hpp"

namespace pivane::command {

// A command is acted on with or without an id and never answered; a request only with one.
enum class MessageKind { Command, Request };

// The kind of a type of the command table (compared byte for byte); none when it is not one.
std::optional<MessageKind> message_kind(std::string_view type);
// The number of types the table holds.
std::size_t command_table_size();

// Runs on the UI thread with exclusive use of the controller for the call.
PageEffect dispatch_page_message(PageServices& services, std::string_view text);

}  // namespace pivane::command
