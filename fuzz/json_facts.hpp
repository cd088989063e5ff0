// What strict JSON says about a text, told apart from the readers under test: whether its
// grammar holds with numbers of any size (the readers skip unknown values by grammar alone),
// how deep it nests, the keys of the root object in order, and the first key repeated
// inside one chosen member of the root.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pivane::fuzz {

struct JsonFacts {
  bool grammar = false;   // strict JSON (UTF-8 checked), numbers of any size
  bool in_range = false;  // and every number fits a double, so a generic parse reads it
  int depth = 0;          // the deepest nesting of arrays and objects (the root is 1)
  bool root_object = false;
  bool root_array = false;
  std::vector<std::string> root_keys;        // as written, repeats kept
  std::size_t root_length = 0;               // members or elements of the root
  bool repeat_anywhere = false;              // a key twice in some object
  std::optional<std::string> repeat_inside;  // first repeated key inside the chosen member
};

namespace detail {

// The same text with every exponent's digits made "0" and every other run of digits cut to
// 15, outside strings: the grammar is unchanged and every number then fits a double.
inline std::string tame_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      ++i;
      if (c == '\\' && i < text.size()) {
        out += text[i];
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c >= '0' && c <= '9') {
      std::size_t end = i;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      std::size_t before = out.size();
      while (before > 0 && (out[before - 1] == '+' || out[before - 1] == '-')) --before;
      const bool exponent = before > 0 && (out[before - 1] == 'e' || out[before - 1] == 'E');
      if (exponent)
        out += '0';
      else
        out.append(text.substr(i, std::min<std::size_t>(end - i, 15)));
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

class FactsSax {
 public:
  using Json = nlohmann::json;
  FactsSax(JsonFacts& facts, std::optional<std::string_view> root_key,
           std::optional<std::size_t> root_index)
      : facts_(facts), root_key_(root_key), root_index_(root_index) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
  bool string(Json::string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& key) {
    Frame& f = frames_.back();
    if (!f.keys.insert(key).second) {
      facts_.repeat_anywhere = true;
      if (f.inside && !facts_.repeat_inside) facts_.repeat_inside = key;
    }
    if (frames_.size() == 1) {
      facts_.root_keys.push_back(key);
      ++facts_.root_length;
    }
    f.key = key;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    bool object;
    bool inside;  // within the chosen member of the root
    std::size_t count = 0;
    std::string key;
    std::set<std::string> keys;
  };

  // Whether the value starting now is within the chosen member.
  bool child_inside() {
    if (frames_.empty()) return false;
    Frame& f = frames_.back();
    if (!f.object) ++f.count;
    if (frames_.size() == 1 && !f.object) facts_.root_length = f.count;
    if (f.inside) return true;
    if (frames_.size() != 1) return false;
    return f.object ? root_key_ && f.key == *root_key_ : root_index_ && f.count - 1 == *root_index_;
  }
  bool scalar() {
    child_inside();
    return true;
  }
  bool open(bool object) {
    const bool inside = child_inside();
    if (frames_.empty()) (object ? facts_.root_object : facts_.root_array) = true;
    frames_.push_back(Frame{.object = object, .inside = inside});
    facts_.depth = std::max(facts_.depth, static_cast<int>(frames_.size()));
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  JsonFacts& facts_;
  std::optional<std::string_view> root_key_;
  std::optional<std::size_t> root_index_;
  std::vector<Frame> frames_;
};

}  // namespace detail

// The chosen member is the root object's `root_key` or the root array's element
// `root_index`.
inline JsonFacts json_facts(std::string_view text, std::optional<std::string_view> root_key = {},
                            std::optional<std::size_t> root_index = {}) {
  JsonFacts facts;
  // nlohmann's reader takes a NUL byte as the end of the input; JSON has no place for one.
  if (text.find('\0') != std::string_view::npos) return facts;
  const std::string tamed = detail::tame_numbers(text);
  detail::FactsSax sax(facts, root_key, root_index);
  facts.grammar = nlohmann::json::sax_parse(tamed, &sax);
  if (!facts.grammar) return JsonFacts{};
  facts.in_range = nlohmann::json::accept(text.begin(), text.end());
  return facts;
}

}  // namespace pivane::fuzz
