// The text by which pivane-sim knows a file at the app's install path is the pipe reader,
// which it may replace, and not another program, which it must leave alone.
#pragma once

namespace pivane::tools {

inline constexpr char kPipeReaderMark[] =
    "pivane-pipe-reader stands in for the desktop app at its install path, the only program the "
    "service serves.";

}  // namespace pivane::tools
