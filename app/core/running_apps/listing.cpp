#include "app/core/running_apps/listing.hpp"

#include <algorithm>
#include <map>

#include "common/json_write.hpp"
#include "common/text.hpp"

namespace pivane::core {

namespace write = json::write;

std::string_view app_section_name(AppSection section) {
  switch (section) {
    case AppSection::Open:
      return "open";
    case AppSection::Background:
      return "background";
    case AppSection::Services:
      return "services";
    case AppSection::PartOfWindows:
      return "partOfWindows";
  }
  return "open";
}

std::string_view target_kind_name(TargetKind kind) {
  switch (kind) {
    case TargetKind::AppPath:
      return "appPath";
    case TargetKind::PackagedApp:
      return "packagedApp";
    case TargetKind::Service:
      return "service";
  }
  return "appPath";
}

void append_running_app_row(std::string& out, const RunningAppRow& row) {
  out += '{';
  write::key(out, "key", true);
  write::text(out, row.key);
  write::key(out, "section");
  write::text(out, app_section_name(row.section));
  write::key(out, "name");
  write::text(out, row.name);
  write::key(out, "detail");
  write::text(out, row.detail);
  write::key(out, "closed");
  write::boolean(out, row.closed);
  write::key(out, "available");
  write::boolean(out, row.available);
  write::key(out, "target");
  write::text(out, target_kind_name(row.target));
  write::key(out, "value");
  write::text(out, row.value);
  write::key(out, "folder");
  if (row.folder)
    append_folder_offer(out, *row.folder);
  else
    out += "null";
  write::key(out, "iconKey");
  write::optional_text(out, row.icon_key);
  out += '}';
}

std::string normalize_app_key(std::string_view path) {
  std::string key(text::trim(path));
  std::replace(key.begin(), key.end(), '/', '\\');
  return text::to_lower_full(key);
}

std::strong_ordering compare_running_apps(const RunningAppEntry& a, const RunningAppEntry& b) {
  if (auto c = a.section <=> b.section; c != 0) return c;
  const bool a_service = a.kind == TargetKind::Service, b_service = b.kind == TargetKind::Service;
  if (a_service != b_service)
    return a_service ? std::strong_ordering::greater : std::strong_ordering::less;
  // std::string compares its bytes as unsigned, shorter first on a common prefix.
  if (auto c = text::to_lower_full(a.name).compare(text::to_lower_full(b.name)); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  const int c = a.key.compare(b.key);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

std::vector<RememberedApp> merge_remembered_apps(std::vector<RememberedApp>& remembered,
                                                 std::vector<RunningAppEntry> fresh,
                                                 bool start_over) {
  // 1.
  if (start_over) remembered.clear();
  // 2. A later duplicate key replaces an earlier one.
  std::map<std::string, RunningAppEntry> by_key;
  for (auto& entry : fresh) by_key.insert_or_assign(entry.key, std::move(entry));
  // 3. An app keeps the section it first appeared in until the next start over.
  for (auto& app : remembered) {
    auto seen = by_key.find(app.entry.key);
    if (seen == by_key.end()) {
      app.gone = true;
      continue;
    }
    const AppSection section = app.entry.section;
    app.entry = std::move(seen->second);
    app.entry.section = section;
    app.gone = false;
    by_key.erase(seen);
  }
  // 4.
  for (auto& [key, entry] : by_key) remembered.push_back({std::move(entry), false});
  // 5.
  std::stable_sort(remembered.begin(), remembered.end(),
                   [](const RememberedApp& a, const RememberedApp& b) {
                     return compare_running_apps(a.entry, b.entry) < 0;
                   });
  return remembered;
}

RunningAppRow running_app_row_from_entry(const RememberedApp& app) {
  const auto& e = app.entry;
  return {.key = e.key,
          .section = e.section,
          .name = e.name,
          .detail = e.caveat   ? *e.caveat
                    : app.gone ? std::string("No longer running")
                               : e.detail,
          .closed = app.gone,
          .available = !e.caveat,
          .target = e.kind,
          .value = e.value,
          .folder = e.folder,
          .icon_key = e.icon_key};
}

std::vector<RunningAppRow> RememberedRunningApps::merge_into_rows(
    std::vector<RunningAppEntry> fresh, bool start_over) {
  std::vector<RunningAppRow> rows;
  std::lock_guard lock(mutex_);
  (void)merge_remembered_apps(apps_, std::move(fresh), start_over);
  rows.reserve(apps_.size());
  for (const auto& app : apps_) rows.push_back(running_app_row_from_entry(app));
  return rows;
}

std::vector<RememberedApp> RememberedRunningApps::copy() const {
  std::lock_guard lock(mutex_);
  return apps_;
}

}  // namespace pivane::core
