/*
 * Checks for updates and keeps the result for the page. A check gets the manifest, reads it, tests
 * its format and the signature of the channel's entry, compares the offered version with the own
 * one, and stores a status in the context's cache. Faults on the way become the status's error
 * text. The cached status counts only while its channel is the one in the settings, and download
 * progress is joined when the page's view is built. The loop repeats the check and notifies after
 * each round.
 */
#include "app/updates/update_check.hpp"

#include <fmt/format.h>

#include "app/core/exe_metadata.hpp"
#include "app/updates/trusted_keys.hpp"
#include "app/updates/versions.hpp"
#include "common/json_write.hpp"
#include "common/winpath.hpp"

namespace pivane::updates {
namespace {

// The three openings tell the user where the fault lies: the connection or server, the feed's
// content, or the TLS setup on this side.
constexpr std::string_view kUnreachable = "Could not reach the update server: ";
constexpr std::string_view kMalformed = "The update feed was malformed: ";
constexpr std::string_view kTlsInit = "TLS init failed: ";

std::string unreachable(std::string_view description) {
  return fmt::format("{}{}", kUnreachable, description);
}
std::string malformed(std::string_view description) {
  return fmt::format("{}{}", kMalformed, description);
}

// The reply to the GET of update.json, or the user's text of why there is none. A time-out
// once the body has begun counts against the feed, not the server.
std::expected<std::string, std::string> get_manifest_body(UpdateContext& context) {
  std::string body;
  // Set by the body handler and read after perform returns, to tell a stall within the body from a
  // server that did not answer.
  bool body_began = false;
  platform::HttpsLimits limits = download_host_limits();
  // The feed is small; a body beyond the reader's limit is refused as it arrives rather
  // than held in memory for a minute.
  limits.max_body_bytes = kMaxManifestBytes;
  const auto response = context.https.perform(platform::HttpsRequest{
      .method = platform::HttpMethod::Get,
      .url = endpoints::https_url(context.endpoints.download_host, "/update.json"),
      .limits = limits,
      .on_body =
          [&](std::string_view chunk) {
            body_began = true;
            body.append(chunk);
            return platform::BodyAction::Continue;
          },
  });
  if (!response) {
    const auto& error = response.error();
    // Once the head has come the server was reached: a refusal is its status, and a success
    // that breaks off or stalls is a fault of the feed.
    if (error.status && error.kind != platform::HttpsErrorKind::Setup) {
      // A 404 whose body then breaks off is still reported as "HTTP status 404", while a 200 that
      // breaks off is reported as malformed.
      if (*error.status >= 400)
        return std::unexpected(unreachable(fmt::format("HTTP status {}", *error.status)));
      return std::unexpected(malformed(error.description));
    }
    // Reached when no status is known, or when the setup failed. An oversized body blames the feed
    // here too.
    switch (error.kind) {
      case platform::HttpsErrorKind::Setup:
        return std::unexpected(fmt::format("{}{}", kTlsInit, error.description));
      case platform::HttpsErrorKind::TooLarge:
        return std::unexpected(malformed(error.description));
      case platform::HttpsErrorKind::Timeout:
        if (body_began) return std::unexpected(malformed(error.description));
        return std::unexpected(unreachable(error.description));
      default:
        return std::unexpected(unreachable(error.description));
    }
  }
  // A refusal can also arrive as a complete response; the body collected from it is dropped.
  if (response->status >= 400)
    return std::unexpected(unreachable(fmt::format("HTTP status {}", response->status)));
  return body;
}

// The installer's size from a HEAD, or none for any fault.
std::optional<AnnouncedInstaller> installer_size(UpdateContext& context,
                                                 const std::string& installer) {
  const auto response = context.https.perform(platform::HttpsRequest{
      .method = platform::HttpMethod::Head, .url = installer, .limits = download_host_limits()});
  if (!response || response->status >= 400) return std::nullopt;
  const auto length = response->headers.content_length();
  if (!length) return std::nullopt;
  // The address is kept beside the size so that a later download can tell whether the size belongs
  // to the installer it is about to fetch.
  return AnnouncedInstaller{.url = installer, .bytes = *length};
}

// An installed version that could not be read matches nothing, not even an equal offer.
bool same_text(const std::optional<std::string>& installed, const std::string& offered) {
  return installed && *installed == offered;
}

// `write` of the value, or null for none.
template <class T, class Write>
void value_or_null(std::string& out, const std::optional<T>& value, Write write) {
  if (value)
    write(out, *value);
  else
    out += "null";
}

void write_progress(std::string& out, const UpdateProgress& progress) {
  namespace w = json::write;
  out += '{';
  // Only the first key after an opening brace passes true, here and in serialize_update_status;
  // keep that when keys are moved.
  w::key(out, "phase", true);
  w::text(out, update_phase_name(progress.phase));
  w::key(out, "percent");
  value_or_null(out, progress.percent, w::number<std::uint32_t>);
  w::key(out, "progress");
  w::optional_text(out, progress.progress);
  w::key(out, "error");
  w::optional_text(out, progress.error);
  out += '}';
}

}  // namespace

std::string_view update_direction_name(UpdateDirection direction) {
  return direction == UpdateDirection::Upgrade ? "upgrade" : "rollback";
}

// Copies the built-in views into owned strings, which the context can then hold independently.
std::vector<std::string> build_trusted_keys() {
  const auto keys = trusted_update_keys();
  return {keys.begin(), keys.end()};
}

// Shared by the manifest's GET and the installer's HEAD. The body limit is not set here; the GET
// adds its own.
platform::HttpsLimits download_host_limits() {
  return platform::HttpsLimits{.connect_timeout = std::chrono::seconds(15),
                               .total_deadline = std::chrono::seconds(60),
                               .max_redirects = 5};
}

// None when the program's own path is unknown or has no parent folder.
std::optional<std::string> path_beside_app(const std::optional<std::string>& program_path,
                                           std::string_view name) {
  if (!program_path) return std::nullopt;
  const auto folder = winpath::parent(*program_path);
  if (!folder) return std::nullopt;
  return winpath::join(*folder, name);
}

// The file versions are read inside the callback given to the context's holder. Callers get a
// reference, so they should not keep it beyond the context. The service and the driver are looked
// up separately, and one can be none while the other is known; the application's version is
// compiled in.
const InstalledVersions& component_versions(UpdateContext& context) {
  return context.installed.get([&] {
    auto version_of = [&](std::string_view name) -> std::optional<std::string> {
      const auto path = path_beside_app(context.program_path, name);
      if (!path) return std::nullopt;
      return core::read_file_version(context.versions, *path);
    };
    return InstalledVersions{.app = std::string(kAppVersion),
                             .service = version_of(kServiceProgramName),
                             .driver = version_of(kDriverFileName)};
  });
}

UpdateStatus new_update_status(UpdateContext& context, Channel channel) {
  return UpdateStatus{.channel = channel,
                      .current_version = std::string(kAppVersion),
                      .installed_summary = installed_summary(component_versions(context))};
}

UpdateStatus cached_update_status(UpdateContext& context) {
  const Channel channel = core::load_settings(context.files, context.env).update_channel;
  auto cached = context.status_cache.get();
  // A status stored for Stable is ignored once the settings say Beta. The fresh status returned
  // instead is not stored, so switching back finds the old one again unless a check has replaced
  // it.
  if (cached && cached->channel == channel) return std::move(*cached);
  return new_update_status(context, channel);
}

void store_update_status(UpdateContext& context, const UpdateStatus& status) {
  context.status_cache.store(status);
}

// Goes through the channel test, so an offer cached for another channel is never returned.
std::optional<std::string> offered_update_version(UpdateContext& context) {
  return cached_update_status(context).offered_version;
}

UpdateStatus update_view_for_page(UpdateContext& context) {
  // The cache's lock is released inside cached_update_status, before the download state's.
  UpdateStatus status = cached_update_status(context);
  // Progress is looked up for the offered version, so the status has to be read first.
  status.download = context.downloads.snapshot(status.offered_version);
  return status;
}

// Writes the same keys on every call, whichever values are unset, so a reader need not test for
// missing keys.
std::string serialize_update_status(const UpdateStatus& s) {
  namespace w = json::write;
  std::string out = "{";
  w::key(out, "channel", true);
  w::text(out, core::channel_name(s.channel));
  w::key(out, "currentVersion");
  w::text(out, s.current_version);
  w::key(out, "available");
  w::boolean(out, s.available);
  w::key(out, "offeredVersion");
  w::optional_text(out, s.offered_version);
  w::key(out, "direction");
  value_or_null(out, s.direction,
                [](std::string& o, UpdateDirection d) { w::text(o, update_direction_name(d)); });
  w::key(out, "published");
  w::optional_text(out, s.published);
  w::key(out, "summary");
  w::optional_text(out, s.summary);
  w::key(out, "changes");
  w::list(out, s.changes, [](std::string& o, const std::string& c) { w::text(o, c); });
  w::key(out, "size");
  w::optional_text(out, s.size);
  w::key(out, "download");
  write_progress(out, s.download);
  w::key(out, "restartsService");
  w::boolean(out, s.restarts_service);
  w::key(out, "installedSummary");
  w::text(out, s.installed_summary);
  w::key(out, "error");
  w::optional_text(out, s.error);
  out += '}';
  return out;
}

// There are three outcomes: an error text, none when the channel has nothing on offer, or the
// offer. The steps run in a fixed order and the first fault ends them, so the signature is checked
// only on a manifest whose format was accepted.
FetchedOffer fetch_update_manifest(UpdateContext& context, Channel channel) {
  // 1-2. The GET, with its client's faults.
  auto body = get_manifest_body(context);
  if (!body) return std::unexpected(std::move(body.error()));
  // 3. The strict reader.
  auto manifest = parse_update_manifest(*body);
  if (!manifest)
    return std::unexpected(malformed("Failed to read JSON: " + manifest.error().chain()));
  // 4. A newer format is not read further.
  if (auto schema = check_manifest_schema(*manifest, context.endpoints.website_host); !schema)
    return std::unexpected(schema.error().message());
  // 5. The entry of this channel against the trusted keys.
  const std::vector<std::string_view> keys(context.trusted_keys.begin(),
                                           context.trusted_keys.end());
  const auto verified = check_manifest_signature(*manifest, channel, kOwnArchitecture, keys);
  if (!verified) return std::unexpected(describe_signature_error(verified.error()));
  // No entry for the channel is a normal result and not an error, so the check ends without an
  // error text.
  if (!verified->has_value()) return std::nullopt;
  // 6. The verified installer with the entry's extras.
  const VerifiedInstaller& installer = **verified;
  // Dereferenced below without a test of its own: a verified installer for this channel means that
  // its entry is there.
  const auto& entry = channel == Channel::Beta ? manifest->beta : manifest->stable;
  return UpdateOffer{.version = installer.version,
                     .published = installer.published,
                     .installer = installer.installer,
                     .sha256 = installer.sha256,
                     .channel = channel,
                     .notes = entry->notes,
                     .components = entry->components};
}

UpdateStatus run_update_check(UpdateContext& context) {
  // 1-2.
  const Channel channel = core::load_settings(context.files, context.env).update_channel;
  UpdateStatus status = new_update_status(context, channel);
  // A lambda, so that each early return skips only the remaining steps and still reaches the
  // storing below. A failed check therefore replaces an earlier offer with its error text.
  [&] {
    // 3.
    auto fetched = fetch_update_manifest(context, channel);
    if (!fetched) {
      status.error = std::move(fetched.error());
      return;
    }
    if (!fetched->has_value()) return;
    const UpdateOffer& offer = **fetched;
    // 4-5.
    const VersionOrder order = compare_with_own_version(offer.version);
    // The status still says that nothing is available, so the installed version is never shown as
    // an offer and no HEAD is sent for it.
    if (order == VersionOrder::Same) return;
    status.available = true;
    // With 1.3.0 installed, an offered 1.2.9 is a rollback and still counts as available.
    status.direction =
        order == VersionOrder::Newer ? UpdateDirection::Upgrade : UpdateDirection::Rollback;
    // 6. A HEAD only: the size never costs a download.
    status.announced = installer_size(context, offer.installer);
    // A failed HEAD leaves only the size empty; the offer stands. The same holds below for a date
    // that does not read.
    if (status.announced) status.size = format_megabytes(status.announced->bytes);
    // 7.
    status.offered_version = offer.version;
    status.published = published_date_text(offer.published);
    // 8. Only matching versions of both say the service keeps running.
    const InstalledVersions& installed = component_versions(context);
    // Anything unknown means a restart: an entry without components, or an installed file whose
    // version could not be read. With a matching service but an unknown driver this is true.
    status.restarts_service =
        !(offer.components && same_text(installed.service, offer.components->service) &&
          same_text(installed.driver, offer.components->driver));
    if (offer.notes) {
      status.summary = offer.notes->summary;
      status.changes = offer.notes->changes;
    }
  }();
  // 9. A result of a channel the user has left meanwhile is dropped.
  if (core::load_settings(context.files, context.env).update_channel == channel)
    store_update_status(context, status);
  // 10.
  return update_view_for_page(context);
}

// The first check runs at once, and the wait comes after it. Without a stop function the loop does
// not end.
void run_update_check_loop(UpdateContext& context, core::WindowNotifier& notifier,
                           const std::function<bool()>& stop) {
  for (;;) {
    (void)run_update_check(context);
    // Sent after the status has been stored, so a listener that reads the cache finds the new
    // result. A failed check is announced too.
    notifier.notify();
    // Asked once per round, before the wait; a stop requested during the sleep takes effect only
    // after one more check.
    if (stop && stop()) return;
    context.steady_clock.sleep_for(kUpdateCheckPeriod);
  }
}

}  // namespace pivane::updates
