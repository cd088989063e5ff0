// Reading JSON records the way the system's files are read: keys in any order, unknown keys
// skipped, a repeated key a fault, the array form in written order, and fault texts naming
// what was found and what was expected. A source supplies the JSON either straight from the
// text (with positions) or from a parsed value; the record walk is the same for both.
#pragma once

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace pivane::json::records {

// A fault ends the read; it travels as an exception only inside this file.
struct Fault {
  std::string text;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Number {
  enum { Unsigned, Negative, Float } kind = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

inline std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Negative:
      return fmt::format("integer `{}`", n.i);
    default:
      return fmt::format("floating point `{}`", json::format_float(n.f));
  }
}

// ---------------------------------------------------------------------------------------
// Nesting without a bound, for documents whose unknown values may be of any depth: the
// scanner keeps its nesting on the heap, so depth costs memory, never stack.
inline constexpr int kUnboundedDepth = std::numeric_limits<int>::max();

// The text source: a JSON scanner that keeps its byte index for positions.
class TextSource {
 public:
  explicit TextSource(std::string_view text, int max_depth = json::kMaxDepth)
      : text_(text), max_depth_(max_depth) {}

  // Errors after what was consumed, or at the byte looked at.
  Fault error(std::string_view what) const { return fault_at(what, index_); }
  Fault peek_error(std::string_view what) const {
    return fault_at(what, std::min(index_ + 1, text_.size()));
  }
  Fault error_after_key(std::string_view what) const { return fault_at(what, key_end_); }

  Kind peek() {
    skip_ws();
    if (index_ >= text_.size()) throw peek_error("EOF while parsing a value");
    switch (text_[index_]) {
      case 'n':
        return Kind::Null;
      case 't':
      case 'f':
        return Kind::Bool;
      case '"':
        return Kind::String;
      case '[':
        return Kind::Array;
      case '{':
        return Kind::Object;
      case '-':
        return Kind::Number;
      default:
        if (text_[index_] >= '0' && text_[index_] <= '9') return Kind::Number;
        throw peek_error("expected value");
    }
  }

  // "invalid type: <found>, expected <expected>"; a scalar is consumed first, as its
  // description needs its value.
  Fault invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
      case Kind::Null:
        read_null();
        found = "null";
        break;
      case Kind::Bool:
        found = fmt::format("boolean `{}`", read_bool());
        break;
      case Kind::Number:
        found = describe_number(read_number());
        break;
      case Kind::String:
        found = fmt::format("string \"{}\"", read_string());
        break;
      case Kind::Array:
        found = "sequence";
        break;
      case Kind::Object:
        found = "map";
        break;
    }
    return error(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  void begin_object() { open(); }
  bool next_key(std::string& key) {
    skip_ws();
    if (index_ >= text_.size()) throw peek_error("EOF while parsing an object");
    char c = text_[index_];
    if (!first_.back()) {
      if (c == '}') return false;
      if (c != ',') throw peek_error("expected `,` or `}`");
      ++index_;
      skip_ws();
      if (index_ >= text_.size()) throw peek_error("EOF while parsing a value");
      c = text_[index_];
      if (c == '}') throw peek_error("trailing comma");
    } else if (c == '}') {
      return false;
    }
    first_.back() = false;
    if (c != '"') throw peek_error("key must be a string");
    read_string_into(key);
    key_end_ = index_;
    skip_ws();
    if (index_ >= text_.size()) throw peek_error("EOF while parsing an object");
    if (text_[index_] != ':') throw peek_error("expected `:`");
    ++index_;
    return true;
  }
  void end_object() { close('}', "EOF while parsing an object"); }

  void begin_array() { open(); }
  bool next_element() {
    skip_ws();
    if (index_ >= text_.size()) throw peek_error("EOF while parsing a list");
    char c = text_[index_];
    if (c == ']') return false;
    if (!first_.back()) {
      if (c != ',') throw peek_error("expected `,` or `]`");
      ++index_;
      skip_ws();
      if (index_ < text_.size() && text_[index_] == ']') throw peek_error("trailing comma");
    }
    first_.back() = false;
    return true;
  }
  // A record read from an array takes no more elements than it has fields.
  void expect_array_end(std::size_t) {
    skip_ws();
    if (index_ >= text_.size() || text_[index_] == ']') return;
    if (text_[index_] == ',') {
      ++index_;
      skip_ws();
      if (index_ < text_.size() && text_[index_] == ']') throw peek_error("trailing comma");
    }
    throw peek_error("trailing characters");
  }
  void end_array() { close(']', "EOF while parsing a list"); }

  // An enumeration written as an object holds exactly one member.
  void begin_enum_object() { open(); }
  bool enum_key(std::string& name) {
    skip_ws();
    if (index_ >= text_.size()) throw peek_error("EOF while parsing a value");
    if (text_[index_] != '"') throw peek_error("expected value");
    name = read_string();
    key_end_ = index_;
    skip_ws();
    if (index_ >= text_.size()) throw peek_error("EOF while parsing an object");
    if (text_[index_] != ':') throw peek_error("expected `:`");
    ++index_;
    first_.back() = false;
    return true;
  }
  void end_enum_object() {
    skip_ws();
    if (index_ < text_.size() && text_[index_] == '}') {
      ++index_;
      --depth_;
      first_.pop_back();
      return;
    }
    if (index_ >= text_.size()) throw peek_error("EOF while parsing an object");
    throw error("expected value");
  }
  // Neither a string nor an object where an enumeration is expected.
  Fault not_an_enum() {
    (void)peek();
    return peek_error("expected value");
  }

  std::string read_string() {
    std::string out;
    read_string_into(out);
    return out;
  }
  // Into a buffer the caller reuses; runs without escapes are copied whole.
  void read_string_into(std::string& out) {
    out.clear();
    skip_ws();
    ++index_;  // the opening quotation mark
    for (;;) {
      const std::size_t run = index_;
      while (index_ < text_.size()) {
        auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
      }
      out.append(text_.data() + run, index_ - run);
      if (index_ >= text_.size()) throw error("EOF while parsing a string");
      auto c = static_cast<unsigned char>(text_[index_++]);
      if (c == '"') return;
      if (c < 0x20) throw error("control character (\\u0000-\\u001F) found while parsing a string");
      if (index_ >= text_.size()) throw error("EOF while parsing a string");
      char e = text_[index_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          append_code_point(out);
          break;
        default:
          throw error("invalid escape");
      }
    }
  }

  Number read_number() {
    Number n = read_number_unbounded();
    if (std::isinf(n.f)) throw error("number out of range");
    return n;
  }
  // A number beyond a double reads as an infinity, for a generic value that a record walk
  // may later skip.
  Number read_number_unbounded() {
    const Lexeme lexeme = scan_number();
    Number n;
    if (!lexeme.is_float) {
      // Integers that do not fit 64 bits are read as floating point.
      const char* first = lexeme.text.data();
      const char* last = first + lexeme.text.size();
      if (!lexeme.negative) {
        auto [p, ec] = std::from_chars(first, last, n.u);
        if (ec == std::errc() && p == last) return n;
      } else {
        auto [p, ec] = std::from_chars(first, last, n.i);
        if (ec == std::errc() && p == last) {
          n.kind = n.i == 0 ? Number::Unsigned : Number::Negative;
          n.u = 0;
          return n;
        }
      }
    }
    n.kind = Number::Float;
    n.f = std::strtod(std::string(lexeme.text).c_str(), nullptr);
    return n;
  }

  // A number as written: its grammar checked, nothing converted.
  struct Lexeme {
    std::string_view text;
    bool negative = false;
    bool is_float = false;
  };
  Lexeme read_number_text() { return scan_number(); }

 private:
  // Checks the number's grammar and consumes it, without converting it.
  Lexeme scan_number() {
    skip_ws();
    std::size_t start = index_;
    bool negative = text_[index_] == '-';
    if (negative) ++index_;
    if (index_ >= text_.size()) throw peek_error("EOF while parsing a value");
    if (!is_digit(text_[index_])) throw peek_error("invalid number");
    bool is_float = false;
    if (text_[index_] == '0') {
      ++index_;
      if (index_ < text_.size() && is_digit(text_[index_])) throw peek_error("invalid number");
    } else {
      while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    }
    if (index_ < text_.size() && text_[index_] == '.') {
      is_float = true;
      ++index_;
      if (index_ >= text_.size()) throw peek_error("EOF while parsing a value");
      if (!is_digit(text_[index_])) throw peek_error("invalid number");
      while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    }
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
      is_float = true;
      ++index_;
      if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
      if (index_ >= text_.size()) throw peek_error("EOF while parsing a value");
      if (!is_digit(text_[index_])) throw peek_error("invalid number");
      while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    }
    return {text_.substr(start, index_ - start), negative, is_float};
  }

 public:
  bool read_bool() {
    skip_ws();
    if (text_[index_] == 't') {
      ++index_;
      ident("rue");
      return true;
    }
    ++index_;
    ident("alse");
    return false;
  }
  void read_null() {
    skip_ws();
    ++index_;
    ident("ull");
  }

  // A skipped value is only checked for its grammar: a number of any size passes. The
  // containers it opens are kept in a list, not on the call stack, so hostile nesting under an
  // unknown key cannot exhaust the stack.
  void skip_value() {
    std::vector<bool> objects;  // each open container of the skipped value, innermost last
    for (;;) {
      switch (peek()) {
        case Kind::Null:
          read_null();
          break;
        case Kind::Bool:
          read_bool();
          break;
        case Kind::Number:
          scan_number();
          break;
        case Kind::String:
          read_string_into(skipped_);
          break;
        case Kind::Array:
          begin_array();
          objects.push_back(false);
          break;
        case Kind::Object:
          begin_object();
          objects.push_back(true);
          break;
      }
      // Close every container that has no further member; stop at one that has.
      for (;;) {
        if (objects.empty()) return;
        if (objects.back() ? next_key(skipped_) : next_element()) break;
        if (objects.back())
          end_object();
        else
          end_array();
        objects.pop_back();
      }
    }
  }

  // After the root value only whitespace may follow.
  void finish() {
    skip_ws();
    if (index_ < text_.size()) throw peek_error("trailing characters");
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Fault fault_at(std::string_view what, std::size_t index) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return Fault{fmt::format("{} at line {} column {}", what, line, column)};
  }

  void skip_ws() {
    while (index_ < text_.size()) {
      char c = text_[index_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++index_;
    }
  }

  void open() {
    if (++depth_ > max_depth_) throw peek_error("recursion limit exceeded");
    ++index_;
    first_.push_back(true);
  }
  void close(char c, std::string_view eof) {
    skip_ws();
    if (index_ >= text_.size()) throw peek_error(eof);
    if (text_[index_] != c)
      throw peek_error(c == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    ++index_;
    --depth_;
    first_.pop_back();
  }

  void ident(std::string_view rest) {
    for (char c : rest) {
      if (index_ >= text_.size()) throw error("EOF while parsing a value");
      if (text_[index_++] != c) throw error("expected ident");
    }
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (index_ >= text_.size()) throw error("EOF while parsing a string");
      char c = text_[index_++];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) throw error("invalid escape");
      v = (v << 4) | static_cast<unsigned>(d);
    }
    return v;
  }

  void append_code_point(std::string& out) {
    unsigned cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw error("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u')
        throw error("unexpected end of hex escape");
      index_ += 2;
      unsigned low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) throw error("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view text_;
  int max_depth_;
  std::size_t index_ = 0;
  std::size_t key_end_ = 0;
  int depth_ = 0;
  std::vector<bool> first_;  // per open container: no member read yet
  std::string skipped_;      // the texts of skipped values, read only for their grammar
};

// ---------------------------------------------------------------------------------------
// The value source: walks a parsed document. The parse kept only the last of equal keys.
class ValueSource {
 public:
  explicit ValueSource(const Json& root) : current_(&root) {}

  Fault error(std::string_view what) const { return Fault{std::string(what)}; }
  Fault peek_error(std::string_view what) const { return Fault{std::string(what)}; }
  Fault error_after_key(std::string_view what) const { return Fault{std::string(what)}; }

  Kind peek() const {
    switch (current_->type()) {
      case Json::value_t::null:
        return Kind::Null;
      case Json::value_t::boolean:
        return Kind::Bool;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        return Kind::Number;
      case Json::value_t::string:
        return Kind::String;
      case Json::value_t::array:
        return Kind::Array;
      default:
        return Kind::Object;
    }
  }

  Fault invalid_type(std::string_view expected) const {
    if (out_of_range()) return out_of_range_fault();
    return Fault{json::invalid_type(*current_, expected)};
  }

  void begin_object() { frames_.push_back({current_, current_->begin(), 0}); }
  bool next_key(std::string& key) {
    Frame& f = frames_.back();
    if (f.it == f.node->end()) return false;
    key = f.it.key();
    current_ = &f.it.value();
    ++f.it;
    return true;
  }
  void end_object() { pop(); }

  void begin_array() { frames_.push_back({current_, current_->begin(), 0}); }
  bool next_element() {
    Frame& f = frames_.back();
    if (f.index >= f.node->size()) return false;
    current_ = &(*f.node)[f.index++];
    return true;
  }
  void expect_array_end(std::size_t) {
    const Frame& f = frames_.back();
    if (f.index < f.node->size())
      throw Fault{
          fmt::format("invalid length {}, expected fewer elements in array", f.node->size())};
  }
  void end_array() { pop(); }

  void begin_enum_object() {
    if (current_->size() != 1) throw Fault{"invalid value: map, expected map with a single key"};
    begin_object();
  }
  bool enum_key(std::string& name) { return next_key(name); }
  void end_enum_object() { pop(); }
  Fault not_an_enum() const { return invalid_type("string or map"); }

  std::string read_string() const { return current_->get<std::string>(); }
  Number read_number() const {
    Number n;
    if (current_->is_number_unsigned()) {
      n.u = current_->get<std::uint64_t>();
    } else if (current_->is_number_integer()) {
      auto i = current_->get<std::int64_t>();
      if (i >= 0) {
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::Negative;
        n.i = i;
      }
    } else {
      if (out_of_range()) throw out_of_range_fault();
      n.kind = Number::Float;
      n.f = current_->get<double>();
    }
    return n;
  }
  bool read_bool() const { return current_->get<bool>(); }
  void read_null() const {}
  void skip_value() const {}

 private:
  struct Frame {
    const Json* node;
    Json::const_iterator it;
    std::size_t index;
  };
  // The generic parse keeps a number beyond a double as an infinity; only a field that
  // reads it fails, as the text reader would.
  bool out_of_range() const {
    return current_->is_number_float() && std::isinf(current_->get<double>());
  }
  static Fault out_of_range_fault() { return Fault{"number out of range"}; }
  void pop() {
    current_ = frames_.back().node;
    frames_.pop_back();
  }

  const Json* current_;
  std::vector<Frame> frames_;
};

// ---------------------------------------------------------------------------------------
// The record walk, the same for both sources.

struct FieldSpec {
  std::string_view key;
  bool required;        // missing from an object: the missing-field fault
  bool default_in_seq;  // missing from the end of an array: takes its default
};

// Reads the object at the source as a record: keys in any order, unknown keys skipped, a
// repeated key a fault, then the first required field (in table order) that did not occur.
// `read_field(i)` reads field i at the source's current value.
template <class S, std::size_t N, class F>
void read_members(S& s, const std::array<FieldSpec, N>& fields, F read_field) {
  s.begin_object();
  std::array<bool, N> seen{};
  std::string key;
  while (s.next_key(key)) {
    std::size_t i = 0;
    while (i < N && fields[i].key != key) ++i;
    if (i == N) {
      s.skip_value();
      continue;
    }
    if (seen[i]) throw s.error_after_key(fmt::format("duplicate field `{}`", key));
    seen[i] = true;
    read_field(i);
  }
  s.end_object();
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i] && fields[i].required)
      throw s.error(fmt::format("missing field `{}`", fields[i].key));
}

// A record that is only ever written as an object.
template <class S, std::size_t N, class F>
void read_object(S& s, std::string_view expecting, const std::array<FieldSpec, N>& fields,
                 F read_field) {
  if (s.peek() != Kind::Object) throw s.invalid_type(expecting);
  read_members(s, fields, read_field);
}

// Reads a record from an object (as read_members) or from an array of its fields in
// written order.
template <class S, std::size_t N, class F>
void read_record(S& s, std::string_view expecting, const std::array<FieldSpec, N>& fields,
                 F read_field) {
  Kind kind = s.peek();
  if (kind == Kind::Object) {
    read_members(s, fields, read_field);
    return;
  }
  if (kind == Kind::Array) {
    s.begin_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (s.next_element()) {
        read_field(i);
        continue;
      }
      for (std::size_t j = i; j < N; ++j) {
        if (!fields[j].default_in_seq) {
          s.end_array();
          throw s.error(
              fmt::format("invalid length {}, expected {} with {} elements", j, expecting, N));
        }
      }
      break;
    }
    s.expect_array_end(N);
    s.end_array();
    return;
  }
  throw s.invalid_type(expecting);
}

template <class S>
std::uint64_t read_unsigned(S& s, std::uint64_t max, std::string_view type) {
  if (s.peek() != Kind::Number) throw s.invalid_type(type);
  Number n = s.read_number();
  if (n.kind == Number::Float)
    throw s.error(fmt::format("invalid type: floating point `{}`, expected {}",
                              json::format_float(n.f), type));
  if (n.kind == Number::Negative)
    throw s.error(fmt::format("invalid value: integer `{}`, expected {}", n.i, type));
  if (n.u > max) throw s.error(fmt::format("invalid value: integer `{}`, expected {}", n.u, type));
  return n.u;
}

// Integers read from their own digits, so every width up to 128 bits is exact and nothing
// passes through a double: a sign on an unsigned value (also "-0"), a fraction or an
// exponent is refused, and so is a value beyond the width, however many digits it has.
using u128 = unsigned __int128;

inline u128 read_exact_unsigned(TextSource& s, u128 max, std::string_view type) {
  if (s.peek() != Kind::Number) throw s.invalid_type(type);
  const TextSource::Lexeme n = s.read_number_text();
  if (n.is_float)
    throw s.error(fmt::format("invalid type: floating point `{}`, expected {}", n.text, type));
  auto out_of_range = [&] {
    return s.error(fmt::format("invalid value: integer `{}`, expected {}", n.text, type));
  };
  if (n.negative) throw out_of_range();
  u128 value = 0;
  if (n.text.size() <= 19) {  // cannot overflow 64 bits
    std::uint64_t v = 0;
    for (char c : n.text) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    value = v;
  } else {
    constexpr u128 kTop = ~u128{0};
    for (char c : n.text) {
      const auto digit = static_cast<unsigned>(c - '0');
      if (value > (kTop - digit) / 10) throw out_of_range();
      value = value * 10 + digit;
    }
  }
  if (value > max) throw out_of_range();
  return value;
}

inline std::int32_t read_exact_i32(TextSource& s) {
  if (s.peek() != Kind::Number) throw s.invalid_type("i32");
  const TextSource::Lexeme n = s.read_number_text();
  if (n.is_float)
    throw s.error(fmt::format("invalid type: floating point `{}`, expected i32", n.text));
  const std::string_view digits = n.negative ? n.text.substr(1) : n.text;
  const std::uint64_t limit = n.negative ? 0x80000000u : 0x7FFFFFFFu;
  std::uint64_t magnitude = 0;
  bool fits = digits.size() <= 10;
  for (std::size_t k = 0; fits && k < digits.size(); ++k)
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(digits[k] - '0');
  // "-0" is no number the writer makes.
  if (!fits || magnitude > limit || (n.negative && magnitude == 0))
    throw s.error(fmt::format("invalid value: integer `{}`, expected i32", n.text));
  return n.negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                    : static_cast<std::int32_t>(magnitude);
}

template <class S>
std::uint32_t read_u32(S& s) {
  return static_cast<std::uint32_t>(read_unsigned(s, 0xFFFFFFFFu, "u32"));
}
template <class S>
std::uint64_t read_u64(S& s) {
  return read_unsigned(s, UINT64_MAX, "u64");
}
template <class S>
bool read_bool(S& s) {
  if (s.peek() != Kind::Bool) throw s.invalid_type("a boolean");
  return s.read_bool();
}
template <class S>
std::string read_text(S& s) {
  if (s.peek() != Kind::String) throw s.invalid_type("a string");
  return s.read_string();
}
// Null reads as none; anything else is read by `read`.
template <class S, class F>
auto read_nullable(S& s, F read) -> std::optional<decltype(read(s))> {
  if (s.peek() == Kind::Null) {
    s.read_null();
    return std::nullopt;
  }
  return read(s);
}
template <class S>
std::optional<std::string> read_optional_text(S& s) {
  return read_nullable(s, [](S& t) { return read_text(t); });
}
template <class S, class T, class F>
void read_list(S& s, std::vector<T>& out, F read_one) {
  if (s.peek() != Kind::Array) throw s.invalid_type("a sequence");
  s.begin_array();
  while (s.next_element()) out.push_back(read_one(s));
  s.end_array();
}

// Address and network texts.
template <class S, class T, class P>
T read_address_text(S& s, std::string_view expecting, std::string_view fault, P parse) {
  if (s.peek() != Kind::String) throw s.invalid_type(expecting);
  auto parsed = parse(s.read_string());
  if (!parsed) throw s.error(fault);
  return *parsed;
}
template <class S, class Range, class ReadAddr>
Range read_range(S& s, std::string_view expecting, ReadAddr read_addr) {
  static constexpr std::array<FieldSpec, 2> kFields{{{"start", true, false}, {"end", true, false}}};
  Range r;
  read_record(s, expecting, kFields,
              [&](std::size_t i) { (i == 0 ? r.start : r.end) = read_addr(s); });
  return r;
}

// An enumeration: a bare name for a unit variant, or a one-key object holding the content.
struct EnumRead {
  std::size_t variant;
  bool bare;  // written as a bare string
};

template <class S, std::size_t N>
EnumRead begin_enum(S& s, const std::array<std::string_view, N>& names) {
  auto lookup = [&](const std::string& name, bool after_key) {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return i;
    auto msg = fmt::format("unknown variant `{}`, expected {}", name, json::expected_names(names));
    throw after_key ? s.error_after_key(msg) : s.error(msg);
  };
  Kind kind = s.peek();
  if (kind == Kind::String) return {lookup(s.read_string(), false), true};
  if (kind == Kind::Object) {
    s.begin_enum_object();
    std::string name;
    s.enum_key(name);
    return {lookup(name, true), false};
  }
  throw s.not_an_enum();
}

// A plain enumeration: a JSON string holding one of `names`; returns its index.
template <class S, std::size_t N>
std::size_t read_name(S& s, const std::array<std::string_view, N>& names) {
  if (s.peek() != Kind::String) throw s.invalid_type("a string");
  const std::string name = s.read_string();
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  throw s.error(
      fmt::format("unknown variant `{}`, expected {}", name, json::expected_names(names)));
}

template <class S>
void end_enum(S& s, const EnumRead& e) {
  if (!e.bare) s.end_enum_object();
}

// The content of a unit variant written as an object: null, or nothing at all.
template <class S>
void read_unit_content(S& s, const EnumRead& e) {
  if (e.bare) return;
  if (s.peek() != Kind::Null) throw s.invalid_type("unit");
  s.read_null();
}

template <class S>
void require_content(S& s, const EnumRead& e, bool struct_variant) {
  if (e.bare)
    throw s.error(struct_variant ? "invalid type: unit variant, expected struct variant"
                                 : "invalid type: unit variant, expected newtype variant");
}

// A map of texts to values, written as an object; of two equal keys the later one stays.
template <class S, class T, class F>
void read_map(S& s, std::map<std::string, T>& out, F read_one) {
  if (s.peek() != Kind::Object) throw s.invalid_type("a map");
  s.begin_object();
  std::string key;
  while (s.next_key(key)) out[key] = read_one(s);
  s.end_object();
}

// Reads a whole document from its text with `read(source)`; faults end with their position.
template <class T, class F>
Result<T> read_document(std::string_view text, F read, int max_depth = json::kMaxDepth) {
  try {
    TextSource s(text, max_depth);
    T value = read(s);
    s.finish();
    return value;
  } catch (const Fault& f) {
    return fail(f.text);
  }
}

}  // namespace pivane::json::records
