/*
 * Simulates the Windows calls for windows, messages, menus, tray icons, dialogs and monitors, and
 * lets tools in other processes drive the program. Each thread has a queue; a window keeps the
 * queue of the thread that created it, and posts or work for the window go there until that thread
 * gets or peeks. The tables in Impl share one mutex, which is released before a window procedure
 * or listener runs, since these may call back. The first window starts a socket server that
 * answers JSON requests of one line, and later changes are mirrored to a state file.
 */
#include "platform/sim/sim_user_interface.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>

#include "common/text.hpp"
#include "platform/sim/locked_json.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_threads.hpp"
#include "platform/sim/unique_fd.hpp"
#include "platform/sim/unix_socket.hpp"

namespace pivane::platform::sim {
namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidIconHandle = 1403;
constexpr std::uint32_t kErrorInvalidMonitorHandle = 1461;
// An HRESULT carries the Win32 error in its low word: 6 here, and 0x57 = 87 in the next one.
constexpr std::uint32_t kHresultInvalidHandle = 0x80070006;
constexpr std::uint32_t kHresultInvalidArgument = 0x80070057;
constexpr std::uint32_t kWmCommand = 0x0111;
constexpr std::uint32_t kWmEnterSizeMove = 0x0231;
// The smallest frame Windows lets a person drag a sizable window to (SM_CXMINTRACK, SM_CYMINTRACK).
constexpr std::int32_t kMinTrackWidth = 136;
constexpr std::int32_t kMinTrackHeight = 39;
constexpr ModuleHandle kModule = 0x140000000;
constexpr CursorHandle kArrowCursor = 0x10003;
// A monitor's handle is this base plus its index in the machine's list, so the second monitor is
// 0x10002. A handle thus holds only as long as the order of the list does.
constexpr MonitorHandle kMonitorBase = 0x10001;
// How long a tool's request waits for the program to show its menu or draw its picture.
constexpr auto kMenuWait = std::chrono::seconds(10);
constexpr auto kCaptureWait = std::chrono::seconds(60);
// How long a drag or a display change waits for the window's thread to take it: the app's
// thread opens its page before it pumps, which outlasts 10 s on a loaded machine; the wait
// only tells a hung program.
constexpr auto kSentWait = std::chrono::seconds(60);
// Longer than the longest single wait above (60 s), so that the asking tool gets the program's own
// refusal before it gives up itself.
constexpr int kReplyWaitMs = 70000;

// Folds ASCII letters only and leaves other bytes alone, so UTF-8 text stays intact. Class names,
// button names and menu texts are compared in this form.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A process with windows holds an exclusive flock on `ui/<pid>.lock` from before its first
// state file on, so one that was killed (even one not yet reaped, or whose pid came back
// for another program) counts as gone.
bool process_alive(const fs::path& folder, std::uint32_t pid) {
  // Tries for a shared lock, which the owner's exclusive one blocks. Getting it means that the
  // owner is gone, and closing the descriptor gives it back; a missing lock file means the same.
  UniqueFd fd(::open((folder / fmt::format("{}.lock", pid)).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

Json rect_json(const Rect& r) {
  return Json{{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

// Handles carry their process's pid above a count shared by every port of the process, so
// no two windows, menus or icons of the session meet.
constexpr unsigned kHandlePidShift = 24;
std::atomic<std::uint64_t> next_handle{1};

// A posted message, or work a tool sent the thread, which runs inside its get or peek.
using QueueItem = std::variant<WindowMessage, std::function<void()>>;

// Has a mutex of its own, taken only while Impl's is not held, so that a thread waiting for
// messages does not block the tables. Shared ownership lets a sender finish its push after the
// thread's entry is gone.
struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<QueueItem> items;
  // Kept apart from the items, so it can be handed out after all of them; a second quit before
  // that replaces the code.
  std::optional<std::int32_t> quit;
  bool woken = false;  // for wait_for_input
};

struct WindowRecord {
  WindowHandle handle = 0;
  std::string class_key;  // the class name in lower case
  std::string class_name;
  std::string title;
  std::uint32_t style = 0;
  Rect rect;
  bool visible = false;
  // A window with an owner is passed over when main_window looks for the program's main window.
  std::optional<WindowHandle> owner;
  // Decides who may destroy the window, and whether place() calls the procedure directly or goes
  // through the queue.
  std::thread::id thread;
  std::shared_ptr<Queue> queue;
  std::map<std::uint32_t, std::uint32_t> attributes;
  std::uint32_t dpi = 96;  // of the monitor it was last placed on
};

struct MenuItem {
  std::uint32_t flags = 0;
  std::uint32_t id = 0;
  std::string text;
};

// What a tool's menu pick learns once the program showed its menu.
struct MenuOutcome {
  std::vector<MenuItem> items;
  std::uint32_t chosen = 0;
  // Told apart from `chosen`, because 0 there can also be the id of a real item.
  bool matched = false;
};

// Gives a null value for a file that is missing or does not parse, so callers test for an object
// instead of handling errors.
Json read_state_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

Result<> write_line(int fd, const Json& doc) {
  // Without indentation the text has no raw line break, as those inside strings are escaped, so
  // the one added here marks the end of the message. Invalid UTF-8 is replaced, where the default
  // would throw.
  const std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  if (int err = write_all(fd, text)) return fail(Error::os(win32_from_errno(err)));
  return {};
}

// One line from the socket, waiting up to `timeout_ms` for it.
Result<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  // One deadline for the whole line, not for each read, so a peer that sends a byte now and then
  // cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    // What follows the line break is dropped: a connection carries one request and one answer.
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return fail("no answer in time");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail("no answer in time");
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A close before the line break is a failure even when part of a line has arrived.
    if (n <= 0) return fail("the connection closed before an answer");
    line.append(buffer, static_cast<std::size_t>(n));
  }
}

// Turns a scripted answer such as "Yes" into its id, in any letter case. An unknown name gives
// none, and message_box then answers as if the box had been closed.
std::optional<std::uint32_t> button_id(std::string_view name) {
  static const std::map<std::string, std::uint32_t> kButtons{
      {"ok", kIdOk},         {"cancel", kIdCancel}, {"abort", kIdAbort}, {"retry", kIdRetry},
      {"ignore", kIdIgnore}, {"yes", kIdYes},       {"no", kIdNo}};
  if (auto it = kButtons.find(lower(name)); it != kButtons.end()) return it->second;
  return std::nullopt;
}

std::string_view button_name(std::uint32_t id) {
  switch (id) {
    case kIdOk:
      return "ok";
    case kIdCancel:
      return "cancel";
    case kIdAbort:
      return "abort";
    case kIdRetry:
      return "retry";
    case kIdIgnore:
      return "ignore";
    case kIdYes:
      return "yes";
    case kIdNo:
      return "no";
    default:
      return "none";
  }
}

// The buttons of a box type, and what closing the box answers.
struct BoxButtons {
  std::vector<std::uint32_t> buttons;
  std::uint32_t closed;
};

// The low four bits select the button set; higher bits, such as those for the icon, are masked
// off. Type 0x24 gives 4, the yes/no box, which answers no when closed. An unknown set becomes a
// plain OK box.
BoxButtons box_buttons(std::uint32_t type) {
  switch (type & 0xF) {
    case kMbOkCancel:
      return {{kIdOk, kIdCancel}, kIdCancel};
    case kMbAbortRetryIgnore:
      return {{kIdAbort, kIdRetry, kIdIgnore}, kIdAbort};
    case kMbYesNoCancel:
      return {{kIdYes, kIdNo, kIdCancel}, kIdCancel};
    case kMbYesNo:
      return {{kIdYes, kIdNo}, kIdNo};
    case kMbRetryCancel:
      return {{kIdRetry, kIdCancel}, kIdCancel};
    default:
      return {{kIdOk}, kIdOk};
  }
}

// Drops the mark before an accelerator letter and halves a doubled one: "&Open" becomes "Open",
// and "Save && &Quit" becomes "Save & Quit". A mark at the very end has no letter to go with and
// stays.
std::string strip_accelerator(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size() && text[i + 1] != '&') continue;
    out += text[i];
  }
  return out;
}

// The shared area in 64 bits, so that widths and products of large coordinates do not overflow.
// Rectangles that only touch share nothing: a monitor from 0 to 1920 and a window from 1820 to
// 2020, both covering 100 rows, give 100 * 100 = 10000.
std::int64_t overlap(const Monitor& m, const Rect& r) {
  const std::int64_t w =
      std::min<std::int64_t>(m.right, r.right) - std::max<std::int64_t>(m.left, r.left);
  const std::int64_t h =
      std::min<std::int64_t>(m.bottom, r.bottom) - std::max<std::int64_t>(m.top, r.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// The squared gap between the two, 0 where they touch or overlap. It is only compared, so no root
// is needed: a window 10 to the right of the monitor and level with it gives 100.
std::int64_t distance(const Monitor& m, const Rect& r) {
  const std::int64_t dx =
      std::max<std::int64_t>({0, std::int64_t{m.left} - r.right, std::int64_t{r.left} - m.right});
  const std::int64_t dy =
      std::max<std::int64_t>({0, std::int64_t{m.top} - r.bottom, std::int64_t{r.top} - m.bottom});
  return dx * dx + dy * dy;
}

// For a point, takes the first monitor that holds it; for a rectangle, the one with the largest
// overlap. When none qualifies the fallback picks the primary or the nearest one, and any other
// fallback gives none. An empty list gives none as well.
std::optional<MonitorHandle> pick_monitor(const std::vector<Monitor>& monitors, const Rect& r,
                                          bool point, std::uint32_t fallback) {
  std::optional<std::size_t> best;
  std::int64_t best_area = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // Right and bottom edges are exclusive, so x = 1920 belongs to the monitor that starts there.
    // The overlap must be strictly larger than the best so far, which keeps the earlier monitor on
    // a tie and rules out those with no overlap.
    const bool holds =
        point ? r.left >= m.left && r.left < m.right && r.top >= m.top && r.top < m.bottom
              : overlap(m, r) > best_area;
    if (!holds) continue;
    best = i;
    // A point needs no comparison, so the first hit is final.
    if (point) break;
    best_area = overlap(m, r);
  }
  if (!best) {
    if (fallback == kMonitorDefaultToPrimary) {
      for (std::size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].primary) best = i;
    } else if (fallback == kMonitorDefaultToNearest) {
      // Starts at the largest value so that the first monitor is taken in any case; on a tie the
      // earlier one stays.
      std::int64_t nearest = INT64_MAX;
      for (std::size_t i = 0; i < monitors.size(); ++i)
        if (auto d = distance(monitors[i], r); d < nearest) {
          nearest = d;
          best = i;
        }
    }
  }
  if (!best) return std::nullopt;
  return kMonitorBase + *best;
}

// The effective DPI of the monitor that shows most of the rectangle, or the nearest one.
std::uint32_t dpi_of(const std::vector<Monitor>& monitors, const Rect& r) {
  auto monitor = pick_monitor(monitors, r, false, kMonitorDefaultToNearest);
  // Without any monitor the standard DPI counts.
  if (!monitor) return 96;
  // At least 1, since follow_dpi later divides by the DPI kept here.
  return std::max<std::uint32_t>(monitors[*monitor - kMonitorBase].dpi, 1);
}

// Holds an edge computed in 64 bits at the limits of 32, so a window placed far out gets a clipped
// edge instead of one that wraps round to the other side.
std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

// Remembers, for the calling thread, a port whose windows it owns.
void watch_thread_exit(const std::weak_ptr<SimUserInterface::Impl>& impl);

// Shared ownership matters here: work waiting in a queue may hold a strong reference, and the
// thread-exit hook a weak one, so neither meets an object that has been destroyed.
struct SimUserInterface::Impl : std::enable_shared_from_this<SimUserInterface::Impl> {
  explicit Impl(const SimRoot& r) : root(r), machine(r.machine_file()), folder(ui_folder(r)) {}

  SimRoot root;
  LiveMachine machine;
  fs::path folder;
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  // The sim service manager's programs run in session 0, every other one in the user's.
  const std::uint32_t session = std::getenv("PIVANE_SIM_SERVICE") ? 0 : 1;

  // Guards the tables from here down to menu_outcome. Methods whose names end in _locked expect it
  // to be held. It is not recursive, so code that holds it must not call a method that takes it.
  mutable std::mutex mutex;
  std::map<std::thread::id, std::shared_ptr<Queue>> queues;
  std::map<std::string, WindowClass> classes;  // by the name in lower case
  std::map<WindowHandle, WindowRecord> windows;
  // Holds the same handles as `windows`, in the order they were made. Both must change together,
  // as readers look each handle up with at(), which throws for one that is missing.
  std::vector<WindowHandle> creation_order;
  std::map<std::pair<WindowHandle, std::uint32_t>, NotifyIconData> icons;
  // Mirrors the keys of `icons` in the order they were added, under the same rule as
  // creation_order.
  std::vector<std::pair<WindowHandle, std::uint32_t>> icon_order;
  std::map<MenuHandle, std::vector<MenuItem>> menus;
  std::map<IconHandle, std::uint32_t> loaded_icons;
  std::optional<WindowHandle> foreground;
  std::uint32_t trims = 0;
  bool dpi_aware = false;
  WindowListener listener;
  CaptureHandler capture;
  // The queue of the thread that set the capture handler; pictures are drawn there, not on the
  // server's threads.
  std::shared_ptr<Queue> capture_queue;

  // The tool's menu pick waiting for the program's next menu.
  std::optional<std::string> pending_menu;
  // Filled by track_popup_menu when it used a pending pick, and emptied again by answer_menu.
  std::optional<MenuOutcome> menu_outcome;
  std::condition_variable menu_shown;

  // The control socket's server.
  std::thread server;
  UniqueFd listen_fd;
  // Held open for as long as the port lives, because closing it would make process_alive report
  // this process as gone.
  UniqueFd alive_lock;
  // A byte written to this pipe ends the server's poll.
  UniqueFd stop_read, stop_write;
  // Also decides whether state files are written: a port that did not get the liveness lock leaves
  // the files of the one that has it alone.
  bool serving = false;
  struct Client {
    UniqueFd fd;
    std::thread thread;
    bool done = false;  // under clients_mutex
  };
  std::mutex clients_mutex;
  // A list, because each client's thread keeps a reference to its element, which must not move
  // when others come or go.
  std::list<Client> clients;
  std::mutex answering;  // one request is answered at a time

  // The server is joined first, so that no new client can appear while the remaining ones are
  // stopped. The threads use this object through a plain pointer, so all of them must have ended
  // before its members go.
  ~Impl() {
    if (serving) {
      (void)write_all(stop_write.get(), "x");
      server.join();
      stop_clients();
      std::error_code ec;
      fs::remove(folder / fmt::format("{}.sock", pid), ec);
      fs::remove(folder / fmt::format("{}.json", pid), ec);
      fs::remove(folder / fmt::format("{}.lock", pid), ec);
    }
  }

  std::uint64_t new_handle() {
    // The pid stands above bit 24 and the count below: pid 5 with count 3 gives 0x5000003.
    // post_message shifts the pid out again to find the process that owns a window.
    return (static_cast<std::uint64_t>(pid) << kHandlePidShift) |
           (next_handle.fetch_add(1) & ((std::uint64_t{1} << kHandlePidShift) - 1));
  }

  // The mutex must be held. The first use on a thread makes its queue and registers the port with
  // that thread, so that thread_ended runs when it exits.
  std::shared_ptr<Queue> queue_of_current_thread() {
    auto& q = queues[std::this_thread::get_id()];
    if (!q) {
      q = std::make_shared<Queue>();
      watch_thread_exit(weak_from_this());
    }
    return q;
  }

  // As on Windows, a thread's windows go when it ends, and with them their icons.
  void thread_ended(std::thread::id thread) {
    std::lock_guard lock(mutex);
    // Comes before the windows are erased, because the test still looks each one up.
    std::erase_if(creation_order, [&](WindowHandle h) { return windows.at(h).thread == thread; });
    std::erase_if(windows, [&](const auto& w) { return w.second.thread == thread; });
    // From here on a key whose window is no longer in the table belonged to the thread that ended.
    std::erase_if(icon_order, [&](const auto& key) { return !windows.contains(key.first); });
    std::erase_if(icons, [&](const auto& i) { return !windows.contains(i.first.first); });
    if (foreground && !windows.contains(*foreground)) foreground.reset();
    // The handler goes with its thread; otherwise a screenshot request would push work to a queue
    // nobody reads and wait for its full time limit.
    if (capture_queue == queues[thread]) {
      capture = nullptr;
      capture_queue.reset();
    }
    queues.erase(thread);
    write_state_locked();
  }

  // Wakes the readers after the lock is released, so that they do not run straight into it.
  static void push(const std::shared_ptr<Queue>& q, QueueItem item) {
    {
      std::lock_guard lock(q->mutex);
      q->items.push_back(std::move(item));
    }
    q->changed.notify_all();
  }

  // Needs the mutex. Windows are listed in the order they were made, which lets find_window in
  // another process meet the oldest match first, as it does at home.
  Json state_locked() const {
    Json out{{"pid", pid}, {"session", session}};
    Json list = Json::array();
    for (auto h : creation_order) {
      const auto& w = windows.at(h);
      Json attributes = Json::object();
      // JSON object keys are texts, so the attribute number is spelled out.
      for (auto [k, v] : w.attributes) attributes[std::to_string(k)] = v;
      list.push_back({{"hwnd", w.handle},
                      {"class", w.class_name},
                      {"title", w.title},
                      {"visible", w.visible},
                      {"style", w.style},
                      {"owner", w.owner ? Json(*w.owner) : Json()},
                      {"rect", rect_json(w.rect)},
                      {"attributes", attributes}});
    }
    out["windows"] = list;
    Json tray = Json::array();
    for (const auto& key : icon_order) {
      const auto& d = icons.at(key);
      tray.push_back(
          {{"window", d.window},
           {"id", d.id},
           {"callback_message", d.flags & kNifMessage ? Json(d.callback_message) : Json()},
           {"icon", d.icon.has_value()},
           {"tip", d.tip},
           {"version", d.version}});
    }
    out["tray_icons"] = tray;
    out["foreground"] = foreground ? Json(*foreground) : Json();
    out["working_set_trims"] = trims;
    out["per_monitor_dpi_aware"] = dpi_aware;
    return out;
  }

  // Written while the mutex is held, so two changes never write out of order.
  void write_state_locked() const {
    // Without the liveness lock this process's state file belongs to another port and must not be
    // overwritten.
    if (!serving) return;
    const auto file = folder / fmt::format("{}.json", pid);
    // This name does not end in .json, so ui_processes passes over a file that is still being
    // written.
    const auto temporary = folder / fmt::format("{}.json.tmp", pid);
    {
      // The inner block closes the stream before the rename, so the text has left its buffer by
      // then. The rename replaces the old file in one step, and a reader sees either the old state
      // or the new one.
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << state_locked().dump(2);
    }
    std::error_code ec;
    fs::rename(temporary, file, ec);
  }

  // Copies the listener and the facts under the lock and calls after releasing it, so that the
  // listener may use the port itself. A window that has gone meanwhile is not reported.
  void tell_listener(WindowHandle h) {
    WindowListener l;
    WindowFacts facts;
    {
      std::lock_guard lock(mutex);
      auto it = windows.find(h);
      if (!listener || it == windows.end()) return;
      l = listener;
      facts = {it->second.class_name, it->second.title, it->second.visible, it->second.rect};
    }
    l(h, facts);
  }

  // SetWindowPos. A new size is sent as WM_SIZE and, for a process aware of each monitor's
  // DPI, a window now on a monitor of another DPI is sent WM_DPICHANGED; both on the owning
  // thread, so from another thread they wait in its queue.
  Result<> place(WindowHandle window, Rect rect, std::uint32_t flags) {
    bool resized = false;
    Rect now;
    std::shared_ptr<Queue> q;
    {
      std::lock_guard lock(mutex);
      auto it = windows.find(window);
      if (it == windows.end()) return fail(Error::os(kErrorInvalidWindowHandle));
      auto& r = it->second.rect;
      // The old size must be taken before the corner changes, or the differences below would mix
      // old and new edges.
      const std::int32_t width = r.right - r.left, height = r.bottom - r.top;
      if (!(flags & kSwpNoMove)) {
        r.left = rect.left;
        r.top = rect.top;
      }
      const std::int32_t new_width = flags & kSwpNoSize ? width : rect.right - rect.left;
      const std::int32_t new_height = flags & kSwpNoSize ? height : rect.bottom - rect.top;
      // Both far edges follow from the new corner and the size: a window from 100 to 500 moved to
      // 300 without a new size ends at 700.
      r.right = saturate(std::int64_t{r.left} + new_width);
      r.bottom = saturate(std::int64_t{r.top} + new_height);
      resized = new_width != width || new_height != height;
      // An empty `q` means that the caller is the owning thread, and the messages below are then
      // handled directly.
      if (it->second.thread != std::this_thread::get_id()) q = it->second.queue;
      now = r;
      write_state_locked();
    }
    tell_listener(window);
    if (resized) {
      // Height in the high word and width in the low one: 800 x 600 gives 0x02580320. The 16-bit
      // cast keeps a large or negative width from spilling into the height.
      const WindowMessage size{window, kWmSize, 0,
                               (static_cast<std::int64_t>(now.bottom - now.top) << 16) |
                                   static_cast<std::uint16_t>(now.right - now.left)};
      if (!q) {
        if (auto procedure = procedure_of(window)) procedure(size);
      } else {
        push(q, size);
      }
    }
    if (!q) {
      (void)follow_dpi(window);
    } else {
      // Queued behind the size message, so the thread sees the same order as in the direct case.
      // The strong reference keeps the port alive until the work has run.
      push(q, std::function<void()>(
                  [self = shared_from_this(), window] { (void)self->follow_dpi(window); }));
    }
    return {};
  }

  // On the owning thread: when the monitor under the window has another DPI than the one it
  // was placed at, sends WM_DPICHANGED with the DPI in both words of the first parameter and
  // a pointer to the suggested rectangle (the same corner, the size scaled) in the second.
  // Whether it was sent.
  bool follow_dpi(WindowHandle window) {
    const auto displays = monitors();
    Rect suggested;
    std::uint32_t dpi = 0;
    {
      std::lock_guard lock(mutex);
      auto it = windows.find(window);
      // The window may have been destroyed while this work waited in the queue.
      if (it == windows.end()) return false;
      auto& w = it->second;
      dpi = dpi_of(displays, w.rect);
      if (dpi == w.dpi) return false;
      const std::uint32_t before = w.dpi;
      // Stored before the procedure runs: a handler that places the window at the suggested
      // rectangle comes back here through place() and must find no difference, or the message
      // would be sent again.
      w.dpi = dpi;
      // A process that is not aware of each monitor's DPI is scaled by the system instead.
      if (!dpi_aware) return false;
      // Multiplies before dividing, in 64 bits: a width of 800 going from 96 to 144 becomes 800 *
      // 144 / 96 = 1200.
      const auto scale = [&](std::int32_t length) { return std::int64_t{length} * dpi / before; };
      suggested = {w.rect.left, w.rect.top,
                   saturate(w.rect.left + scale(w.rect.right - w.rect.left)),
                   saturate(w.rect.top + scale(w.rect.bottom - w.rect.top))};
    }
    auto procedure = procedure_of(window);
    if (!procedure) return false;
    // For 144 DPI the first parameter is 0x00900090. The second points at a local variable, so the
    // handler must copy the rectangle if it needs it later.
    procedure({window, kWmDpiChanged, (std::uint64_t{dpi} << 16) | dpi,
               static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&suggested))});
    return true;
  }

  // Runs `work` on the thread of the queue, inside its get or peek as a sent message runs,
  // and waits up to `wait` for its answer.
  std::optional<Json> run_on(const std::shared_ptr<Queue>& q, std::function<Json()> work,
                             std::chrono::seconds wait) {
    // Shared between the waiter and the queued work, because the waiter may give up and return
    // while the work is still to run; its answer then goes into memory that is still there. A
    // timeout does not cancel the work. Calling this from the queue's own thread would make it
    // wait for itself.
    struct Shared {
      std::mutex m;
      std::condition_variable done;
      std::optional<Json> answer;
    };
    auto shared = std::make_shared<Shared>();
    push(q, std::function<void()>([shared, work = std::move(work)] {
           // Runs without the lock, which is taken just to store the answer.
           Json answer = work();
           {
             std::lock_guard lock(shared->m);
             shared->answer = std::move(answer);
           }
           shared->done.notify_all();
         }));
    std::unique_lock lock(shared->m);
    if (!shared->done.wait_for(lock, wait, [&] { return shared->answer.has_value(); }))
      return std::nullopt;
    return std::move(shared->answer);
  }

  // Gives a copy that can be called without the lock, or an empty function when the window or its
  // class is unknown; callers test for that before each call.
  WindowProcedure procedure_of(WindowHandle h) {
    std::lock_guard lock(mutex);
    auto it = windows.find(h);
    if (it == windows.end()) return {};
    auto c = classes.find(it->second.class_key);
    return c == classes.end() ? WindowProcedure{} : c->second.procedure;
  }

  // Finds the queue under the lock and pushes after releasing it, so the two mutexes are not held
  // together. The error tells whether the window was there, not whether the message was handled.
  Result<> post_local(WindowHandle h, const WindowMessage& message) {
    std::shared_ptr<Queue> q;
    {
      std::lock_guard lock(mutex);
      auto it = windows.find(h);
      if (it == windows.end()) return fail(Error::os(kErrorInvalidWindowHandle));
      q = it->second.queue;
    }
    push(q, message);
    return {};
  }

  // 1. The liveness lock: a second port in the same process finds it taken and keeps its
  // windows to itself; 2. the socket; 3. the server thread; 4. the first state.
  void start_serving_locked() {
    // A failure at any step below leaves `serving` false and is not reported: windows still work
    // inside the process, and the next window created tries again.
    if (serving) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    UniqueFd alive(
        ::open((folder / fmt::format("{}.lock", pid)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (alive.get() < 0 || ::flock(alive.get(), LOCK_EX | LOCK_NB) != 0) return;
    const auto socket_file = folder / fmt::format("{}.sock", pid);
    // A socket file from an earlier process with this pid would make bind fail. It is removed only
    // once the lock is held, so it cannot belong to a port that is still serving.
    fs::remove(socket_file, ec);
    auto address = unix_address(socket_file);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || fd.get() < 0) return;
    // Only the owner may drive the program: the folder is closed to others before the socket
    // is made in it, and the socket itself too.
    fs::permissions(folder, fs::perms::owner_all, ec);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(socket_file.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0)
      return;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    // The members must be in place before the thread starts, since serve() polls them at once.
    stop_read = UniqueFd(pipe_fds[0]);
    stop_write = UniqueFd(pipe_fds[1]);
    listen_fd = std::move(fd);
    alive_lock = std::move(alive);
    // Set before the state is written, as write_state_locked does nothing until then.
    serving = true;
    server = std::thread([this] { serve(); });
    write_state_locked();
  }

  void serve() {
    for (;;) {
      pollfd p[2] = {{listen_fd.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The stop is looked at before a waiting client, so the server ends even while connections
      // keep coming.
      if (r < 0 || (p[1].revents & POLLIN)) return;
      if (!(p[0].revents & POLLIN)) continue;
      UniqueFd client(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;  // one failed accept does not end the server
      start_client(std::move(client));
    }
  }

  // Each client is read on a thread of its own, so one that is slow to send its request
  // holds up no other; the answers are given one at a time, as a single server gave them.
  void start_client(UniqueFd fd) {
    std::lock_guard lock(clients_mutex);
    // Clients that have finished are cleared here, when a new one arrives. Their thread sets
    // `done` as its last act under this mutex, so joining it while holding the mutex cannot lock
    // up.
    std::erase_if(clients, [](Client& c) {
      if (!c.done) return false;
      c.thread.join();
      return true;
    });
    // The element is made first because the thread needs a lasting reference to it. The mutex is
    // held until the end, so the thread cannot mark itself done before c.thread has been assigned.
    Client& c = clients.emplace_back();
    c.fd = std::move(fd);
    try {
      c.thread = std::thread([this, &c] {
        serve_client(c.fd.get());
        // Closed at once, so a client that reads to the end sees it after the answer.
        std::lock_guard done_lock(clients_mutex);
        c.fd = UniqueFd();
        c.done = true;
      });
    } catch (const std::system_error&) {
      clients.pop_back();  // no thread to serve it: the client sees the connection close
    }
  }

  void serve_client(int fd) {
    // A client that sends no full line within 5 s is dropped without a reply.
    auto line = read_line(fd, 5000);
    if (!line) return;
    auto request = Json::parse(*line, nullptr, false);
    Json reply;
    if (request.is_discarded() || !request.is_object()) {
      reply = refused("the request is not a JSON object");
    } else {
      // Taken only after the request has been read, so a slow sender does not hold up the others.
      std::lock_guard lock(answering);
      // A member of the wrong type makes the JSON library throw; left uncaught on this thread,
      // that would end the whole program.
      try {
        reply = answer(request);
      } catch (const Json::exception& e) {
        reply = refused(fmt::format("the request is malformed: {}", e.what()));
      }
    }
    (void)write_line(fd, reply);
  }

  // Wakes every client still being read and waits for its thread.
  void stop_clients() {
    // The elements are moved to a local list and joined without the mutex, because each thread
    // needs it once more to mark itself done. Splicing keeps their addresses, so the threads'
    // references still hold.
    std::list<Client> ending;
    {
      std::lock_guard lock(clients_mutex);
      // Ends a read that is still waiting. A client already done has closed its descriptor and is
      // left out.
      for (auto& c : clients)
        if (!c.done) ::shutdown(c.fd.get(), SHUT_RDWR);
      ending.splice(ending.end(), clients);
    }
    for (auto& c : ending) c.thread.join();
  }

  static Json refused(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

  // A text member of a request: empty when absent, none when it is not a text.
  static std::optional<std::string> text_member(const Json& request, const char* name) {
    auto it = request.find(name);
    if (it == request.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  // Chooses the handler by "op". A missing op reads as an empty text and ends in the refusal for
  // unknown requests at the bottom. The caller holds `answering`, so two requests do not mix.
  Json answer(const Json& request) {
    const auto member = [&](const char* name) { return text_member(request, name); };
    const auto op = member("op");
    if (!op) return refused("\"op\" must be a text");
    // Fetches the one text argument and refuses a value of another type before the handler sees
    // it; an absent one arrives as an empty text.
    const auto text_or_refusal = [&](const char* name, const auto& use) -> Json {
      const auto value = member(name);
      if (!value) return refused(fmt::format("\"{}\" must be a text", name));
      return use(*value);
    };
    if (*op == "post") return answer_post(request);
    if (*op == "windows") {
      std::lock_guard lock(mutex);
      return Json{{"ok", true}, {"state", state_locked()}};
    }
    // Answers as soon as the close message is queued; whether the program really closes is up to
    // its window procedure.
    if (*op == "close") {
      auto main = main_window();
      if (!main) return refused("the program has no window");
      (void)post_local(*main, {*main, kWmClose, 0, 0});
      return Json{{"ok", true}, {"window", *main}};
    }
    if (*op == "tray")
      return text_or_refusal("click", [&](const std::string& click) { return answer_tray(click); });
    if (*op == "tray-menu")
      return text_or_refusal("item", [&](const std::string& item) { return answer_menu(item); });
    if (*op == "screenshot")
      return text_or_refusal("file",
                             [&](const std::string& file) { return answer_screenshot(file); });
    if (*op == "move") return answer_move(request);
    if (*op == "display-changed") return answer_display_changed();
    return refused(fmt::format("unknown request \"{}\"", *op));
  }

  // Answers with a numeric code instead of a text, because post_message in the asking process
  // turns it back into a Windows error. 87 stands for a malformed request; both parameters may be
  // left out and are then 0.
  Json answer_post(const Json& request) {
    WindowMessage m;
    try {
      m.window = request.at("window").get<WindowHandle>();
      m.message = request.at("message").get<std::uint32_t>();
      m.wparam = request.value("wparam", std::uint64_t{0});
      m.lparam = request.value("lparam", std::int64_t{0});
    } catch (const Json::exception&) {
      return Json{{"ok", false}, {"code", 87}};
    }
    if (auto r = post_local(m.window, m); !r)
      return Json{{"ok", false}, {"code", *r.error().os_code()}};
    return Json{{"ok", true}};
  }

  // The program's main window: its first top-level window that no notification icon
  // reports to.
  std::optional<WindowHandle> main_window() {
    std::lock_guard lock(mutex);
    for (auto h : creation_order) {
      const auto& w = windows.at(h);
      if (w.owner) continue;
      // Windows that icons report to are often helper windows, and a request meant for the
      // program's visible window should not go there.
      bool tray = std::any_of(icons.begin(), icons.end(),
                              [&](const auto& i) { return i.first.first == h; });
      if (!tray) return h;
    }
    return std::nullopt;
  }

  // Posts what the shell sends for a click on the icon: the mouse messages in the low word
  // of the second parameter (and the icon id in the high word from version 4 on).
  Result<NotifyIconData> post_tray_messages(const std::vector<std::uint32_t>& mouse) {
    NotifyIconData d;
    Point cursor;
    {
      std::lock_guard lock(mutex);
      // The first icon added that asked for callback messages is the one clicked; icons without
      // them could not hear of it.
      auto it = std::find_if(icon_order.begin(), icon_order.end(),
                             [&](const auto& k) { return icons.at(k).flags & kNifMessage; });
      if (it == icon_order.end()) return fail("the program shows no notification-area icon");
      d = icons.at(*it);
      cursor = cursor_locked();
    }
    std::vector<std::uint32_t> messages = mouse;
    // From version 3 on, releasing the right button is followed by a context-menu message, so a
    // right click posts three messages instead of two.
    if (d.version >= 3 && std::find(mouse.begin(), mouse.end(), kWmRButtonUp) != mouse.end())
      messages.push_back(kWmContextMenu);
    for (auto m : messages) {
      std::uint64_t w = d.id;
      std::int64_t l = m;
      // Before version 4 the first parameter is the icon id and the second the bare mouse message.
      // From 4 on the first packs the cursor, so (1880, 1060) gives 0x04240758, and the second
      // packs the id above the message, so id 1 with 0x0205 gives 0x10205.
      if (d.version >= 4) {
        w = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(cursor.y)) << 16) |
            static_cast<std::uint16_t>(cursor.x);
        l = static_cast<std::int64_t>(m | (d.id << 16));
      }
      if (auto r = post_local(d.window, {d.window, d.callback_message, w, l}); !r)
        return fail(std::move(r.error()).context("the icon's window is gone"));
    }
    return d;
  }

  // Each click kind becomes the run of button messages a real mouse makes; a double click has its
  // second press replaced by the double-click message. The answer says that they were posted, not
  // that the program reacted.
  Json answer_tray(std::string_view click) {
    std::vector<std::uint32_t> mouse;
    if (click == "click")
      mouse = {kWmLButtonDown, kWmLButtonUp};
    else if (click == "double-click")
      mouse = {kWmLButtonDown, kWmLButtonUp, kWmLButtonDblClk, kWmLButtonUp};
    else if (click == "right-click")
      mouse = {kWmRButtonDown, kWmRButtonUp};
    else
      return refused(fmt::format("unknown click \"{}\"", click));
    auto posted = post_tray_messages(mouse);
    if (!posted) return refused(posted.error().message());
    return Json{{"ok", true}};
  }

  Json answer_menu(const std::string& item) {
    {
      // The pick is set before the click is posted, since the program may open its menu at once.
      // An outcome left from an earlier request is cleared, or the wait below would take it for
      // the new one.
      std::lock_guard lock(mutex);
      pending_menu = item;
      menu_outcome.reset();
    }
    if (auto posted = post_tray_messages({kWmRButtonDown, kWmRButtonUp}); !posted) {
      // Withdrawn, so that a menu opened later for another reason does not use this pick up.
      std::lock_guard lock(mutex);
      pending_menu.reset();
      return refused(posted.error().message());
    }
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, which track_popup_menu needs in order to take the pick and store
    // the outcome.
    if (!menu_shown.wait_for(lock, kMenuWait, [&] { return menu_outcome.has_value(); })) {
      pending_menu.reset();
      return refused("the program showed no menu");
    }
    auto outcome = std::move(*menu_outcome);
    menu_outcome.reset();
    Json items = Json::array();
    std::vector<std::string> names;
    for (const auto& i : outcome.items) {
      if (i.flags & kMfSeparator) continue;
      items.push_back({{"id", i.id}, {"text", strip_accelerator(i.text)}});
      names.push_back(strip_accelerator(i.text));
    }
    // The refusal names the items that were there, so the tool's user can see what could have been
    // picked.
    if (!outcome.matched)
      return refused(
          fmt::format("the menu has no item \"{}\" (it has: {})", item, fmt::join(names, ", ")));
    return Json{{"ok", true}, {"items", items}, {"chosen", outcome.chosen}};
  }

  // A person dragging the main window's frame to `left`, `top` with its size `width` x
  // `height`: the modal move loop on the window's thread, between WM_ENTERSIZEMOVE and
  // WM_EXITSIZEMOVE.
  // A frame dragged by its edge stops at the sizes the window's procedure answers to
  // WM_GETMINMAXINFO, which starts from the system's defaults; the top-left corner stays.
  void hold_to_tracking_size(WindowHandle window, Rect& rect) {
    // These limits stand when the window has no procedure or leaves the structure as it is; the
    // procedure changes them in place through the pointer.
    MinMaxInfo info{.min_track_size = {kMinTrackWidth, kMinTrackHeight},
                    .max_track_size = {std::numeric_limits<std::int32_t>::max(),
                                       std::numeric_limits<std::int32_t>::max()}};
    if (auto procedure = procedure_of(window))
      procedure({window, kWmGetMinMaxInfo, 0,
                 static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&info))});
    const auto held = [](std::int64_t size, std::int32_t low, std::int32_t high) {
      // The upper limit is applied first, so the lower one wins if a procedure sets them
      // crosswise. A width of 100 against the default minimum of 136 becomes 136.
      return std::max<std::int64_t>(std::min<std::int64_t>(size, high), low);
    };
    rect.right = saturate(rect.left + held(std::int64_t{rect.right} - rect.left,
                                           info.min_track_size.x, info.max_track_size.x));
    rect.bottom = saturate(rect.top + held(std::int64_t{rect.bottom} - rect.top,
                                           info.min_track_size.y, info.max_track_size.y));
  }

  // Validates the numbers on the server's thread, then runs the whole drag as one piece of work on
  // the window's thread, so that no posted message is handled between its steps by that thread's
  // own loop.
  Json answer_move(const Json& request) {
    Rect rect;
    try {
      rect.left = request.at("left").get<std::int32_t>();
      rect.top = request.at("top").get<std::int32_t>();
      const auto width = request.at("width").get<std::int32_t>();
      const auto height = request.at("height").get<std::int32_t>();
      // A size of 0 is allowed here and is raised to the minimum later.
      if (width < 0 || height < 0) return refused("the size cannot be negative");
      rect.right = saturate(std::int64_t{rect.left} + width);
      rect.bottom = saturate(std::int64_t{rect.top} + height);
    } catch (const Json::exception&) {
      return refused("give left, top, width and height as numbers");
    }
    auto main = main_window();
    if (!main) return refused("the program has no window");
    std::shared_ptr<Queue> q;
    {
      std::lock_guard lock(mutex);
      q = windows.at(*main).queue;
    }
    auto answer = run_on(
        q,
        [this, window = *main, rect]() mutable -> Json {
          // The procedure is looked up again for each message, because handling one may destroy
          // the window or end its use.
          if (auto procedure = procedure_of(window)) procedure({window, kWmEnterSizeMove, 0, 0});
          hold_to_tracking_size(window, rect);
          if (auto placed = place(window, rect, kSwpNoZOrder | kSwpNoActivate); !placed)
            return refused(placed.error().message());
          if (auto procedure = procedure_of(window)) procedure({window, kWmExitSizeMove, 0, 0});
          std::lock_guard lock(mutex);
          auto it = windows.find(window);
          if (it == windows.end()) return refused("the window went while it was moved");
          // Reports the rectangle as it stands after all messages, which may differ from the
          // request because of the size limits or a handler that placed the window again.
          return Json{{"ok", true}, {"window", window}, {"rect", rect_json(it->second.rect)}};
        },
        kSentWait);
    return answer ? *answer : refused("the program did not take the move in time");
  }

  // The display settings changed (a monitor's DPI in machine.json): every window now at
  // another DPI hears of it on its own thread.
  Json answer_display_changed() {
    // Copied first, because the mutex cannot be held while waiting: the work on each window's
    // thread takes it too.
    std::vector<std::pair<WindowHandle, std::shared_ptr<Queue>>> targets;
    {
      std::lock_guard lock(mutex);
      for (auto h : creation_order) targets.emplace_back(h, windows.at(h).queue);
    }
    Json told = Json::array();
    for (const auto& [window, q] : targets) {
      auto answer = run_on(
          q, [this, window] { return Json(follow_dpi(window)); }, kSentWait);
      // One window that does not answer ends the request. Windows before it in the list have
      // already been told.
      if (!answer) return refused("the program did not take the change in time");
      // follow_dpi gives false for a window that has gone, whose DPI is unchanged, or whose
      // process is not aware of each monitor's DPI; those are left out of the list.
      if (answer->get<bool>()) told.push_back(window);
    }
    return Json{{"ok", true}, {"told", told}};
  }

  Json answer_screenshot(const std::string& file) {
    std::shared_ptr<Queue> q;
    CaptureHandler handler;
    {
      std::lock_guard lock(mutex);
      q = capture_queue;
      handler = capture;
    }
    // A program that set no handler, or whose drawing thread has ended, is refused at once instead
    // of after the time limit.
    if (!handler || !q) return refused("the program draws no picture of its window");
    // Kept alive by both sides as in run_on; the result here is raw picture bytes or an error, not
    // JSON.
    struct Shared {
      std::mutex m;
      std::condition_variable done;
      std::optional<Result<std::string>> result;
    };
    auto shared = std::make_shared<Shared>();
    push(q, std::function<void()>([shared, handler] {
           auto r = handler();
           {
             std::lock_guard lock(shared->m);
             shared->result = std::move(r);
           }
           shared->done.notify_all();
         }));
    std::unique_lock lock(shared->m);
    if (!shared->done.wait_for(lock, kCaptureWait, [&] { return shared->result.has_value(); }))
      return refused("the program did not draw its picture in time");
    if (!*shared->result) return refused(shared->result->error().chain());
    // Written by the program, not by the tool, so a relative name is taken from the program's
    // working directory.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << **shared->result;
    // Flushed here because a full disk may show only when the buffered bytes are written out.
    if (!out.flush()) return refused(fmt::format("could not write {}", file));
    return Json{{"ok", true}, {"bytes", (*shared->result)->size()}};
  }

  // A machine without a readable machine.json still has its one default display.
  std::vector<Monitor> monitors() {
    auto m = machine.current();
    return m ? m->monitors : std::vector<Monitor>{Monitor{.primary = true}};
  }

  // A fixed place on the primary monitor: 40 left of the work area's right edge, and halfway down
  // the strip below it. With a work area ending at 1920 x 1040 on a monitor 1080 high that is
  // (1880, 1060). Without a primary monitor it is a default point.
  Point cursor_locked() {
    for (const auto& mon : monitors())
      if (mon.primary)
        return {mon.work_right - 40, mon.work_bottom + (mon.bottom - mon.work_bottom) / 2};
    return {};
  }

  // Adds one line to a log that the session's processes share, so each record carries the pid. A
  // failed write is ignored, as it must not change what the program's call answers.
  void log_shown(Json record) {
    record["pid"] = pid;
    std::error_code ec;
    fs::create_directories(folder, ec);
    (void)append_json_line(folder / "shown.jsonl", record);
  }

  // Serves both get and peek: with `wait` it blocks until there is a message or a quit, without it
  // an empty queue gives none. Work found on the way is run here and not returned.
  std::optional<WindowMessage> next(bool wait) {
    std::shared_ptr<Queue> q;
    {
      std::lock_guard lock(mutex);
      q = queue_of_current_thread();
    }
    std::unique_lock lock(q->mutex);
    for (;;) {
      if (!q->items.empty()) {
        // Taken out before the lock is released, so work that itself reads the queue does not find
        // the same item again.
        auto item = std::move(q->items.front());
        q->items.pop_front();
        if (auto* work = std::get_if<std::function<void()>>(&item)) {
          // Work runs unlocked, because it may post to this very queue. The loop then starts over,
          // since the queue may have changed.
          lock.unlock();
          (*work)();
          lock.lock();
          continue;
        }
        return std::get<WindowMessage>(item);
      }
      // The quit message comes once the queue is empty, as Windows hands it out last.
      if (q->quit) {
        WindowMessage quit{0, kWmQuit, static_cast<std::uint64_t>(*q->quit), 0};
        // Handed out once; a loop that goes on reading after the quit would otherwise meet it
        // again and again.
        q->quit.reset();
        return quit;
      }
      if (!wait) return std::nullopt;
      // After any wake-up the loop looks again, so a spurious one does no harm. `woken` is not
      // looked at here: wake_thread ends wait_for_input, not a blocking get.
      q->changed.wait(lock);
    }
  }
};

namespace {

// The machine's crash fault, when it names this call on this thread.
void crash_if_asked(const Machine* m, std::string_view call) {
  if (!m || !m->ui_faults.post_crash) return;
  const PostCrash& crash = *m->ui_faults.post_crash;
  // Both the call and the name of the current sim thread must match, so one thread can be made to
  // fail while others go on.
  if (crash.call != call || crash.thread != sim_thread_name()) return;
  // Either the process ends here, or the caller gets an exception with the scripted text.
  if (crash.terminate) std::terminate();
  throw std::runtime_error(crash.message);
}

// Runs when its thread ends. The references are weak, so a thread that lives on does not keep a
// port alive, and a port already destroyed is skipped.
struct ThreadExit {
  std::vector<std::weak_ptr<SimUserInterface::Impl>> ports;
  ~ThreadExit() {
    for (const auto& port : ports)
      if (auto impl = port.lock()) impl->thread_ended(std::this_thread::get_id());
  }
};

thread_local ThreadExit thread_exit;

}  // namespace

void watch_thread_exit(const std::weak_ptr<SimUserInterface::Impl>& impl) {
  // Called when a port first makes a queue for this thread, so repeated calls on the thread add no
  // second entry for it.
  thread_exit.ports.push_back(impl);
}

std::filesystem::path ui_folder(const SimRoot& root) { return root.path() / "ui"; }

namespace {

// The queue document, seeded from machine.json's `ui_answers` the first time it is used.
Result<> with_answers(const SimRoot& root, const std::function<void(Json&)>& change) {
  std::error_code ec;
  fs::create_directories(ui_folder(root), ec);
  LockedJsonFile file(ui_folder(root) / "answers.json");
  return file.update([&](Json& doc) -> Result<> {
    if (!doc.is_object()) doc = Json::object();
    // The mark makes the seeding happen once. Without it, a list that had been used up would be
    // filled again from the machine file.
    if (!doc.contains("seeded")) {
      doc["seeded"] = true;
      if (auto m = load_machine(root.machine_file()); m && m->ui_answers.is_object())
        for (auto it = m->ui_answers.begin(); it != m->ui_answers.end(); ++it)
          if (it.value().is_array()) doc[it.key()] = it.value();
    }
    change(doc);
    return {};
  });
}

}  // namespace

// Appends to the list for this kind of dialog, and makes the list if there is none; take_ui_answer
// takes from the front, so answers are used in the order they were pushed.
Result<> push_ui_answer(const SimRoot& root, std::string_view kind, const Json& answer) {
  return with_answers(root, [&](Json& doc) {
    auto& list = doc[std::string(kind)];
    if (!list.is_array()) list = Json::array();
    list.push_back(answer);
  });
}

// Removes the oldest answer under the file's lock, so two processes do not get the same one. None
// means an empty or missing list, and the callers then act as if nobody had answered.
std::optional<Json> take_ui_answer(const SimRoot& root, std::string_view kind) {
  std::optional<Json> out;
  (void)with_answers(root, [&](Json& doc) {
    auto it = doc.find(std::string(kind));
    if (it == doc.end() || !it->is_array() || it->empty()) return;
    out = it->front();
    it->erase(it->begin());
  });
  return out;
}

// Lists the processes that show windows, from their state files. A file left by a killed process
// is passed over, because its lock is free.
std::vector<UiProcess> ui_processes(const SimRoot& root) {
  std::vector<UiProcess> out;
  std::error_code ec;
  // With the error code given, a folder that does not exist yet yields no entries instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(ui_folder(root), ec)) {
    const auto name = entry.path().filename().string();
    if (!name.ends_with(".json") || name == "answers.json") continue;
    std::uint32_t pid = 0;
    const auto stem = entry.path().stem().string();
    // Just a stem made of digits can be a pid; this also keeps std::stoul from throwing on
    // letters.
    if (stem.empty() || !std::all_of(stem.begin(), stem.end(), ::isdigit)) continue;
    pid = static_cast<std::uint32_t>(std::stoul(stem));
    if (!process_alive(ui_folder(root), pid)) continue;
    auto state = read_state_file(entry.path());
    if (!state.is_object()) continue;
    out.push_back({pid, std::move(state)});
  }
  // A directory has no fixed order, so sorting makes the result, and the search in find_window,
  // repeatable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

// Sends one request and waits for one reply on a fresh connection. Success means that a JSON
// object came back; the caller must still look at its "ok", because a refusal arrives the same
// way.
Result<Json> ui_request(const SimRoot& root, std::uint32_t pid, const Json& request) {
  auto address = unix_address(ui_folder(root) / fmt::format("{}.sock", pid));
  if (!address) return fail("the root's path is too long for a socket");
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(Error::os(win32_from_errno(errno)));
  // Tried again when a signal interrupts it; any other error means that nobody is serving this
  // socket.
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno == EINTR) continue;
    return fail(fmt::format("process {} does not answer", pid));
  }
  if (auto sent = write_line(fd.get(), request); !sent)
    return fail(std::move(sent.error()).context(fmt::format("asking process {}", pid)));
  auto line = read_line(fd.get(), kReplyWaitMs);
  if (!line) return fail(std::move(line.error()).context(fmt::format("asking process {}", pid)));
  auto reply = Json::parse(*line, nullptr, false);
  if (reply.is_discarded() || !reply.is_object())
    return fail(fmt::format("process {} answered something that is not JSON", pid));
  return reply;
}

SimUserInterface::SimUserInterface(const SimRoot& root) : impl_(std::make_shared<Impl>(root)) {}
SimUserInterface::~SimUserInterface() = default;

Result<ModuleHandle> SimUserInterface::module_handle() { return kModule; }
Result<CursorHandle> SimUserInterface::arrow_cursor() { return kArrowCursor; }

// The simulated program has one icon resource, number 1; any other number, or the machine's fault,
// gives the not-found error.
Result<IconHandle> SimUserInterface::load_icon(std::uint32_t resource, std::uint32_t size) {
  auto m = impl_->machine.current();
  if (resource != 1 || (m && m->ui_faults.icon_missing))
    return fail(Error::os(kErrorResourceNameNotFound));
  std::lock_guard lock(impl_->mutex);
  auto h = impl_->new_handle();
  impl_->loaded_icons[h] = size;
  return h;
}

Result<> SimUserInterface::destroy_icon(IconHandle icon) {
  std::lock_guard lock(impl_->mutex);
  // A handle that was already destroyed is refused like one that never existed.
  if (impl_->loaded_icons.erase(icon) == 0) return fail(Error::os(kErrorInvalidIconHandle));
  return {};
}

std::uint32_t SimUserInterface::small_icon_size() {
  // Scales the 16 pixels of 96 DPI: 144 DPI gives 16 * 144 / 96 = 24. Without a primary monitor it
  // stays 16.
  for (const auto& mon : impl_->monitors())
    if (mon.primary) return 16 * std::max<std::uint32_t>(mon.dpi, 1) / 96;
  return 16;
}

// Classes are keyed by the name in lower case, so names differing only in ASCII case collide; the
// spelling given is kept for the state file.
Result<> SimUserInterface::register_class(WindowClass window_class) {
  std::lock_guard lock(impl_->mutex);
  auto key = lower(window_class.name);
  if (impl_->classes.contains(key)) return fail(Error::os(kErrorClassAlreadyExists));
  impl_->classes.emplace(std::move(key), std::move(window_class));
  return {};
}

// Binds the new window to the calling thread: that thread's queue gets its messages, and the
// window goes when the thread ends. The injected crash and errors are checked before anything is
// stored, so a failed call leaves no window behind.
Result<WindowHandle> SimUserInterface::create_window(const WindowCreation& creation) {
  auto m = impl_->machine.current();
  crash_if_asked(m.get(), "create_window");
  // Read before the mutex is taken, so the machine is not consulted while others wait.
  const auto displays = impl_->monitors();
  std::lock_guard lock(impl_->mutex);
  auto key = lower(creation.class_name);
  auto c = impl_->classes.find(key);
  if (c == impl_->classes.end()) return fail(Error::os(kErrorCannotFindWindowClass));
  if (m) {
    for (const auto& [name, code] : m->ui_faults.create_window_errors)
      if (lower(name) == key) return fail(Error::os(code));
  }
  // An owner must be a window of this same port, as the table knows no others.
  if (creation.owner && !impl_->windows.contains(*creation.owner))
    return fail(Error::os(kErrorInvalidWindowHandle));
  WindowRecord w;
  w.handle = impl_->new_handle();
  w.class_key = key;
  w.class_name = c->second.name;
  w.title = creation.title;
  w.style = creation.style;
  w.rect = {creation.x, creation.y, saturate(std::int64_t{creation.x} + creation.width),
            saturate(std::int64_t{creation.y} + creation.height)};
  // The DPI at creation is the starting point for follow_dpi, so a new window hears of a change
  // only after it moves or its monitor changes.
  w.dpi = dpi_of(displays, w.rect);
  w.owner = creation.owner;
  w.thread = std::this_thread::get_id();
  w.queue = impl_->queue_of_current_thread();
  const auto h = w.handle;
  impl_->windows.emplace(h, std::move(w));
  impl_->creation_order.push_back(h);
  // Does nothing once the server runs, which is why the state is written separately after it for
  // each later window.
  impl_->start_serving_locked();
  impl_->write_state_locked();
  return h;
}

Result<> SimUserInterface::destroy_window(WindowHandle window) {
  WindowProcedure procedure;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->windows.find(window);
    if (it == impl_->windows.end()) return fail(Error::os(kErrorInvalidWindowHandle));
    // As on Windows, a thread cannot destroy a window that another one created.
    if (it->second.thread != std::this_thread::get_id()) return fail(Error::os(kErrorAccessDenied));
    if (auto c = impl_->classes.find(it->second.class_key); c != impl_->classes.end())
      procedure = c->second.procedure;
  }
  // Sent while the window is still in the tables, so the procedure can still ask about it, and
  // without the lock, so that it may call the port.
  if (procedure) procedure({window, kWmDestroy, 0, 0});
  // Erasing by value does nothing if the procedure has already removed the window itself.
  std::lock_guard lock(impl_->mutex);
  impl_->windows.erase(window);
  std::erase(impl_->creation_order, window);
  if (impl_->foreground == window) impl_->foreground.reset();
  impl_->write_state_locked();
  return {};
}

// Gives a close its usual effect for a window procedure that passes the message on; other messages
// have no default effect.
std::int64_t SimUserInterface::default_procedure(const WindowMessage& message) {
  if (message.message == kWmClose) (void)destroy_window(message.window);
  return 0;
}

// Answers whether the window was visible before, not whether the call worked; an unknown window
// gives false too. Any command but the hiding one shows the window.
bool SimUserInterface::show_window(WindowHandle window, std::int32_t command) {
  bool before = false;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->windows.find(window);
    if (it == impl_->windows.end()) return false;
    before = it->second.visible;
    it->second.visible = command != kSwHide;
    impl_->write_state_locked();
  }
  impl_->tell_listener(window);
  return before;
}

// Refuses handles from other processes, since the table holds the port's own windows. The choice
// is recorded for tools to read; no message is sent.
bool SimUserInterface::set_foreground(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->windows.contains(window)) return false;
  impl_->foreground = window;
  impl_->write_state_locked();
  return true;
}

bool SimUserInterface::is_visible(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(window);
  return it != impl_->windows.end() && it->second.visible;
}

Result<Rect> SimUserInterface::window_rect(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(window);
  if (it == impl_->windows.end()) return fail(Error::os(kErrorInvalidWindowHandle));
  return it->second.rect;
}

// The simulated window has no frame, so its client area has the full size, moved to the origin: a
// window from 100 to 500 across gives 0 to 400.
Result<Rect> SimUserInterface::client_rect(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(window);
  if (it == impl_->windows.end()) return fail(Error::os(kErrorInvalidWindowHandle));
  const auto& r = it->second.rect;
  return Rect{0, 0, r.right - r.left, r.bottom - r.top};
}

Result<> SimUserInterface::set_window_pos(WindowHandle window, Rect rect, std::uint32_t flags) {
  return impl_->place(window, rect, flags);
}

// Looks through the port's own windows first and then reads the state files of other live
// processes. Without a title the class alone decides; a title must match exactly, letter case
// included.
std::optional<WindowHandle> SimUserInterface::find_window(std::string_view class_name,
                                                          std::optional<std::string_view> title) {
  const auto key = lower(class_name);
  {
    std::lock_guard lock(impl_->mutex);
    for (auto h : impl_->creation_order) {
      const auto& w = impl_->windows.at(h);
      if (w.class_key == key && (!title || w.title == *title)) return h;
    }
  }
  for (const auto& p : ui_processes(impl_->root)) {
    // Windows in another session stay unseen, as on Windows: a service in session 0 does not find
    // the user's windows. A state without the member counts as session 1.
    if (p.pid == impl_->pid || p.state.value("session", 1u) != impl_->session) continue;
    const auto it = p.state.find("windows");
    if (it == p.state.end() || !it->is_array()) continue;
    for (const auto& w : *it) {
      if (lower(w.value("class", "")) != key) continue;
      if (title && w.value("title", "") != *title) continue;
      if (w.contains("hwnd") && w["hwnd"].is_number_unsigned())
        return w["hwnd"].get<WindowHandle>();
    }
  }
  return std::nullopt;
}

// The handle itself tells where the message goes: into a queue of this process, or as a request
// over the socket of the process whose pid it carries.
Result<> SimUserInterface::post_message(WindowHandle window, std::uint32_t message,
                                        std::uint64_t wparam, std::int64_t lparam) {
  crash_if_asked(impl_->machine.current().get(), "post_message");
  // 0x5000003 >> 24 gives 5, the pid that new_handle put there.
  const auto owner_pid = static_cast<std::uint32_t>(window >> kHandlePidShift);
  if (owner_pid == impl_->pid) return impl_->post_local(window, {window, message, wparam, lparam});
  // Checked before connecting, so a window of a process that was killed is reported as invalid
  // even when its socket file is still there.
  if (owner_pid == 0 || !process_alive(impl_->folder, owner_pid))
    return fail(Error::os(kErrorInvalidWindowHandle));
  auto reply = ui_request(impl_->root, owner_pid,
                          Json{{"op", "post"},
                               {"window", window},
                               {"message", message},
                               {"wparam", wparam},
                               {"lparam", lparam}});
  // For the caller, a process that does not answer is the same as a window that does not exist.
  if (!reply) return fail(Error::os(kErrorInvalidWindowHandle));
  // The other side's own error code is passed on, so a remote post fails just as a local one
  // would.
  if (!reply->value("ok", false))
    return fail(Error::os(reply->value("code", kErrorInvalidWindowHandle)));
  return {};
}

// Ends the loop of the calling thread, not of the program. It is stored beside the queue, so
// messages posted later still come before it.
void SimUserInterface::post_quit_message(std::int32_t code) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(impl_->mutex);
    q = impl_->queue_of_current_thread();
  }
  {
    std::lock_guard lock(q->mutex);
    q->quit = code;
  }
  q->changed.notify_all();
}

// None means that the quit came, so a program's loop can end on it; peek_message hands the quit
// out as a message instead.
std::optional<WindowMessage> SimUserInterface::get_message() {
  auto m = impl_->next(true);
  if (!m || m->message == kWmQuit) return std::nullopt;
  return m;
}

std::optional<WindowMessage> SimUserInterface::peek_message() { return impl_->next(false); }

// Waits for something to do without taking it out. True may also mean queued work or a plain
// wake-up, so the caller must be ready for a peek that finds nothing.
bool SimUserInterface::wait_for_input(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(impl_->mutex);
    q = impl_->queue_of_current_thread();
  }
  std::unique_lock lock(q->mutex);
  const bool ready = q->changed.wait_until(
      lock, deadline, [&] { return !q->items.empty() || q->quit || q->woken; });
  // Cleared whatever ended the wait, so one wake-up ends at most one wait.
  q->woken = false;
  return ready;
}

// The flag is kept in the queue, so a wake-up sent before the thread starts to wait is not lost. A
// thread that has no queue yet is ignored.
void SimUserInterface::wake_thread(std::thread::id thread) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->queues.find(thread);
    if (it == impl_->queues.end()) return;
    q = it->second;
  }
  {
    std::lock_guard lock(q->mutex);
    q->woken = true;
  }
  q->changed.notify_all();
}

bool SimUserInterface::translate_message(const WindowMessage&) { return false; }

// Runs the procedure on the calling thread. A message for no window, or for one that has been
// destroyed since it was posted, is dropped with 0.
std::int64_t SimUserInterface::dispatch_message(const WindowMessage& message) {
  if (message.window == 0) return 0;
  auto procedure = impl_->procedure_of(message.window);
  return procedure ? procedure(message) : 0;
}

std::optional<MonitorHandle> SimUserInterface::monitor_from_point(Point point,
                                                                  std::uint32_t fallback) {
  // A rectangle of one pixel lets the point share the code for rectangles; its size matters only
  // for the nearest-monitor fallback.
  return pick_monitor(impl_->monitors(), Rect{point.x, point.y, point.x + 1, point.y + 1}, true,
                      fallback);
}

std::optional<MonitorHandle> SimUserInterface::monitor_from_rect(Rect rect,
                                                                 std::uint32_t fallback) {
  return pick_monitor(impl_->monitors(), rect, false, fallback);
}

Result<MonitorInfo> SimUserInterface::monitor_info(MonitorHandle monitor) {
  const auto monitors = impl_->monitors();
  // The lower bound comes first, because the subtraction on unsigned handles would wrap round for
  // a smaller one. The list is read anew, so a monitor removed from the machine file fails here.
  if (monitor < kMonitorBase || monitor - kMonitorBase >= monitors.size())
    return fail(Error::os(kErrorInvalidMonitorHandle));
  const auto& mon = monitors[monitor - kMonitorBase];
  if (mon.info_fails) return fail(Error::os(kErrorInvalidMonitorHandle));
  return MonitorInfo{.monitor = {mon.left, mon.top, mon.right, mon.bottom},
                     .work = {mon.work_left, mon.work_top, mon.work_right, mon.work_bottom},
                     .primary = mon.primary};
}

// Answers HRESULT values in its error part, unlike monitor_info, which gives Windows error
// numbers.
std::expected<std::uint32_t, std::uint32_t> SimUserInterface::monitor_dpi(MonitorHandle monitor) {
  const auto monitors = impl_->monitors();
  if (monitor < kMonitorBase || monitor - kMonitorBase >= monitors.size())
    return std::unexpected(kHresultInvalidArgument);
  const auto& mon = monitors[monitor - kMonitorBase];
  if (mon.dpi_error) return std::unexpected(*mon.dpi_error);
  return mon.dpi;
}

Result<> SimUserInterface::make_per_monitor_dpi_aware() {
  std::lock_guard lock(impl_->mutex);
  // The awareness of a process is set once; a second request is refused as Windows does.
  if (impl_->dpi_aware) return fail(Error::os(kErrorAccessDenied));
  impl_->dpi_aware = true;
  impl_->write_state_locked();
  return {};
}

// Keeps the value so that tools can see it in the state. When the machine's dark-mode fault
// applies, the error is answered and nothing is stored.
std::uint32_t SimUserInterface::set_window_attribute(WindowHandle window, std::uint32_t attribute,
                                                     std::uint32_t value) {
  auto m = impl_->machine.current();
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(window);
  if (it == impl_->windows.end()) return kHresultInvalidHandle;
  if (attribute == kDwmUseImmersiveDarkMode && m && m->ui_faults.dark_mode_error)
    return *m->ui_faults.dark_mode_error;
  it->second.attributes[attribute] = value;
  impl_->write_state_locked();
  return 0;
}

Result<> SimUserInterface::trim_working_set() {
  // Nothing is freed; the count lets a tool see that the program asked for it.
  std::lock_guard lock(impl_->mutex);
  ++impl_->trims;
  impl_->write_state_locked();
  return {};
}

// An icon is known by its window and id together, so two windows may use the same id. False means
// that nothing changed, and the state is then not written again.
bool SimUserInterface::notify_icon(std::uint32_t action, const NotifyIconData& data) {
  std::lock_guard lock(impl_->mutex);
  const auto key = std::make_pair(data.window, data.id);
  auto it = impl_->icons.find(key);
  switch (action) {
    case kNimAdd: {
      if (it != impl_->icons.end() || !impl_->windows.contains(data.window)) return false;
      // Takes over just the members whose flag is set, so values the caller left unset do not get
      // in.
      NotifyIconData d{.window = data.window, .id = data.id};
      if (data.flags & kNifMessage) d.callback_message = data.callback_message;
      if (data.flags & kNifIcon) d.icon = data.icon;
      if (data.flags & kNifTip) d.tip = data.tip;
      d.flags = data.flags;
      impl_->icons.emplace(key, d);
      impl_->icon_order.push_back(key);
      break;
    }
    case kNimModify: {
      if (it == impl_->icons.end()) return false;
      auto& d = it->second;
      if (data.flags & kNifMessage) d.callback_message = data.callback_message;
      if (data.flags & kNifIcon) d.icon = data.icon;
      if (data.flags & kNifTip) d.tip = data.tip;
      // Flags add up: a later change of the tip alone keeps the message flag, without which a tray
      // click would no longer find the icon.
      d.flags |= data.flags;
      break;
    }
    case kNimDelete:
      if (it == impl_->icons.end()) return false;
      impl_->icons.erase(it);
      std::erase(impl_->icon_order, key);
      break;
    case kNimSetVersion:
      // Up to version 4 the messages a click posts change with the number; higher ones are
      // refused.
      if (it == impl_->icons.end() || data.version > 4) return false;
      it->second.version = data.version;
      break;
    default:
      return false;
  }
  impl_->write_state_locked();
  return true;
}

Result<MenuHandle> SimUserInterface::create_popup_menu() {
  std::lock_guard lock(impl_->mutex);
  auto h = impl_->new_handle();
  // Looking the new key up creates its empty item list, which append_menu then finds.
  impl_->menus[h];
  return h;
}

Result<> SimUserInterface::append_menu(MenuHandle menu, std::uint32_t flags, std::uint32_t id,
                                       std::string_view text) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->menus.find(menu);
  if (it == impl_->menus.end()) return fail(Error::os(kErrorInvalidMenuHandle));
  // A separator keeps no text, and the choosing code passes over it.
  it->second.push_back({flags, id, flags & kMfSeparator ? std::string() : std::string(text)});
  return {};
}

Result<> SimUserInterface::destroy_menu(MenuHandle menu) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->menus.erase(menu) == 0) return fail(Error::os(kErrorInvalidMenuHandle));
  return {};
}

Result<Point> SimUserInterface::cursor_position() {
  std::lock_guard lock(impl_->mutex);
  return impl_->cursor_locked();
}

// Shows no menu: it decides at once which item would be chosen, logs the menu, tells a waiting
// tool, and answers. The items are copied, so the lock is free while the answer is looked up in a
// file.
std::uint32_t SimUserInterface::track_popup_menu(MenuHandle menu, std::uint32_t flags, Point at,
                                                 WindowHandle owner) {
  std::vector<MenuItem> items;
  std::optional<std::string> pending;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->menus.find(menu);
    if (it == impl_->menus.end() || !impl_->windows.contains(owner)) return 0;
    items = it->second;
    // Takes the pick and clears it in one step under the lock, so it serves one menu. An unknown
    // menu or owner returns before this and leaves the pick in place.
    pending = std::exchange(impl_->pending_menu, std::nullopt);
  }
  // A tool's pick comes first, then the script's next menu answer.
  Json answer;
  if (pending)
    answer = *pending;
  else if (auto scripted = take_ui_answer(impl_->root, kAnswerMenu))
    answer = *scripted;
  std::uint32_t chosen = 0;
  bool matched = false;
  for (const auto& item : items) {
    if (item.flags & kMfSeparator) continue;
    // A number is compared with the id. A text matches the label without its accelerator mark, in
    // any ASCII case, or the id written out, so both "quit" and "7" choose an item "&Quit" with id
    // 7. The first match wins.
    const bool hit =
        answer.is_number_unsigned()
            ? answer.get<std::uint32_t>() == item.id
            : answer.is_string() &&
                  (lower(strip_accelerator(item.text)) == lower(answer.get<std::string>()) ||
                   answer.get<std::string>() == std::to_string(item.id));
    if (hit) {
      chosen = item.id;
      matched = true;
      break;
    }
  }
  Json shown = Json::array();
  for (const auto& item : items)
    if (!(item.flags & kMfSeparator)) shown.push_back(strip_accelerator(item.text));
  // "chosen" is null when nothing matched, which tells that apart from an item with id 0.
  impl_->log_shown({{"kind", "menu"},
                    {"items", shown},
                    {"at", {at.x, at.y}},
                    {"answer", answer},
                    {"chosen", matched ? Json(chosen) : Json()}});
  if (pending) {
    {
      std::lock_guard lock(impl_->mutex);
      // Stored even without a match, since answer_menu uses the items to say what the menu had.
      impl_->menu_outcome = MenuOutcome{items, chosen, matched};
    }
    impl_->menu_shown.notify_all();
  }
  if (flags & kTpmReturnCmd) return chosen;
  // Without it the choice arrives as a command message, and the call says only that it worked.
  if (chosen) (void)impl_->post_local(owner, {owner, kWmCommand, chosen, 0});
  return 1;
}

// Answers at once from the script instead of waiting for a person. Without a scripted answer the
// box counts as closed, and 0 is given when the owner is not a window of this port.
std::uint32_t SimUserInterface::message_box(std::optional<WindowHandle> owner,
                                            std::string_view text, std::string_view caption,
                                            std::uint32_t type) {
  if (owner) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->windows.contains(*owner)) return 0;
  }
  const auto buttons = box_buttons(type);
  std::uint32_t answer = buttons.closed;
  Json given;
  if (auto scripted = take_ui_answer(impl_->root, kAnswerMessageBox)) {
    given = *scripted;
    std::optional<std::uint32_t> id;
    if (scripted->is_number_unsigned()) id = scripted->get<std::uint32_t>();
    // An unknown name leaves `id` empty, so a misspelled answer closes the box too.
    if (scripted->is_string()) id = button_id(scripted->get<std::string>());
    // An answer the box has no button for closes it instead.
    if (id &&
        std::find(buttons.buttons.begin(), buttons.buttons.end(), *id) != buttons.buttons.end())
      answer = *id;
  }
  impl_->log_shown({{"kind", "messagebox"},
                    {"caption", caption},
                    {"text", text},
                    {"type", type},
                    {"given", given},
                    {"answer", button_name(answer)}});
  return answer;
}

namespace {

// Serves both pickers. No answer, the text "cancel", or a value of another kind counts as a
// cancelled dialog and gives none; the path is not checked against the disk.
Result<std::optional<std::u16string>> scripted_path(SimUserInterface::Impl& impl, Json shown) {
  auto scripted = take_ui_answer(impl.root, kAnswerDialog);
  std::optional<std::u16string> out;
  if (scripted && scripted->is_string() && scripted->get<std::string>() != "cancel")
    out = utf8_to_utf16(scripted->get<std::string>());
  // {"utf16": [units...]}: a path that UTF-8 cannot spell, such as one with a lone surrogate.
  if (scripted && scripted->is_object() && (*scripted)["utf16"].is_array()) {
    out.emplace();
    // Each number becomes one UTF-16 unit: 67, 58, 92, 55296 spell "C:\" followed by a lone
    // surrogate. Members that are not unsigned numbers are passed over.
    for (const auto& unit : (*scripted)["utf16"])
      if (unit.is_number_unsigned())
        out->push_back(static_cast<char16_t>(unit.get<std::uint32_t>()));
  }
  shown["answer"] = out ? Json(utf16_to_utf8(*out)) : Json();
  impl.log_shown(std::move(shown));
  return out;
}

}  // namespace

Result<std::optional<std::u16string>> SimUserInterface::pick_file(
    std::string_view title, const std::vector<FileFilter>& filters) {
  Json list = Json::array();
  // The filters go into the log so that a tool can check them; they do not limit which path the
  // script may give.
  for (const auto& f : filters) list.push_back({{"name", f.name}, {"pattern", f.pattern}});
  return scripted_path(*impl_, {{"kind", "file"}, {"title", title}, {"filters", list}});
}

Result<std::optional<std::u16string>> SimUserInterface::pick_folder(std::string_view title) {
  return scripted_path(*impl_, {{"kind", "folder"}, {"title", title}});
}

// The calling thread becomes the one that draws, so it must go on reading its queue for
// screenshots to work. Starts the server too, for a program that sets the handler before its first
// window.
void SimUserInterface::set_capture_handler(CaptureHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->capture = std::move(handler);
  impl_->capture_queue = impl_->queue_of_current_thread();
  impl_->start_serving_locked();
}

// Replaces the earlier listener. It is called on whichever thread shows or places a window, after
// the change has been made.
void SimUserInterface::set_window_listener(WindowListener listener) {
  std::lock_guard lock(impl_->mutex);
  impl_->listener = std::move(listener);
}

Json SimUserInterface::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state_locked();
}

// Gives an index into the list instead of a handle. A window outside all monitors counts for the
// nearest one, and an empty list gives 0.
std::size_t monitor_showing(const std::vector<Monitor>& monitors, const Rect& rect) {
  auto monitor = pick_monitor(monitors, rect, false, kMonitorDefaultToNearest);
  return monitor ? static_cast<std::size_t>(*monitor - kMonitorBase) : 0;
}

// Changes the machine file only. A running program's windows hear of it when they are next placed
// or when a display-changed request reaches them.
Result<> set_monitor_dpi(const SimRoot& root, std::size_t index, std::uint32_t dpi) {
  if (dpi == 0) return fail("a DPI of 0 shows nothing");
  return LockedJsonFile(root.machine_file()).update([&](Json& doc) -> Result<> {
    if (doc.is_null()) doc = Json::object();
    // A document of another kind is refused, not replaced, so that its content is not lost.
    if (!doc.is_object()) return fail("machine.json holds no machine");
    auto& list = doc["monitors"];
    // A machine without monitors has the one default display; it is written out to change.
    if (!list.is_array() || list.empty()) {
      const Monitor d{.primary = true};
      list = Json::array(
          {{{"rect", rect_json({d.left, d.top, d.right, d.bottom})},
            {"work_area", rect_json({d.work_left, d.work_top, d.work_right, d.work_bottom})},
            {"dpi", d.dpi},
            {"primary", true}}});
    }
    // Checked after the default display may have been added, so index 0 works on a machine that
    // lists no monitors.
    if (index >= list.size() || !list[index].is_object())
      return fail(fmt::format("the machine has no monitor {}", index));
    list[index]["dpi"] = dpi;
    return {};
  });
}

}  // namespace pivane::platform::sim
