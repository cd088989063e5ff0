/*
 * Renders a JSON document to text in memory, then hands it to the text save, which goes through a
 * temporary file; each step that fails adds its own context to the error passed up.
 */
#include "common/json_file.hpp"

#include <fmt/format.h>

#include "common/winpath.hpp"

namespace pivane::json {
namespace {

template <class J>
Result<std::string> dump_pretty(const J& document) {
  try {
    // The strict handler makes dump throw type_error on invalid UTF-8 instead of replacing or
    // dropping bytes; the catch turns that into a Result.
    return document.dump(2, ' ', false, J::error_handler_t::strict);
  } catch (const typename J::type_error& e) {
    return fail(fmt::format("the document holds text that is not valid UTF-8 ({})", e.what()));
  }
}

template <class J>
Result<> save_document(platform::Files& files, std::string_view path, const J& document) {
  // Rendering finishes before any file is touched, so a document that cannot be rendered leaves no
  // temporary file.
  auto text = dump_pretty(document);
  if (!text) return fail(std::move(text.error()).context(fmt::format("saving {}", path)));
  return save_text_file(files, path, *text);
}

}  // namespace

Result<std::string> to_pretty(const Json& document) { return dump_pretty(document); }
Result<std::string> to_pretty(const OrderedJson& document) { return dump_pretty(document); }

Result<> save_text_file(platform::Files& files, std::string_view path, std::string_view text) {
  const std::string temp = winpath::with_extension(path, "json.tmp");
  if (auto written = files.write(temp, text); !written) {
    (void)files.remove(temp);  // best effort: the write may have left a partial file
    return fail(std::move(written.error()).context(fmt::format("writing {}", temp)));
  }
  // The target changes only here, once the whole text is written.
  if (auto renamed = files.replace(temp, path); !renamed) {
    (void)files.remove(temp);
    return fail(std::move(renamed.error()).context(fmt::format("replacing {}", path)));
  }
  return {};
}

Result<> save_file(platform::Files& files, std::string_view path, const Json& document) {
  return save_document(files, path, document);
}

// OrderedJson keeps its keys in insertion order, while Json writes them sorted.
Result<> save_file(platform::Files& files, std::string_view path, const OrderedJson& document) {
  return save_document(files, path, document);
}

}  // namespace pivane::json
