#include "platform/sim/sim_filtering.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/json_file.hpp"
#include "common/rules/address.hpp"
#include "common/security_descriptor.hpp"
#include "common/steering_keys.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/service_control.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_classify.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace fs = std::filesystem;
using json::Json;
using namespace fwp;

namespace {

constexpr std::uint32_t kRpcAuthnWinNt = 10;
constexpr std::uint32_t kSessionFlagReserved = 0x10000000;
constexpr std::uint32_t kFail = 0x80004005;  // E_FAIL

std::uint32_t hresult_from_win32(std::uint32_t code) {
  return code == 0 ? 0 : 0x80070000u | (code & 0xFFFFu);
}
std::uint32_t hresult_of(const Error& e) {
  return e.os_code() ? hresult_from_win32(*e.os_code()) : kFail;
}

// ---- What the engine knows -------------------------------------------------------------

enum FieldBit : unsigned {
  kAppIdField = 1u << 0,
  kUserIdField = 1u << 1,
  kPackageIdField = 1u << 2,
  kRemoteAddressField = 1u << 3,
  kLocalAddressField = 1u << 4,
  kDestinationAddressTypeField = 1u << 5,
  kProtocolField = 1u << 6,
  kFlagsField = 1u << 7,
};

struct FieldInfo {
  Guid key;
  std::string_view name;
  FieldBit bit;
};
constexpr std::array<FieldInfo, 8> kFields{{
    {kConditionAleAppId, "ALE_APP_ID", kAppIdField},
    {kConditionAleUserId, "ALE_USER_ID", kUserIdField},
    {kConditionAlePackageId, "ALE_PACKAGE_ID", kPackageIdField},
    {kConditionIpRemoteAddress, "IP_REMOTE_ADDRESS", kRemoteAddressField},
    {kConditionIpLocalAddress, "IP_LOCAL_ADDRESS", kLocalAddressField},
    {kConditionIpDestinationAddressType, "IP_DESTINATION_ADDRESS_TYPE",
     kDestinationAddressTypeField},
    {kConditionIpProtocol, "IP_PROTOCOL", kProtocolField},
    {kConditionFlags, "FLAGS", kFlagsField},
}};

const FieldInfo* find_field(const Guid& key) {
  for (const auto& f : kFields)
    if (f.key == key) return &f;
  return nullptr;
}

constexpr unsigned kAllFields = 0xFF;
// The fields each layer offers, as its run-time field list has them.
constexpr unsigned kResourceAssignmentFields = kAppIdField | kUserIdField | kPackageIdField |
                                               kLocalAddressField | kProtocolField | kFlagsField;
constexpr unsigned kTransportFields = kRemoteAddressField | kLocalAddressField |
                                      kDestinationAddressTypeField | kProtocolField | kFlagsField;
constexpr unsigned kEndpointClosureFields = kAppIdField | kUserIdField | kPackageIdField |
                                            kRemoteAddressField | kLocalAddressField |
                                            kProtocolField | kFlagsField;

constexpr std::array<LayerInfo, 12> kLayers{{
    {kLayerAleAuthConnectV4, "ALE_AUTH_CONNECT_V4", false},
    {kLayerAleAuthConnectV6, "ALE_AUTH_CONNECT_V6", true},
    {kLayerAleConnectRedirectV4, "ALE_CONNECT_REDIRECT_V4", false},
    {kLayerAleConnectRedirectV6, "ALE_CONNECT_REDIRECT_V6", true},
    {kLayerAleFlowEstablishedV4, "ALE_FLOW_ESTABLISHED_V4", false},
    {kLayerAleFlowEstablishedV6, "ALE_FLOW_ESTABLISHED_V6", true},
    {kLayerOutboundTransportV4, "OUTBOUND_TRANSPORT_V4", false},
    {kLayerOutboundTransportV6, "OUTBOUND_TRANSPORT_V6", true},
    {kLayerAleResourceAssignmentV4, "ALE_RESOURCE_ASSIGNMENT_V4", false},
    {kLayerAleResourceAssignmentV6, "ALE_RESOURCE_ASSIGNMENT_V6", true},
    {kLayerAleEndpointClosureV4, "ALE_ENDPOINT_CLOSURE_V4", false},
    {kLayerAleEndpointClosureV6, "ALE_ENDPOINT_CLOSURE_V6", true},
}};
constexpr std::array<unsigned, 12> kLayerFields{
    kAllFields,
    kAllFields,
    kAllFields,
    kAllFields,
    kAllFields,
    kAllFields,
    kTransportFields,
    kTransportFields,
    kResourceAssignmentFields,
    kResourceAssignmentFields,
    kEndpointClosureFields,
    kEndpointClosureFields,
};

std::size_t layer_index(const Guid& key) {
  for (std::size_t i = 0; i < kLayers.size(); ++i)
    if (kLayers[i].key == key) return i;
  return kLayers.size();
}

constexpr std::array<SteeringCallout, 12> kCallouts{{
    {steering::kCalloutAuthConnectV4, kLayerAleAuthConnectV4, "auth-connect-v4"},
    {steering::kCalloutAuthConnectV6, kLayerAleAuthConnectV6, "auth-connect-v6"},
    {steering::kCalloutConnectRedirectV4, kLayerAleConnectRedirectV4, "connect-redirect-v4"},
    {steering::kCalloutConnectRedirectV6, kLayerAleConnectRedirectV6, "connect-redirect-v6"},
    {steering::kCalloutFlowEstablishedV4, kLayerAleFlowEstablishedV4, "flow-established-v4"},
    {steering::kCalloutFlowEstablishedV6, kLayerAleFlowEstablishedV6, "flow-established-v6"},
    {steering::kCalloutOutboundTransportV4, kLayerOutboundTransportV4, "outbound-transport-v4"},
    {steering::kCalloutOutboundTransportV6, kLayerOutboundTransportV6, "outbound-transport-v6"},
    {steering::kCalloutResourceAssignmentV4, kLayerAleResourceAssignmentV4,
     "resource-assignment-v4"},
    {steering::kCalloutResourceAssignmentV6, kLayerAleResourceAssignmentV6,
     "resource-assignment-v6"},
    {steering::kCalloutEndpointClosureV4, kLayerAleEndpointClosureV4, "endpoint-closure-v4"},
    {steering::kCalloutEndpointClosureV6, kLayerAleEndpointClosureV6, "endpoint-closure-v6"},
}};

constexpr std::array<json::EnumName<MatchType>, 13> kMatchNames{{
    {MatchType::Equal, "EQUAL"},
    {MatchType::Greater, "GREATER"},
    {MatchType::Less, "LESS"},
    {MatchType::GreaterOrEqual, "GREATER_OR_EQUAL"},
    {MatchType::LessOrEqual, "LESS_OR_EQUAL"},
    {MatchType::Range, "RANGE"},
    {MatchType::FlagsAllSet, "FLAGS_ALL_SET"},
    {MatchType::FlagsAnySet, "FLAGS_ANY_SET"},
    {MatchType::FlagsNoneSet, "FLAGS_NONE_SET"},
    {MatchType::EqualCaseInsensitive, "EQUAL_CASE_INSENSITIVE"},
    {MatchType::NotEqual, "NOT_EQUAL"},
    {MatchType::Prefix, "PREFIX"},
    {MatchType::NotPrefix, "NOT_PREFIX"},
}};
constexpr std::array<json::EnumName<DataType>, 11> kTypeNames{{
    {DataType::Uint8, "UINT8"},
    {DataType::Uint16, "UINT16"},
    {DataType::Uint32, "UINT32"},
    {DataType::Uint64, "UINT64"},
    {DataType::ByteArray16, "BYTE_ARRAY16"},
    {DataType::ByteBlob, "BYTE_BLOB"},
    {DataType::Sid, "SID"},
    {DataType::SecurityDescriptor, "SECURITY_DESCRIPTOR"},
    {DataType::V4AddrMask, "V4_ADDR_MASK"},
    {DataType::V6AddrMask, "V6_ADDR_MASK"},
    {DataType::Range, "RANGE"},
}};
constexpr std::array<json::EnumName<ActionType>, 5> kActionNames{{
    {ActionType::Block, "BLOCK"},
    {ActionType::Permit, "PERMIT"},
    {ActionType::CalloutTerminating, "CALLOUT_TERMINATING"},
    {ActionType::CalloutInspection, "CALLOUT_INSPECTION"},
    {ActionType::CalloutUnknown, "CALLOUT_UNKNOWN"},
}};

bool is_callout_action(ActionType a) {
  return a == ActionType::CalloutTerminating || a == ActionType::CalloutInspection ||
         a == ActionType::CalloutUnknown;
}

// ---- Condition checks ------------------------------------------------------------------

constexpr std::array<MatchType, 6> kOrderedMatches{
    MatchType::Equal, MatchType::NotEqual,       MatchType::Greater,
    MatchType::Less,  MatchType::GreaterOrEqual, MatchType::LessOrEqual};
constexpr std::array<MatchType, 2> kEqualityMatches{MatchType::Equal, MatchType::NotEqual};
constexpr std::array<MatchType, 4> kBlobMatches{MatchType::Equal, MatchType::NotEqual,
                                                MatchType::Prefix, MatchType::NotPrefix};
constexpr std::array<MatchType, 5> kFlagMatches{MatchType::FlagsAllSet, MatchType::FlagsAnySet,
                                                MatchType::FlagsNoneSet, MatchType::Equal,
                                                MatchType::NotEqual};

// The match types a single value of `type` takes for the field at a layer of the family;
// empty when the field takes no such value.
std::span<const MatchType> matches_for(FieldBit field, bool v6, DataType type) {
  switch (field) {
    case kAppIdField:
      if (type == DataType::ByteBlob) return kBlobMatches;
      break;
    case kUserIdField:
      if (type == DataType::SecurityDescriptor) return kEqualityMatches;
      break;
    case kPackageIdField:
      if (type == DataType::Sid) return kEqualityMatches;
      break;
    case kRemoteAddressField:
    case kLocalAddressField:
      if (type == (v6 ? DataType::ByteArray16 : DataType::Uint32)) return kOrderedMatches;
      if (type == (v6 ? DataType::V6AddrMask : DataType::V4AddrMask)) return kEqualityMatches;
      break;
    case kDestinationAddressTypeField:
    case kProtocolField:
      if (type == DataType::Uint8) return kOrderedMatches;
      break;
    case kFlagsField:
      if (type == DataType::Uint32) return kFlagMatches;
      break;
  }
  return {};
}

// The type a range bound of the field has at a layer of the family, if the field takes ranges.
std::optional<DataType> range_bound_type(FieldBit field, bool v6) {
  switch (field) {
    case kAppIdField:
      return DataType::ByteBlob;
    case kRemoteAddressField:
    case kLocalAddressField:
      return v6 ? DataType::ByteArray16 : DataType::Uint32;
    case kDestinationAddressTypeField:
    case kProtocolField:
      return DataType::Uint8;
    default:
      return std::nullopt;
  }
}

bool contiguous_mask(std::uint32_t mask) { return (~mask & (~mask + 1)) == 0; }

std::uint32_t check_condition(const FilterCondition& c, const LayerInfo& layer,
                              unsigned layer_fields) {
  const FieldInfo* field = find_field(c.field);
  if (!field || !(layer_fields & field->bit)) return kConditionNotFound;
  if (const auto* range = std::get_if<RangeValue>(&c.value)) {
    if (c.match != MatchType::Range) return kMatchTypeMismatch;
    const auto bound = range_bound_type(field->bit, layer.v6);
    if (!bound || data_type(range->low) != *bound || data_type(range->high) != *bound)
      return kTypeMismatch;
    auto order = compare_values(to_condition_value(range->low), to_condition_value(range->high));
    if (!order || *order > 0) return kInvalidRange;
    return 0;
  }
  if (c.match == MatchType::Range) return kMatchTypeMismatch;
  const auto matches = matches_for(field->bit, layer.v6, data_type(c.value));
  if (matches.empty()) return kTypeMismatch;
  if (std::find(matches.begin(), matches.end(), c.match) == matches.end())
    return kMatchTypeMismatch;
  if (const auto* net = std::get_if<V4AddrAndMask>(&c.value); net && !contiguous_mask(net->mask))
    return kInvalidNetMask;
  if (const auto* net = std::get_if<V6AddrAndMask>(&c.value); net && net->prefix_length > 128)
    return kInvalidNetMask;
  if (const auto* sd = std::get_if<SecurityDescriptorValue>(&c.value);
      sd && !security::from_self_relative(sd->bytes))
    return kInvalidParameter;
  if (const auto* sid = std::get_if<SidValue>(&c.value);
      sid && !security::sid_from_bytes(sid->bytes))
    return kInvalidParameter;
  return 0;
}

// ---- The mirror's text -------------------------------------------------------------------

// Writes JSON text exactly as json::to_pretty lays it out, from the given depth on, without
// building a document first: the mirror holds tens of thousands of objects. The caller gives
// each object's members in name order, as the document's objects keep them.
class PrettyWriter {
 public:
  PrettyWriter(std::string& out, std::size_t depth) : out_(out), base_(depth) {}

  void begin(char bracket) {
    out_ += bracket;
    open_.push_back(false);
  }
  void end(char bracket) {
    const bool any = open_.back();
    open_.pop_back();
    if (any) {
      out_ += '\n';
      indent();
    }
    out_ += bracket;
  }
  PrettyWriter& key(std::string_view k) {
    next();
    out_ += '"';
    out_ += k;
    out_ += "\": ";
    return *this;
  }
  PrettyWriter& item() {
    next();
    return *this;
  }

  void string(std::string_view s) {
    const bool plain = std::all_of(
        s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
    if (plain) {
      out_ += '"';
      out_ += s;
      out_ += '"';
    } else {
      serialized(Json(std::string(s)));  // the serializer's own escapes and UTF-8 check
    }
  }
  void number(std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_.append(digits, end);
  }
  // As to_text writes it, upper-case 8-4-4-4-12.
  void guid(const Guid& g) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char text[38];
    char* p = text;
    const auto put = [&](std::uint32_t v, int digits) {
      for (int i = digits - 1; i >= 0; --i) *p++ = kDigits[(v >> (4 * i)) & 0xF];
    };
    *p++ = '"';
    put(g.data1, 8);
    *p++ = '-';
    put(g.data2, 4);
    *p++ = '-';
    put(g.data3, 4);
    *p++ = '-';
    for (int i = 0; i < 8; ++i) {
      if (i == 2) *p++ = '-';
      put(g.data4[i], 2);
    }
    *p++ = '"';
    out_.append(text, p);
  }
  void optional_guid(const std::optional<Guid>& g) {
    if (g)
      guid(*g);
    else
      out_ += "null";
  }
  // As text::to_hex writes it, lower-case.
  void hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out_ += '"';
    for (const auto b : bytes) {
      out_ += kDigits[b >> 4];
      out_ += kDigits[b & 0xF];
    }
    out_ += '"';
  }
  void text16(const std::u16string& t) {
    if (auto valid = text::from_utf16_strict(t))
      string(*valid);
    else
      serialized(utf16_to_json(t));
  }
  // Any value, through the serializer, its lines moved to this depth.
  void serialized(const Json& value) {
    auto text = json::to_pretty(value);
    if (!text) {
      if (!error) error = std::move(text.error());
      return;
    }
    const std::size_t depth = 2 * (base_ + open_.size());
    for (const char c : *text) {
      out_ += c;
      if (c == '\n') out_.append(depth, ' ');
    }
  }

  std::optional<Error> error;  // the first text the serializer refused

 private:
  void next() {
    out_ += open_.back() ? ",\n" : "\n";
    open_.back() = true;
    indent();
  }
  void indent() { out_.append(2 * (base_ + open_.size()), ' '); }

  std::string& out_;
  std::size_t base_;
  std::vector<bool> open_;  // per open object or list: whether it has a member yet
};

void write_value(PrettyWriter& w, const ConditionValue& value) {
  w.begin('{');
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
          w.key("type").string(data_type_name(data_type(value)));
          w.key("value").number(v);
          return;
        } else if constexpr (std::is_same_v<T, ByteArray16> || std::is_same_v<T, ByteBlob>) {
          w.key("hex").hex(v.bytes);
        } else if constexpr (std::is_same_v<T, SidValue>) {
          w.key("hex").hex(v.bytes);
          if (auto sid = security::sid_from_bytes(v.bytes)) w.key("sid").string(*sid);
        } else if constexpr (std::is_same_v<T, SecurityDescriptorValue>) {
          w.key("hex").hex(v.bytes);
          if (auto sd = security::from_self_relative(v.bytes))
            w.key("sddl").string(security::to_sddl(*sd));
        } else if constexpr (std::is_same_v<T, V4AddrAndMask>) {
          w.key("address").string(rules::to_string(rules::Ipv4Addr{v.address}));
          w.key("mask").string(rules::to_string(rules::Ipv4Addr{v.mask}));
        } else if constexpr (std::is_same_v<T, V6AddrAndMask>) {
          w.key("address").string(rules::to_string(rules::Ipv6Addr{v.address}));
          w.key("prefix_length").number(v.prefix_length);
        } else {
          w.key("high");
          write_value(w, to_condition_value(v.high));
          w.key("low");
          write_value(w, to_condition_value(v.low));
        }
        w.key("type").string(data_type_name(data_type(value)));
      },
      value);
  w.end('}');
}

// The members every object shares, which fall together in name order but in a filter.
template <class T>
void write_common(PrettyWriter& w, const T& o) {
  w.key("description").text16(o.description);
  w.key("flags").number(o.flags);
  w.key("key").guid(o.key);
  w.key("name").text16(o.name);
}

// The provider members of every object but a provider, again together in name order.
template <class T>
void write_provider(PrettyWriter& w, const T& o) {
  w.key("provider_data").hex(o.provider_data);
  w.key("provider_key").optional_guid(o.provider_key);
}

void write_object(PrettyWriter& w, const Provider& p) {
  w.begin('{');
  write_common(w, p);
  w.key("provider_data").hex(p.provider_data);
  w.key("service_name").text16(p.service_name);
  w.end('}');
}

void write_object(PrettyWriter& w, const Sublayer& l) {
  w.begin('{');
  write_common(w, l);
  write_provider(w, l);
  w.key("weight").number(l.weight);
  w.end('}');
}

void write_object(PrettyWriter& w, const ProviderContext& c) {
  w.begin('{');
  w.key("context_id").number(c.context_id);
  w.key("data").hex(c.data);
  write_common(w, c);
  write_provider(w, c);
  w.key("type").number(c.type);
  w.end('}');
}

void write_object(PrettyWriter& w, const Filter& f) {
  w.begin('{');
  w.key("action").string(action_type_name(f.action));
  w.key("callout_key").guid(f.callout_key);
  w.key("conditions").begin('[');
  for (const auto& c : f.conditions) {
    w.item().begin('{');
    const std::string_view field = condition_field_name(c.field);
    if (field.empty())
      w.key("field").guid(c.field);
    else
      w.key("field").string(field);
    w.key("match").string(match_type_name(c.match));
    w.key("value");
    write_value(w, c.value);
    w.end('}');
  }
  w.end(']');
  w.key("description").text16(f.description);
  w.key("effective_weight").number(f.effective_weight);
  w.key("filter_id").number(f.filter_id);
  w.key("flags").number(f.flags);
  w.key("key").guid(f.key);
  w.key("layer").guid(f.layer);
  if (const LayerInfo* layer = find_layer(f.layer)) w.key("layer_name").string(layer->name);
  w.key("name").text16(f.name);
  w.key("provider_context_key").guid(f.provider_context_key);
  write_provider(w, f);
  w.key("sublayer").guid(f.sublayer);
  w.key("weight").number(f.weight);
  w.end('}');
}

// ---- The engine ------------------------------------------------------------------------

// Where the objects' mirror texts are kept: many to a block, as tens of thousands of texts
// are made at once; a block lives while an object whose text it holds does.
class TextStore {
 public:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t used = 0;
  };

  // Where each text is written first, its room kept from one to the next.
  std::string scratch;

  // A lasting copy of `text`, whose block `holder` then keeps.
  std::string_view keep(std::string_view text, std::shared_ptr<const Block>& holder) {
    if (!block_ || block_->size - block_->used < text.size()) {
      const std::size_t size = std::max(kBlockSize, text.size());
      block_ =
          std::make_shared<Block>(Block{std::make_unique_for_overwrite<char[]>(size), size, 0});
    }
    char* at = block_->bytes.get() + block_->used;
    std::copy(text.begin(), text.end(), at);
    block_->used += text.size();
    holder = block_;
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;
  std::shared_ptr<Block> block_;
};

// An object and the dynamic session that added it (0: none), which deletes it when it ends.
// An object never changes once added, so a state and its copies share it (a transaction's
// copy for the abort costs a pointer per object), and it keeps its text in the mirror from
// the first write that needs it, so a commit only joins texts.
template <class T>
struct Owned {
  T object;
  std::uint64_t owner = 0;
  // Under the engine's mutex; empty until written.
  mutable std::string_view mirror_text;
  mutable std::shared_ptr<const TextStore::Block> text_block;
};
template <class T>
using Shared = std::shared_ptr<const Owned<T>>;

template <class T>
Shared<T> owned(T object, std::uint64_t owner) {
  return std::make_shared<Owned<T>>(Owned<T>{std::move(object), owner, {}, nullptr});
}

// The object's text as to_pretty writes it inside the mirror document, at its list's depth
// and after the comma and line break that separate it from the item before.
template <class T>
Result<std::string_view> mirror_text(const Owned<T>& o, TextStore& store) {
  if (o.mirror_text.empty()) {
    std::string& text = store.scratch;
    text = ",\n    ";
    PrettyWriter w(text, 2);
    write_object(w, o.object);
    if (w.error) return fail(std::move(*w.error));
    o.mirror_text = store.keep(text, o.text_block);
  }
  return o.mirror_text;
}

struct State;

// What each object a change touched was before the journal began (none: it was not there), so
// that every change since can be undone without a copy of the whole state being made first.
struct Journal {
  std::map<Guid, Shared<Provider>> providers;
  std::map<Guid, Shared<Sublayer>> sublayers;
  std::map<Guid, Shared<ProviderContext>> contexts;
  std::map<std::uint64_t, Shared<Filter>> filters;
  std::uint64_t next_filter_id = 0;
  std::uint64_t next_context_id = 0;
};

struct State {
  std::map<Guid, Shared<Provider>> providers;
  std::map<Guid, Shared<Sublayer>> sublayers;
  std::map<Guid, Shared<ProviderContext>> contexts;
  std::map<std::uint64_t, Shared<Filter>> filters;
  std::uint64_t next_filter_id = 1;
  std::uint64_t next_context_id = 1;
  // Indexes over `filters`, so adding and deleting stay cheap with many filters installed.
  std::map<Guid, std::uint64_t> filter_ids_by_key;
  std::map<Guid, std::size_t> context_uses;
  // Where the changes are noted while one is kept; a copy of the state keeps none.
  Journal* journal = nullptr;

  State() = default;
  State(const State& other) { *this = other; }
  State& operator=(const State& other) {
    providers = other.providers;
    sublayers = other.sublayers;
    contexts = other.contexts;
    filters = other.filters;
    next_filter_id = other.next_filter_id;
    next_context_id = other.next_context_id;
    filter_ids_by_key = other.filter_ids_by_key;
    context_uses = other.context_uses;
    journal = nullptr;
    return *this;
  }
  State(State&&) = default;
  State& operator=(State&&) = default;

  // Every change to the four lists goes through these, so the journal sees it.
  template <class T>
  void put(std::map<Guid, Shared<T>>& list, const Guid& key, Shared<T> object) {
    note(list, key);
    list[key] = std::move(object);
  }
  template <class T>
  void erase(std::map<Guid, Shared<T>>& list, const Guid& key) {
    note(list, key);
    list.erase(key);
  }
  void insert_filter(Filter f, std::uint64_t owner) {
    const std::uint64_t id = f.filter_id;
    note_filter(id);
    insert_shared(owned(std::move(f), owner));
  }
  bool erase_filter(std::uint64_t id) {
    auto it = filters.find(id);
    if (it == filters.end()) return false;
    note_filter(id);
    unindex(it->second->object);
    filters.erase(it);
    return true;
  }
  void insert_shared(Shared<Filter> f) {
    filter_ids_by_key[f->object.key] = f->object.filter_id;
    if (f->object.flags & kFilterFlagHasProviderContext)
      ++context_uses[f->object.provider_context_key];
    const std::uint64_t id = f->object.filter_id;
    filters[id] = std::move(f);
  }
  void unindex(const Filter& f) {
    filter_ids_by_key.erase(f.key);
    if (f.flags & kFilterFlagHasProviderContext) {
      auto use = context_uses.find(f.provider_context_key);
      if (use != context_uses.end() && --use->second == 0) context_uses.erase(use);
    }
  }

  // Starts noting changes in `j`.
  void keep_journal(Journal& j) {
    j = Journal{};
    j.next_filter_id = next_filter_id;
    j.next_context_id = next_context_id;
    journal = &j;
  }
  // Puts back what the journal noted and stops noting.
  void undo_journal() {
    Journal& j = *journal;
    journal = nullptr;
    const auto restore = [](auto& list, auto& noted) {
      for (auto& [key, before] : noted) {
        if (before)
          list[key] = std::move(before);
        else
          list.erase(key);
      }
    };
    restore(providers, j.providers);
    restore(sublayers, j.sublayers);
    restore(contexts, j.contexts);
    // All that is there now goes before anything comes back, so that a key the transaction
    // moved from one filter to another is indexed to the one restored.
    for (const auto& [id, before] : j.filters) {
      if (auto it = filters.find(id); it != filters.end()) {
        unindex(it->second->object);
        filters.erase(it);
      }
    }
    for (auto& [id, before] : j.filters)
      if (before) insert_shared(std::move(before));
    next_filter_id = j.next_filter_id;
    next_context_id = j.next_context_id;
    j = Journal{};
  }
  void drop_journal() {
    if (journal) *journal = Journal{};
    journal = nullptr;
  }

 private:
  template <class T>
  void note(const std::map<Guid, Shared<T>>& list, const Guid& key) {
    if (!journal) return;
    auto& noted = journal_list<T>();
    if (noted.contains(key)) return;
    auto it = list.find(key);
    noted.emplace(key, it == list.end() ? nullptr : it->second);
  }
  void note_filter(std::uint64_t id) {
    if (!journal || journal->filters.contains(id)) return;
    auto it = filters.find(id);
    journal->filters.emplace(id, it == filters.end() ? nullptr : it->second);
  }
  template <class T>
  std::map<Guid, Shared<T>>& journal_list() {
    if constexpr (std::is_same_v<T, Provider>)
      return journal->providers;
    else if constexpr (std::is_same_v<T, Sublayer>)
      return journal->sublayers;
    else
      return journal->contexts;
  }
};

InstalledObjects objects_of(const State& s) {
  InstalledObjects out;
  for (const auto& [_, p] : s.providers) out.providers.push_back(p->object);
  for (const auto& [_, l] : s.sublayers) out.sublayers.push_back(l->object);
  for (const auto& [_, c] : s.contexts) out.provider_contexts.push_back(c->object);
  for (const auto& [_, f] : s.filters) out.filters.push_back(f->object);
  return out;
}

fs::path mirror_file(const SimRoot& root, pid_t pid) {
  return engine_mirror_folder(root) / fmt::format("engine-{}.json", pid);
}
fs::path mirror_lock_file(const SimRoot& root, pid_t pid) {
  return engine_mirror_folder(root) / fmt::format("engine-{}.lock", pid);
}

// Whether the process is alive: a zombie, or a pid that is gone, is not.
bool process_alive(std::uint32_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The state follows the command name's closing parenthesis.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// Outside a transaction the mirror is written at most this often: a change made sooner after
// the last write waits for the next one, so deleting thousands of filters one by one does not
// write thousands of mirrors.
constexpr auto kMirrorPeriod = std::chrono::milliseconds(100);

// Held by an engine from before its first mirror until it goes: a mirror whose lock nobody
// holds was left by a process that is gone, whatever process has its pid now (the kernel
// lets go of a killed process's lock). Its size tells readers whether changes are waiting
// to be mirrored (1) or not (0).
class MirrorLock {
 public:
  MirrorLock() = default;
  MirrorLock(const MirrorLock&) = delete;
  MirrorLock& operator=(const MirrorLock&) = delete;
  ~MirrorLock() {
    if (fd_.get() >= 0) ::unlink(file_.c_str());  // while still held, so no one else's goes
  }

  // Takes the lock of the file; a sweep may remove the file between its open and the lock,
  // so a lock on a file no longer there is taken again.
  Result<> take(fs::path file) {
    for (;;) {
      UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (fd.get() < 0) return fail(Error::os(win32_from_errno(errno)).context(file.string()));
      while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return fail(Error::os(win32_from_errno(errno)).context(file.string()));
      struct stat held {};
      struct stat named {};
      if (::fstat(fd.get(), &held) == 0 && ::stat(file.c_str(), &named) == 0 &&
          held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
        (void)!::ftruncate(fd.get(), 0);
        fd_ = std::move(fd);
        file_ = std::move(file);
        return {};
      }
    }
  }
  bool held() const { return fd_.get() >= 0; }
  void set_pending(bool pending) {
    if (fd_.get() >= 0) (void)!::ftruncate(fd_.get(), pending ? 1 : 0);
  }

 private:
  fs::path file_;
  UniqueFd fd_;
};

enum class MirrorOwner { Gone, Live, LiveWithChangesWaiting };

// Whether the engine of `pid` lives, by its lock; a mirror without one (of an older build) by
// whether the pid lives.
MirrorOwner mirror_owner(const SimRoot& root, std::uint32_t pid) {
  UniqueFd fd(
      ::open(mirror_lock_file(root, static_cast<pid_t>(pid)).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return process_alive(pid) ? MirrorOwner::Live : MirrorOwner::Gone;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return MirrorOwner::Gone;  // closing lets go
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? MirrorOwner::LiveWithChangesWaiting
                                                       : MirrorOwner::Live;
}

// The pid of an "engine-<pid><suffix>" name.
std::optional<std::uint32_t> engine_file_pid(std::string_view name, std::string_view suffix) {
  constexpr std::string_view kPrefix = "engine-";
  if (!name.starts_with(kPrefix) || !name.ends_with(suffix)) return std::nullopt;
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size());
  std::uint32_t pid = 0;
  auto [end, parse_error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || parse_error != std::errc{} || end != digits.data() + digits.size())
    return std::nullopt;
  return pid;
}

// Removes what the engines of processes that are gone left behind: their mirrors, the
// temporary file of a write they did not finish, and their locks. A lock is taken before
// anything of its engine goes, so a process starting with a reused pid waits for the sweep.
void sweep_left_mirrors(const SimRoot& root) {
  std::error_code ec;
  std::set<std::uint32_t> pids;
  for (const auto& entry : fs::directory_iterator(engine_mirror_folder(root), ec)) {
    const std::string name = entry.path().filename().string();
    for (std::string_view suffix : {".json", ".json.tmp", ".lock"})
      if (auto pid = engine_file_pid(name, suffix)) pids.insert(*pid);
  }
  for (const std::uint32_t pid : pids) {
    const auto p = static_cast<pid_t>(pid);
    const fs::path lock = mirror_lock_file(root, p);
    UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() >= 0) {
      struct stat held {};
      struct stat named {};
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
          ::stat(lock.c_str(), &named) != 0 || held.st_ino != named.st_ino)
        continue;  // alive, or swept meanwhile
    } else if (process_alive(pid)) {
      continue;
    }
    ::unlink(mirror_file(root, p).c_str());
    ::unlink((mirror_file(root, p).string() + ".tmp").c_str());
    if (fd.get() >= 0) ::unlink(lock.c_str());
  }
}

// Whether the engine of `pid` lives; when it does and changes of it wait for the flusher,
// after they reached its mirror (a reader then sees every change made before it asked).
bool wait_for_mirror(const SimRoot& root, std::uint32_t pid, const fs::path& mirror) {
  const auto stamp = [&] {
    struct stat st {};
    if (::stat(mirror.c_str(), &st) != 0) return std::array<std::int64_t, 4>{};
    return std::array<std::int64_t, 4>{static_cast<std::int64_t>(st.st_ino), st.st_mtim.tv_sec,
                                       st.st_mtim.tv_nsec, st.st_ctim.tv_nsec};
  };
  MirrorOwner owner = mirror_owner(root, pid);
  if (owner != MirrorOwner::LiveWithChangesWaiting) return owner == MirrorOwner::Live;
  // The flusher writes within the period; the deadline only guards against one that hangs.
  const auto before = stamp();
  const auto deadline = std::chrono::steady_clock::now() + 20 * kMirrorPeriod;
  while (owner == MirrorOwner::LiveWithChangesWaiting && stamp() == before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    owner = mirror_owner(root, pid);
  }
  return owner != MirrorOwner::Gone;
}

// What to_pretty makes of installed_objects_to_json(objects_of(state), pid), as pieces that
// point into the objects' texts and `pid_part`: the members in name order, each list's items
// four spaces in.
Result<> mirror_document(const State& state, std::string_view pid_part, TextStore& texts,
                         std::vector<std::string_view>& pieces) {
  pieces.reserve(16 + state.filters.size() + state.contexts.size() + state.providers.size() +
                 state.sublayers.size());
  const auto list = [&](const auto& objects) -> Result<> {
    if (objects.empty()) {
      pieces.push_back("[]");
      return {};
    }
    pieces.push_back("[");
    bool first = true;
    for (const auto& [_, o] : objects) {
      auto text = mirror_text(*o, texts);
      if (!text) return fail(std::move(text.error()));
      // The first item follows the bracket without a comma.
      pieces.push_back(first ? text->substr(1) : *text);
      first = false;
    }
    pieces.push_back("\n  ]");
    return {};
  };
  pieces.push_back("{\n  \"filters\": ");
  if (auto r = list(state.filters); !r) return r;
  pieces.push_back(pid_part);
  if (auto r = list(state.contexts); !r) return r;
  pieces.push_back(",\n  \"providers\": ");
  if (auto r = list(state.providers); !r) return r;
  pieces.push_back(",\n  \"sublayers\": ");
  if (auto r = list(state.sublayers); !r) return r;
  pieces.push_back("\n}");
  return {};
}

Result<> write_mirror(const SimRoot& root, pid_t pid, const State& state, TextStore& texts) {
  std::error_code ec;
  fs::create_directories(engine_mirror_folder(root), ec);
  if (ec)
    return fail(
        Error::os(win32_from_errno(ec.value())).context(engine_mirror_folder(root).string()));
  const std::string pid_part = fmt::format(",\n  \"pid\": {},\n  \"provider_contexts\": ", pid);
  std::vector<std::string_view> pieces;
  if (auto r = mirror_document(state, pid_part, texts, pieces); !r) return r;
  const fs::path file = mirror_file(root, pid);
  const fs::path temp = file.string() + ".tmp";
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(Error::os(win32_from_errno(errno)).context(temp.string()));
    if (int err = write_all(fd.get(), pieces)) {
      ::unlink(temp.c_str());
      return fail(Error::os(win32_from_errno(err)).context(temp.string()));
    }
  }
  // Readers see the old file or the new one, never a part.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::os(win32_from_errno(err)).context(file.string()));
  }
  return {};
}

void erase_owned(State& s, std::uint64_t session) {
  const auto of_session = [&](const auto& e) { return e.second->owner == session; };
  for (const auto& [_, f] : s.filters)
    if (f->owner == session) s.unindex(f->object);
  std::erase_if(s.filters, of_session);
  std::erase_if(s.contexts, of_session);
  std::erase_if(s.sublayers, of_session);
  std::erase_if(s.providers, of_session);
}

// machine.json's filtering_faults, read again whenever the file changes.
class FaultsFile {
 public:
  explicit FaultsFile(fs::path file) : machine_(std::move(file)) {}
  FilteringFaults current() {
    auto machine = machine_.current();
    return machine ? machine->filtering_faults : FilteringFaults{};
  }

 private:
  LiveMachine machine_;
};

// One engine per root and process. Every call takes the mutex; a session that holds the
// transaction is the only writer until it commits or aborts, and the others wait on `turn_`.
// The mirror is exact after every commit and abort, after a session closes, and after a change
// outside a transaction once the period since the last write has passed; changes made
// sooner are written by a flusher thread when it has, and meanwhile the lock says so.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(SimRoot root)
      : root_(std::move(root)), pid_(::getpid()), faults_(root_.machine_file()) {}

  std::uint64_t add_session(std::uint32_t flags) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_session_++;
    sessions_[id] = (flags & kSessionFlagDynamic) != 0;
    return id;
  }

  // Aborts the session's transaction, deletes what it added if it was dynamic, and removes
  // the mirror when it was the process's last session.
  void close_session(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (txn_owner_ == id) {
      restore_before_txn();
      txn_owner_ = 0;
      txn_failed_ = false;
      turn_.notify_all();
    }
    const bool dynamic = sessions_[id];
    sessions_.erase(id);
    if (dynamic) {
      // Another session's transaction keeps the deletions out of the mirror until it ends; its
      // abort must not bring them back, so the state before it is made now.
      if (txn_owner_ != 0) (void)before_txn();
      erase_owned(state_, id);
      if (before_txn_) erase_owned(*before_txn_, id);
    }
    std::error_code ec;
    if (sessions_.empty()) {
      fs::remove(mirror_file(root_, pid_), ec);
      dirty_ = false;
      set_pending(false);
      flushed_.notify_all();
    } else if (dirty_ || (dynamic && txn_owner_ == 0)) {
      // The close never fails; a mirror that cannot be written stays as it was.
      flush();
    }
  }

  std::uint32_t begin(std::uint64_t id, std::uint32_t wait_ms) {
    std::unique_lock lock(mu_);
    if (txn_owner_ == id) return kTxnInProgress;
    if (auto r = wait_turn(lock, id, wait_ms)) return r;
    // What the transaction changes is noted rather than the whole state copied: an abort
    // puts it back, and the state before is made only if another session asks for it.
    state_.keep_journal(journal_);
    txn_owner_ = id;
    txn_failed_ = false;
    return 0;
  }

  // A transaction in which a call failed cannot be committed, as on the platform; that
  // commit, and one whose mirror cannot be written, fails and leaves the transaction open
  // until it is aborted.
  std::uint32_t commit(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (txn_owner_ != id) return kNoTxnInProgress;
    if (auto code = faults_.current().commit_error) return *code;
    if (txn_failed_) return kTxnAborted;
    if (auto r = write_mirror_now(state_); !r) return hresult_of(r.error());
    state_.drop_journal();
    before_txn_.reset();
    txn_owner_ = 0;
    turn_.notify_all();
    return 0;
  }

  std::uint32_t abort(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (txn_owner_ != id) return kNoTxnInProgress;
    restore_before_txn();
    txn_owner_ = 0;
    txn_failed_ = false;
    turn_.notify_all();
    // Dynamic objects of sessions that closed meanwhile leave the mirror now; the abort
    // itself succeeds whatever the write does.
    (void)write_mirror_now(state_);
    return 0;
  }

  // Runs one change for the session: waits for another session's transaction and applies it.
  // Outside a transaction, when the period has passed, it mirrors the change at once (undoing
  // it when the mirror cannot be written, so the engine and its mirror never differ); sooner,
  // the flusher writes it. A change alters nothing when it fails.
  template <class Change>
  std::uint32_t write(std::uint64_t id, std::uint32_t wait_ms, Change&& change) {
    std::unique_lock lock(mu_);
    if (auto r = wait_turn(lock, id, wait_ms)) return r;
    if (txn_owner_ == id) {
      const std::uint32_t r = change(state_, owner_for(id));
      txn_failed_ = txn_failed_ || r != 0;
      return r;
    }
    if (mirror_failed_ || std::chrono::steady_clock::now() - last_write_ >= kMirrorPeriod) {
      state_.keep_journal(journal_);
      if (auto r = change(state_, owner_for(id))) {
        state_.undo_journal();
        return r;
      }
      if (auto r = write_mirror_now(state_); !r) {
        state_.undo_journal();
        return hresult_of(r.error());
      }
      state_.drop_journal();
      return 0;
    }
    if (auto r = change(state_, owner_for(id))) return r;
    wait_for_flush();
    return 0;
  }

  // Writes the changes still waiting now (a reader in this process sees its own at once).
  void flush_waiting() {
    std::lock_guard lock(mu_);
    if (dirty_) flush();
  }

  // What the session sees: its own transaction's changes, but not another session's.
  template <class Read>
  auto read(std::uint64_t id, Read&& reader) {
    std::lock_guard lock(mu_);
    return reader((txn_owner_ != 0 && txn_owner_ != id) ? before_txn() : state_);
  }

  // A call the session refused before it reached the engine still spoils its transaction.
  std::uint32_t refused(std::uint64_t id, std::uint32_t code) {
    std::lock_guard lock(mu_);
    if (txn_owner_ == id) txn_failed_ = true;
    return code;
  }

  FilteringFaults faults() { return faults_.current(); }
  const SimRoot& root() const { return root_; }

 private:
  std::uint64_t owner_for(std::uint64_t id) const {
    auto it = sessions_.find(id);
    return it != sessions_.end() && it->second ? id : 0;
  }

  std::uint32_t wait_turn(std::unique_lock<std::mutex>& lock, std::uint64_t id,
                          std::uint32_t wait_ms) {
    const auto free = [&] { return txn_owner_ == 0 || txn_owner_ == id; };
    const auto wait = std::chrono::milliseconds(wait_ms == 0 ? kDefaultTxnWaitMs : wait_ms);
    if (!turn_.wait_for(lock, wait, free)) return kTimeout;
    return 0;
  }

  // Under the mutex: the mirror of `state`, and once it is written nothing waits any more.
  Result<> write_mirror_now(const State& state) {
    if (!lock_.held()) {
      std::error_code ec;
      fs::create_directories(engine_mirror_folder(root_), ec);
      if (auto taken = lock_.take(mirror_lock_file(root_, pid_)); !taken) return taken;
    }
    last_write_ = std::chrono::steady_clock::now();
    auto written = write_mirror(root_, pid_, state, texts_);
    mirror_failed_ = !written;
    if (written) dirty_ = false;
    // After a failure nothing more comes until the next change, which writes at once.
    set_pending(false);
    flushed_.notify_all();
    return written;
  }
  void set_pending(bool pending) {
    if (pending_ == pending) return;
    pending_ = pending;
    lock_.set_pending(pending);
  }
  // What the other sessions see: the state before an open transaction.
  void flush() { (void)write_mirror_now(txn_owner_ != 0 ? before_txn() : state_); }

  // Under the mutex, while a transaction is open: the state before it, made from the journal
  // the first time it is needed; from then on the journal is not kept.
  const State& before_txn() {
    if (!before_txn_) {
      State before = state_;
      Journal* journal = state_.journal;
      state_.journal = nullptr;
      before.journal = journal;
      before.undo_journal();
      before_txn_ = std::move(before);
    }
    return *before_txn_;
  }
  // Ends the open transaction's changes: the state before it is back.
  void restore_before_txn() {
    if (before_txn_) {
      state_ = std::move(*before_txn_);
      before_txn_.reset();
    } else {
      state_.undo_journal();
    }
  }

  // Under the mutex, after a change the mirror does not hold yet.
  void wait_for_flush() {
    dirty_ = true;
    set_pending(true);
    if (flusher_running_) return;
    try {
      std::thread([self = shared_from_this()] { self->run_flusher(); }).detach();
      flusher_running_ = true;
    } catch (const std::system_error&) {
      flush();  // no thread to wait with: written at once
    }
  }
  void run_flusher() {
    std::unique_lock lock(mu_);
    while (dirty_ && !mirror_failed_) {
      const auto due = last_write_ + kMirrorPeriod;
      if (std::chrono::steady_clock::now() < due)
        flushed_.wait_until(lock, due);
      else
        flush();  // one that fails is tried again by the next change, which writes at once
    }
    flusher_running_ = false;
  }

  SimRoot root_;
  pid_t pid_;
  FaultsFile faults_;
  std::mutex mu_;
  std::condition_variable turn_;
  State state_;
  std::optional<State> before_txn_;  // made only when asked for; else the journal stands in
  Journal journal_;
  TextStore texts_;
  std::uint64_t txn_owner_ = 0;
  bool txn_failed_ = false;  // a call of the open transaction failed
  std::uint64_t next_session_ = 1;
  std::map<std::uint64_t, bool> sessions_;  // id -> dynamic
  MirrorLock lock_;
  std::chrono::steady_clock::time_point last_write_{};
  bool mirror_failed_ = false;  // the last write failed: the next change writes at once
  bool dirty_ = false;          // changes the mirror does not hold
  bool pending_ = false;        // the lock tells readers that they are coming
  bool flusher_running_ = false;
  std::condition_variable flushed_;  // wakes the flusher when nothing waits any more
};

// The engines of this process by root. A forked child gets engines of its own: the key
// holds the pid.
// With `create` false, only one that exists.
std::shared_ptr<Engine> engine_for(const SimRoot& root, bool create = true) {
  static std::mutex mu;
  static std::map<std::pair<std::string, pid_t>, std::weak_ptr<Engine>> engines;
  std::lock_guard lock(mu);
  auto& slot = engines[{root.path().string(), ::getpid()}];
  if (auto existing = slot.lock()) return existing;
  if (!create) return nullptr;
  auto fresh = std::make_shared<Engine>(root);
  slot = fresh;
  return fresh;
}

Answer<Guid> fresh_key_if_zero(const Guid& key) {
  if (!key.is_zero()) return key;
  auto g = random_guid();
  if (!g) return std::unexpected(kFail);
  return *g;
}

class SimSession final : public FilteringSession {
 public:
  SimSession(std::shared_ptr<Engine> engine, std::uint64_t id, std::uint32_t wait_ms)
      : engine_(std::move(engine)), id_(id), wait_ms_(wait_ms) {}
  ~SimSession() override { (void)close(); }

  std::uint32_t close() override {
    if (!engine_) return kInvalidHandle;
    engine_->close_session(id_);
    engine_.reset();
    return 0;
  }

  std::uint32_t begin_transaction() override {
    return engine_ ? engine_->begin(id_, wait_ms_) : kInvalidHandle;
  }
  std::uint32_t commit_transaction() override {
    return engine_ ? engine_->commit(id_) : kInvalidHandle;
  }
  std::uint32_t abort_transaction() override {
    return engine_ ? engine_->abort(id_) : kInvalidHandle;
  }

  std::uint32_t add_provider(const Provider& provider) override {
    if (!engine_) return kInvalidHandle;
    if (provider.name.empty()) return engine_->refused(id_, kNullDisplayName);
    auto key = fresh_key_if_zero(provider.key);
    if (!key) return engine_->refused(id_, key.error());
    return engine_->write(id_, wait_ms_, [&](State& s, std::uint64_t owner) -> std::uint32_t {
      if (s.providers.contains(*key)) return kAlreadyExists;
      Provider p = provider;
      p.key = *key;
      s.put(s.providers, *key, owned(std::move(p), owner));
      return 0;
    });
  }

  std::uint32_t delete_provider(const Guid& key) override {
    if (!engine_) return kInvalidHandle;
    return engine_->write(id_, wait_ms_, [&](State& s, std::uint64_t) -> std::uint32_t {
      if (!s.providers.contains(key)) return kProviderNotFound;
      const auto uses = [&](const auto& objects) {
        return std::any_of(objects.begin(), objects.end(),
                           [&](const auto& e) { return e.second->object.provider_key == key; });
      };
      if (uses(s.sublayers) || uses(s.contexts) || uses(s.filters)) return kInUse;
      s.erase(s.providers, key);
      return 0;
    });
  }

  std::uint32_t add_sublayer(const Sublayer& sublayer) override {
    if (!engine_) return kInvalidHandle;
    if (sublayer.name.empty()) return engine_->refused(id_, kNullDisplayName);
    auto key = fresh_key_if_zero(sublayer.key);
    if (!key) return engine_->refused(id_, key.error());
    return engine_->write(id_, wait_ms_, [&](State& s, std::uint64_t owner) -> std::uint32_t {
      if (s.sublayers.contains(*key)) return kAlreadyExists;
      if (sublayer.provider_key && !s.providers.contains(*sublayer.provider_key))
        return kProviderNotFound;
      Sublayer l = sublayer;
      l.key = *key;
      s.put(s.sublayers, *key, owned(std::move(l), owner));
      return 0;
    });
  }

  std::uint32_t delete_sublayer(const Guid& key) override {
    if (!engine_) return kInvalidHandle;
    return engine_->write(id_, wait_ms_, [&](State& s, std::uint64_t) -> std::uint32_t {
      if (!s.sublayers.contains(key)) return kSublayerNotFound;
      for (const auto& [_, f] : s.filters)
        if (f->object.sublayer == key) return kInUse;
      s.erase(s.sublayers, key);
      return 0;
    });
  }

  Answer<std::uint64_t> add_provider_context(const ProviderContext& context) override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    if (context.name.empty()) return std::unexpected(engine_->refused(id_, kNullDisplayName));
    if (context.type != kGeneralContext)
      return std::unexpected(engine_->refused(id_, kInvalidParameter));
    auto key = fresh_key_if_zero(context.key);
    if (!key) return std::unexpected(engine_->refused(id_, key.error()));
    std::uint64_t id = 0;
    auto r = engine_->write(id_, wait_ms_, [&](State& s, std::uint64_t owner) -> std::uint32_t {
      if (s.contexts.contains(*key)) return kAlreadyExists;
      if (context.provider_key && !s.providers.contains(*context.provider_key))
        return kProviderNotFound;
      ProviderContext c = context;
      c.key = *key;
      c.context_id = id = s.next_context_id++;
      s.put(s.contexts, *key, owned(std::move(c), owner));
      return 0;
    });
    if (r) return std::unexpected(r);
    return id;
  }

  std::uint32_t delete_provider_context(const Guid& key) override {
    if (!engine_) return kInvalidHandle;
    const auto fault = engine_->faults().delete_context_error;
    return engine_->write(id_, wait_ms_, [&](State& s, std::uint64_t) -> std::uint32_t {
      if (fault) return *fault;
      if (!s.contexts.contains(key)) return kProviderContextNotFound;
      if (s.context_uses.contains(key)) return kInUse;
      s.erase(s.contexts, key);
      return 0;
    });
  }

  Answer<std::uint64_t> add_filter(const Filter& filter) override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    if (filter.name.empty()) return std::unexpected(engine_->refused(id_, kNullDisplayName));
    auto key = fresh_key_if_zero(filter.key);
    if (!key) return std::unexpected(engine_->refused(id_, key.error()));
    std::uint64_t id = 0;
    const auto refusals = engine_->faults().add_filter_errors;
    const auto fault = refusals.find(utf16_to_utf8(filter.name));
    auto r = engine_->write(id_, wait_ms_, [&](State& s, std::uint64_t owner) -> std::uint32_t {
      if (fault != refusals.end()) return fault->second;
      // 1. The key, the layer, the sublayer and the provider.
      if (s.filter_ids_by_key.contains(*key)) return kAlreadyExists;
      const std::size_t layer = layer_index(filter.layer);
      if (layer == kLayers.size()) return kLayerNotFound;
      if (!s.sublayers.contains(filter.sublayer)) return kSublayerNotFound;
      if (filter.provider_key && !s.providers.contains(*filter.provider_key))
        return kProviderNotFound;
      // 2. The action: a callout must be registered, at this layer.
      if (!name_of(kActionNames, filter.action).size()) return kInvalidActionType;
      if (is_callout_action(filter.action)) {
        const SteeringCallout* callout = find_steering_callout(filter.callout_key);
        if (!callout || !driver_running(engine_->root())) return kCalloutNotFound;
        if (callout->layer != filter.layer) return kIncompatibleLayer;
      }
      // 3. The provider context the flag names.
      if ((filter.flags & kFilterFlagHasProviderContext) &&
          !s.contexts.contains(filter.provider_context_key))
        return kProviderContextNotFound;
      // 4. Every condition against the layer's fields.
      for (const auto& c : filter.conditions)
        if (auto bad = check_condition(c, kLayers[layer], kLayerFields[layer])) return bad;
      Filter f = filter;
      f.key = *key;
      f.filter_id = id = s.next_filter_id++;
      f.effective_weight = filter.weight;  // an FWP_UINT64 weight is taken as it is
      s.insert_filter(std::move(f), owner);
      return 0;
    });
    if (r) return std::unexpected(r);
    return id;
  }

  std::uint32_t delete_filter(std::uint64_t filter_id) override {
    if (!engine_) return kInvalidHandle;
    const auto fault = engine_->faults().delete_filter_error;
    return engine_->write(id_, wait_ms_, [&](State& s, std::uint64_t) -> std::uint32_t {
      if (fault) return *fault;
      return s.erase_filter(filter_id) ? 0 : kFilterNotFound;
    });
  }

  Answer<std::vector<Provider>> providers() override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    return engine_->read(id_, [](const State& s) { return objects_of(s).providers; });
  }
  Answer<std::vector<Sublayer>> sublayers() override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    return engine_->read(id_, [](const State& s) { return objects_of(s).sublayers; });
  }
  Answer<std::vector<ProviderContext>> provider_contexts() override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    return engine_->read(id_, [](const State& s) { return objects_of(s).provider_contexts; });
  }
  Answer<std::vector<Filter>> filters(std::optional<Guid> layer) override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    if (layer && !find_layer(*layer)) return std::unexpected(kLayerNotFound);
    return engine_->read(id_, [&](const State& s) {
      std::vector<Filter> out;
      for (const auto& [_, f] : s.filters)
        if (!layer || f->object.layer == *layer) out.push_back(f->object);
      return out;
    });
  }

 private:
  std::shared_ptr<Engine> engine_;  // none once closed
  std::uint64_t id_;
  std::uint32_t wait_ms_;
};

// ---- The mirror's JSON -------------------------------------------------------------------

Json guid_json(const Guid& g) { return to_text(g); }
Json optional_guid_json(const std::optional<Guid>& g) {
  return g ? Json(to_text(*g)) : Json(nullptr);
}

Json value_json(const ConditionValue& value) {
  Json out = {{"type", data_type_name(data_type(value))}};
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
          out["value"] = v;
        } else if constexpr (std::is_same_v<T, ByteArray16>) {
          out["hex"] = text::to_hex(v.bytes);
        } else if constexpr (std::is_same_v<T, ByteBlob>) {
          out["hex"] = text::to_hex(v.bytes);
        } else if constexpr (std::is_same_v<T, SidValue>) {
          out["hex"] = text::to_hex(v.bytes);
          if (auto sid = security::sid_from_bytes(v.bytes)) out["sid"] = *sid;
        } else if constexpr (std::is_same_v<T, SecurityDescriptorValue>) {
          out["hex"] = text::to_hex(v.bytes);
          if (auto sd = security::from_self_relative(v.bytes)) out["sddl"] = security::to_sddl(*sd);
        } else if constexpr (std::is_same_v<T, V4AddrAndMask>) {
          out["address"] = rules::to_string(rules::Ipv4Addr{v.address});
          out["mask"] = rules::to_string(rules::Ipv4Addr{v.mask});
        } else if constexpr (std::is_same_v<T, V6AddrAndMask>) {
          out["address"] = rules::to_string(rules::Ipv6Addr{v.address});
          out["prefix_length"] = v.prefix_length;
        } else {
          out["low"] = value_json(to_condition_value(v.low));
          out["high"] = value_json(to_condition_value(v.high));
        }
      },
      value);
  return out;
}

// The first failure among results read one after another.
template <class... R>
std::optional<Error> first_error(const R&... results) {
  std::optional<Error> e;
  ((e || results ? void() : void(e = results.error())), ...);
  return e;
}

// Reads the members of one object, naming the member path in every fault.
class Reader {
 public:
  Reader(const Json& value, std::string where) : value_(value), where_(std::move(where)) {}

  Result<const Json*> member(std::string_view key) const {
    auto m = json::require(value_, key);
    if (!m) return fail(std::move(m.error()).context(where_));
    return m;
  }
  Result<std::string> string(std::string_view key) const {
    auto m = member(key);
    if (!m) return fail(std::move(m.error()));
    return in(json::as_string(**m), key);
  }
  Result<std::uint64_t> u64(std::string_view key) const {
    auto m = member(key);
    if (!m) return fail(std::move(m.error()));
    return in(json::as_u64(**m), key);
  }
  Result<std::uint32_t> u32(std::string_view key) const {
    auto m = member(key);
    if (!m) return fail(std::move(m.error()));
    return in(json::as_u32(**m), key);
  }
  Result<Guid> guid(std::string_view key) const {
    auto text = string(key);
    if (!text) return fail(std::move(text.error()));
    auto g = parse_guid(*text);
    if (!g) return fail(fmt::format("{}.{}: \"{}\" is not a GUID", where_, key, *text));
    return *g;
  }
  Result<std::optional<Guid>> optional_guid(std::string_view key) const {
    auto m = member(key);
    if (!m) return fail(std::move(m.error()));
    if ((*m)->is_null()) return std::optional<Guid>{};
    auto g = guid(key);
    if (!g) return fail(std::move(g.error()));
    return std::optional<Guid>{*g};
  }
  Result<std::u16string> text16(std::string_view key) const {
    auto m = member(key);
    if (!m) return fail(std::move(m.error()));
    return in(utf16_from_json(**m), key);
  }
  Result<Bytes> hex(std::string_view key) const {
    auto text = string(key);
    if (!text) return fail(std::move(text.error()));
    return in(text::from_hex(*text), key);
  }
  template <class E, std::size_t N>
  Result<E> named(std::string_view key, const std::array<json::EnumName<E>, N>& table) const {
    auto text = string(key);
    if (!text) return fail(std::move(text.error()));
    auto v = json::value_of(table, *text);
    if (!v) return fail(fmt::format("{}.{}: unknown name \"{}\"", where_, key, *text));
    return *v;
  }
  Reader at(std::string_view key, const Json& child) const {
    return Reader(child, fmt::format("{}.{}", where_, key));
  }
  const std::string& where() const { return where_; }

 private:
  template <class T>
  Result<T> in(Result<T>&& r, std::string_view key) const {
    if (!r) return fail(std::move(r.error()).context(fmt::format("{}.{}", where_, key)));
    return std::move(r);
  }
  const Json& value_;
  std::string where_;
};

Result<ConditionValue> value_from(const Reader& r) {
  auto type = r.named("type", kTypeNames);
  if (!type) return fail(std::move(type.error()));
  auto integer = [&](std::uint64_t max) -> Result<std::uint64_t> {
    auto v = r.u64("value");
    if (!v) return fail(std::move(v.error()));
    if (*v > max) return fail(fmt::format("{}.value: {} is out of range", r.where(), *v));
    return *v;
  };
  auto with_bytes = [&](auto make) -> Result<ConditionValue> {
    auto bytes = r.hex("hex");
    if (!bytes) return fail(std::move(bytes.error()));
    return make(std::move(*bytes));
  };
  switch (*type) {
    case DataType::Uint8:
      if (auto v = integer(0xFF))
        return ConditionValue(static_cast<std::uint8_t>(*v));
      else
        return fail(std::move(v.error()));
    case DataType::Uint16:
      if (auto v = integer(0xFFFF))
        return ConditionValue(static_cast<std::uint16_t>(*v));
      else
        return fail(std::move(v.error()));
    case DataType::Uint32:
      if (auto v = integer(0xFFFFFFFF))
        return ConditionValue(static_cast<std::uint32_t>(*v));
      else
        return fail(std::move(v.error()));
    case DataType::Uint64:
      if (auto v = integer(~std::uint64_t{0}))
        return ConditionValue(*v);
      else
        return fail(std::move(v.error()));
    case DataType::ByteArray16:
      return with_bytes([&](Bytes b) -> Result<ConditionValue> {
        if (b.size() != 16) return fail(fmt::format("{}.hex: expected 16 bytes", r.where()));
        ByteArray16 a;
        std::copy(b.begin(), b.end(), a.bytes.begin());
        return ConditionValue(a);
      });
    case DataType::ByteBlob:
      return with_bytes([](Bytes b) -> Result<ConditionValue> { return ByteBlob{std::move(b)}; });
    case DataType::Sid:
      return with_bytes([](Bytes b) -> Result<ConditionValue> { return SidValue{std::move(b)}; });
    case DataType::SecurityDescriptor:
      return with_bytes(
          [](Bytes b) -> Result<ConditionValue> { return SecurityDescriptorValue{std::move(b)}; });
    case DataType::V4AddrMask: {
      auto address = r.string("address");
      auto mask = r.string("mask");
      if (auto e = first_error(address, mask)) return fail(std::move(*e));
      auto a = rules::parse_ipv4(*address);
      auto m = rules::parse_ipv4(*mask);
      if (!a || !m) return fail(fmt::format("{}: not an IPv4 address and mask", r.where()));
      return ConditionValue(V4AddrAndMask{a->value, m->value});
    }
    case DataType::V6AddrMask: {
      auto address = r.string("address");
      auto prefix = r.u32("prefix_length");
      if (auto e = first_error(address, prefix)) return fail(std::move(*e));
      auto a = rules::parse_ipv6(*address);
      if (!a || *prefix > 255)
        return fail(fmt::format("{}: not an IPv6 address and prefix", r.where()));
      return ConditionValue(V6AddrAndMask{a->bytes, static_cast<std::uint8_t>(*prefix)});
    }
    case DataType::Range: {
      auto low_json = r.member("low");
      auto high_json = r.member("high");
      if (auto e = first_error(low_json, high_json)) return fail(std::move(*e));
      auto low = value_from(r.at("low", **low_json));
      auto high = value_from(r.at("high", **high_json));
      if (auto e = first_error(low, high)) return fail(std::move(*e));
      auto bound = [&](const ConditionValue& v) -> std::optional<Value> {
        return std::visit(
            [](const auto& x) -> std::optional<Value> {
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_constructible_v<Value, T> && !std::is_same_v<T, RangeValue> &&
                            !std::is_same_v<T, V4AddrAndMask> && !std::is_same_v<T, V6AddrAndMask>)
                return Value(x);
              else
                return std::nullopt;
            },
            v);
      };
      auto l = bound(*low);
      auto h = bound(*high);
      if (!l || !h) return fail(fmt::format("{}: a range bound must be a single value", r.where()));
      return ConditionValue(RangeValue{*l, *h});
    }
  }
  return fail(fmt::format("{}: unknown type", r.where()));
}

template <class T, class Read>
Result<std::vector<T>> list_from(const Json& doc, std::string_view key, Read&& read) {
  std::vector<T> out;
  const Json* list = json::find(doc, key);
  if (!list) return out;
  if (!list->is_array())
    return fail(fmt::format("{}: {}", key, json::invalid_type(*list, "a list")));
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto item = read(Reader((*list)[i], fmt::format("{}[{}]", key, i)));
    if (!item) return fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// The members every object shares.
template <class T>
Result<> read_common(const Reader& r, T& o) {
  auto key = r.guid("key");
  auto name = r.text16("name");
  auto description = r.text16("description");
  auto flags = r.u32("flags");
  if (auto e = first_error(key, name, description, flags)) return fail(std::move(*e));
  o.key = *key;
  o.name = std::move(*name);
  o.description = std::move(*description);
  o.flags = *flags;
  return {};
}

template <class T>
Json common_json(const T& o) {
  return {{"key", guid_json(o.key)},
          {"name", utf16_to_json(o.name)},
          {"description", utf16_to_json(o.description)},
          {"flags", o.flags}};
}

Json object_json(const Provider& p) {
  Json j = common_json(p);
  j["provider_data"] = text::to_hex(p.provider_data);
  j["service_name"] = utf16_to_json(p.service_name);
  return j;
}

Json object_json(const Sublayer& l) {
  Json j = common_json(l);
  j["provider_key"] = optional_guid_json(l.provider_key);
  j["provider_data"] = text::to_hex(l.provider_data);
  j["weight"] = l.weight;
  return j;
}

Json object_json(const ProviderContext& c) {
  Json j = common_json(c);
  j["provider_key"] = optional_guid_json(c.provider_key);
  j["provider_data"] = text::to_hex(c.provider_data);
  j["type"] = c.type;
  j["context_id"] = c.context_id;
  j["data"] = text::to_hex(c.data);
  return j;
}

Json object_json(const Filter& f) {
  Json j = common_json(f);
  j["provider_key"] = optional_guid_json(f.provider_key);
  j["provider_data"] = text::to_hex(f.provider_data);
  j["layer"] = guid_json(f.layer);
  if (const LayerInfo* layer = find_layer(f.layer)) j["layer_name"] = layer->name;
  j["sublayer"] = guid_json(f.sublayer);
  j["weight"] = f.weight;
  j["effective_weight"] = f.effective_weight;
  j["filter_id"] = f.filter_id;
  j["action"] = action_type_name(f.action);
  j["callout_key"] = guid_json(f.callout_key);
  j["provider_context_key"] = guid_json(f.provider_context_key);
  Json conditions = Json::array();
  for (const auto& c : f.conditions) {
    const std::string_view field = condition_field_name(c.field);
    conditions.push_back({{"field", field.empty() ? to_text(c.field) : std::string(field)},
                          {"match", match_type_name(c.match)},
                          {"value", value_json(c.value)}});
  }
  j["conditions"] = std::move(conditions);
  return j;
}

}  // namespace

// ---- Public ---------------------------------------------------------------------------

Answer<std::unique_ptr<FilteringSession>> SimFilteringPlatform::open_engine(
    const Session& session, std::uint32_t authn_service) {
  if (authn_service != kRpcAuthnDefault && authn_service != kRpcAuthnWinNt)
    return std::unexpected(kInvalidParameter);
  if (session.kernel_mode) return std::unexpected(kInvalidParameter);
  if (session.flags & ~(kSessionFlagDynamic | kSessionFlagReserved))
    return std::unexpected(kInvalidFlags);
  sweep_left_mirrors(root_);
  auto engine = engine_for(root_);
  const std::uint64_t id = engine->add_session(session.flags);
  return std::unique_ptr<FilteringSession>(
      std::make_unique<SimSession>(engine, id, session.txn_wait_timeout_ms));
}

Answer<Bytes> SimFilteringPlatform::app_id_from_file_name(std::u16string_view path) {
  auto utf8 = text::from_utf16_strict(path);
  if (!utf8) return std::unexpected(hresult_from_win32(win32::kInvalidName));
  auto device = files_.final_path(*utf8, true);
  if (!device) return std::unexpected(hresult_of(device.error()));
  Bytes out = text::utf16le_bytes(text::to_utf16(*device));
  out.push_back(0);
  out.push_back(0);
  return out;
}

bool driver_running(const SimRoot& root) {
  auto services = shared_service_database(root);
  if (!services) return false;
  for (const auto& s : **services)
    if (winpath::iequals(s.name, kDriverServiceName)) return s.state == kServiceRunning;
  return false;
}

fs::path engine_mirror_folder(const SimRoot& root) { return root.path() / "wfp"; }

Json installed_objects_to_json(const InstalledObjects& o, std::optional<std::uint32_t> pid) {
  const auto list = [](const auto& objects) {
    Json out = Json::array();
    for (const auto& object : objects) out.push_back(object_json(object));
    return out;
  };
  Json out = Json::object();
  if (pid) out["pid"] = *pid;
  out["providers"] = list(o.providers);
  out["sublayers"] = list(o.sublayers);
  out["provider_contexts"] = list(o.provider_contexts);
  out["filters"] = list(o.filters);
  return out;
}

Result<InstalledObjects> installed_objects_from_json(const Json& doc) {
  InstalledObjects out;
  auto providers = list_from<Provider>(doc, "providers", [](const Reader& r) -> Result<Provider> {
    Provider p;
    if (auto c = read_common(r, p); !c) return fail(std::move(c.error()));
    auto data = r.hex("provider_data");
    auto service = r.text16("service_name");
    if (auto e = first_error(data, service)) return fail(std::move(*e));
    p.provider_data = std::move(*data);
    p.service_name = std::move(*service);
    return p;
  });
  if (!providers) return fail(std::move(providers.error()));
  auto sublayers = list_from<Sublayer>(doc, "sublayers", [](const Reader& r) -> Result<Sublayer> {
    Sublayer l;
    if (auto c = read_common(r, l); !c) return fail(std::move(c.error()));
    auto provider = r.optional_guid("provider_key");
    auto data = r.hex("provider_data");
    auto weight = r.u32("weight");
    if (auto e = first_error(provider, data, weight)) return fail(std::move(*e));
    if (*weight > 0xFFFF)
      return fail(fmt::format("{}.weight: {} is out of range", r.where(), *weight));
    l.provider_key = *provider;
    l.provider_data = std::move(*data);
    l.weight = static_cast<std::uint16_t>(*weight);
    return l;
  });
  if (!sublayers) return fail(std::move(sublayers.error()));
  auto contexts = list_from<ProviderContext>(
      doc, "provider_contexts", [](const Reader& r) -> Result<ProviderContext> {
        ProviderContext c;
        if (auto common = read_common(r, c); !common) return fail(std::move(common.error()));
        auto provider = r.optional_guid("provider_key");
        auto provider_data = r.hex("provider_data");
        auto type = r.u32("type");
        auto id = r.u64("context_id");
        auto data = r.hex("data");
        if (auto e = first_error(provider, provider_data, type, id, data))
          return fail(std::move(*e));
        c.provider_key = *provider;
        c.provider_data = std::move(*provider_data);
        c.type = *type;
        c.context_id = *id;
        c.data = std::move(*data);
        return c;
      });
  if (!contexts) return fail(std::move(contexts.error()));
  auto filters = list_from<Filter>(doc, "filters", [](const Reader& r) -> Result<Filter> {
    Filter f;
    if (auto c = read_common(r, f); !c) return fail(std::move(c.error()));
    auto provider = r.optional_guid("provider_key");
    auto data = r.hex("provider_data");
    auto layer = r.guid("layer");
    auto sublayer = r.guid("sublayer");
    auto weight = r.u64("weight");
    auto effective = r.u64("effective_weight");
    auto id = r.u64("filter_id");
    auto action = r.named("action", kActionNames);
    auto callout = r.guid("callout_key");
    auto context = r.guid("provider_context_key");
    auto conditions = r.member("conditions");
    if (auto e = first_error(provider, data, layer, sublayer, weight, effective, id, action,
                             callout, context, conditions))
      return fail(std::move(*e));
    f.provider_key = *provider;
    f.provider_data = std::move(*data);
    f.layer = *layer;
    f.sublayer = *sublayer;
    f.weight = *weight;
    f.effective_weight = *effective;
    f.filter_id = *id;
    f.action = *action;
    f.callout_key = *callout;
    f.provider_context_key = *context;
    auto list = list_from<FilterCondition>(
        Json{{"conditions", **conditions}}, "conditions",
        [&](const Reader& cr) -> Result<FilterCondition> {
          FilterCondition c;
          auto field = cr.string("field");
          if (!field) return fail(std::move(field.error()));
          const auto named = std::find_if(kFields.begin(), kFields.end(),
                                          [&](const FieldInfo& fi) { return fi.name == *field; });
          if (named != kFields.end()) {
            c.field = named->key;
          } else if (auto g = parse_guid(*field)) {
            c.field = *g;
          } else {
            return fail(
                fmt::format("{}.{}.field: unknown field \"{}\"", r.where(), cr.where(), *field));
          }
          auto match = cr.named("match", kMatchNames);
          auto value_member = cr.member("value");
          if (auto e = first_error(match, value_member)) return fail(std::move(*e));
          auto value = value_from(cr.at("value", **value_member));
          if (!value) return fail(std::move(value.error()).context(r.where()));
          c.match = *match;
          c.value = std::move(*value);
          return c;
        });
    if (!list) return fail(std::move(list.error()));
    f.conditions = std::move(*list);
    return f;
  });
  if (!filters) return fail(std::move(filters.error()));
  out.providers = std::move(*providers);
  out.sublayers = std::move(*sublayers);
  out.provider_contexts = std::move(*contexts);
  out.filters = std::move(*filters);
  return out;
}

Result<InstalledObjects> read_installed_objects(const SimRoot& root) {
  InstalledObjects all;
  if (auto own = engine_for(root, false)) own->flush_waiting();
  const fs::path folder = engine_mirror_folder(root);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return all;
  std::vector<std::pair<std::uint32_t, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    // Only "engine-<pid>.json": temporary files, locks and others are passed over.
    if (auto pid = engine_file_pid(entry.path().filename().string(), ".json"))
      files.emplace_back(*pid, entry.path());
  }
  if (ec) return fail(Error::os(win32_from_errno(ec.value())).context(folder.string()));
  std::sort(files.begin(), files.end());
  for (const auto& [pid, file] : files) {
    if (!wait_for_mirror(root, pid, file)) continue;
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;  // the process closed its last session meanwhile
    std::ostringstream text;
    text << in.rdbuf();
    auto doc = json::parse(text.str());
    if (!doc) return fail(std::move(doc.error()).context(file.string()));
    auto objects = installed_objects_from_json(*doc);
    if (!objects) return fail(std::move(objects.error()).context(file.string()));
    auto append = [](auto& to, auto& from) { to.insert(to.end(), from.begin(), from.end()); };
    append(all.providers, objects->providers);
    append(all.sublayers, objects->sublayers);
    append(all.provider_contexts, objects->provider_contexts);
    append(all.filters, objects->filters);
  }
  std::map<Guid, std::uint16_t> sublayer_weight;
  for (const auto& l : all.sublayers) sublayer_weight[l.key] = l.weight;
  std::stable_sort(all.filters.begin(), all.filters.end(), [&](const Filter& a, const Filter& b) {
    const std::size_t la = layer_index(a.layer), lb = layer_index(b.layer);
    if (la != lb) return la < lb;
    const std::uint16_t sa = sublayer_weight[a.sublayer], sb = sublayer_weight[b.sublayer];
    if (sa != sb) return sa > sb;
    return a.effective_weight > b.effective_weight;
  });
  return all;
}

std::span<const LayerInfo> known_layers() { return kLayers; }

const LayerInfo* find_layer(const Guid& key) {
  const std::size_t i = layer_index(key);
  return i < kLayers.size() ? &kLayers[i] : nullptr;
}

std::span<const SteeringCallout> steering_callouts() { return kCallouts; }

const SteeringCallout* find_steering_callout(const Guid& key) {
  for (const auto& c : kCallouts)
    if (c.key == key) return &c;
  return nullptr;
}

std::string_view condition_field_name(const Guid& field) {
  const FieldInfo* f = find_field(field);
  return f ? f->name : std::string_view{};
}
std::string_view match_type_name(MatchType match) { return json::name_of(kMatchNames, match); }
std::string_view data_type_name(DataType type) { return json::name_of(kTypeNames, type); }
std::string_view action_type_name(ActionType action) { return json::name_of(kActionNames, action); }

}  // namespace pivane::platform::sim
