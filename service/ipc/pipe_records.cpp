#include "service/ipc/pipe_records.hpp"

namespace pivane::service::ipc {
namespace {

void joined(std::string& out, const std::vector<std::shared_ptr<const std::string>>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += *texts[i];
  }
  out += ']';
}

template <class T, class Append>
std::vector<std::shared_ptr<const std::string>> texts_of(const std::vector<T>& items,
                                                         Append append) {
  std::vector<std::shared_ptr<const std::string>> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    std::string text;
    append(text, item);
    out.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  return out;
}

}  // namespace

void append_activity_view(std::string& out, const ActivityView& v) {
  std::size_t size = 32 + v.records.size() + v.entries.size();
  for (const auto& t : v.records) size += t->size();
  for (const auto& t : v.entries) size += t->size();
  out.reserve(out.size() + size);
  out += "{\"records\":";
  joined(out, v.records);
  out += ",\"entries\":";
  joined(out, v.entries);
  out += '}';
}

ActivityView view_of(const ActivitySnapshot& snapshot) {
  return {texts_of(snapshot.records, append_activity_record),
          texts_of(snapshot.entries, append_activity_entry)};
}

}  // namespace pivane::service::ipc

namespace pivane::service {

bool ActivityView::operator==(const ActivityView& other) const {
  const auto same = [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i] && *a[i] != *b[i]) return false;
    return true;
  };
  return same(records, other.records) && same(entries, other.entries);
}

}  // namespace pivane::service
