// What the host does with a page message: the dispatcher's effect carried out on the UI
// thread, the slow ones handed to their named worker threads, which answer through the page
// outbox.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/command/page_effect.hpp"
#include "app/host/program.hpp"

namespace pivane::host {

// A page message, dispatched and its effect carried out; nothing before the app controller.
void on_page_message(Program& app, std::string_view text);

void carry_out_page_effect(Program& app, command::PageEffect effect);

// The file picker's worker ("pivane-file-picker"): the dialog's choice as {"name","path"},
// null when cancelled or when no dialog could be shown, a failure for a path that is not
// valid Unicode.
void pick_thread_main(Program& app, std::uint64_t id, bool folder);

}  // namespace pivane::host
