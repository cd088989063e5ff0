// The filtering adapter's records in the engine's own structures and back. Kept apart from
// the calls so that the mapping of every field can be checked where no engine runs.
#pragma once

#include <windows.h>
// After <windows.h>: the filtering headers take its types as given.
#include <fwpmu.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/filtering.hpp"

namespace pivane::platform::w32::fwpm {

// FWPM_SUBLAYER0 as the platform lays it out. mingw-w64 declares its flags 16 bits wide; the
// other members sit where they do there, so a pointer to one stands for the other in the calls.
struct Sublayer0 {
  GUID subLayerKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  UINT16 weight;
};
static_assert(sizeof(Sublayer0) == sizeof(FWPM_SUBLAYER0));
static_assert(offsetof(Sublayer0, flags) == offsetof(FWPM_SUBLAYER0, flags));
static_assert(offsetof(Sublayer0, providerKey) == offsetof(FWPM_SUBLAYER0, providerKey));
static_assert(offsetof(Sublayer0, providerData) == offsetof(FWPM_SUBLAYER0, providerData));
static_assert(offsetof(Sublayer0, weight) == offsetof(FWPM_SUBLAYER0, weight));

// The engine's DWORD answer as the port reports it: a Win32 code (an RPC failure, an
// invalid argument) becomes its HRESULT, as FWP_E_* codes already are.
std::uint32_t result_code(DWORD code);

GUID to_win(const Guid& g);
Guid from_win(const GUID& g);

// What the structures built from one record point into. It lives until the call that takes
// them returns; moving it keeps every pointer valid.
class Arena {
 public:
  template <class T>
  T* keep(T value) {
    auto owned = std::make_shared<T>(std::move(value));
    T* raw = owned.get();
    held_.push_back(std::move(owned));
    return raw;
  }
  // Null for an empty text, which the engine takes as no text; a text holding a NUL cannot
  // be handed over whole and is refused.
  wchar_t* text(const std::u16string& text);
  // A blob with no data for no bytes.
  FWP_BYTE_BLOB blob(const fwp::Bytes& bytes);
  FWP_BYTE_BLOB* blob_ptr(const fwp::Bytes& bytes) { return keep(blob(bytes)); }
  GUID* guid(const std::optional<Guid>& g) { return g ? keep(to_win(*g)) : nullptr; }
  // A binary SID whose length is its own; anything else is refused.
  SID* sid(const fwp::Bytes& bytes);

  // The first refusal of a record's field: the record is not handed to the engine.
  void refuse(std::uint32_t code) {
    if (!refused_) refused_ = code;
  }
  std::uint32_t refused() const { return refused_; }

 private:
  std::vector<std::shared_ptr<void>> held_;
  std::uint32_t refused_ = 0;
};

// Port records to the engine's structures (kInvalidParameter for a field they cannot hold).
fwp::Answer<FWPM_SESSION0> to_fwpm(const fwp::Session& session, Arena& arena);
fwp::Answer<FWPM_PROVIDER0> to_fwpm(const fwp::Provider& provider, Arena& arena);
fwp::Answer<Sublayer0> to_fwpm(const fwp::Sublayer& sublayer, Arena& arena);
fwp::Answer<FWPM_PROVIDER_CONTEXT0> to_fwpm(const fwp::ProviderContext& context, Arena& arena);
fwp::Answer<FWPM_FILTER0> to_fwpm(const fwp::Filter& filter, Arena& arena);
FWP_VALUE0 to_fwp_value(const fwp::Value& value, Arena& arena);
FWP_CONDITION_VALUE0 to_fwp_condition_value(const fwp::ConditionValue& value, Arena& arena);

// The engine's structures to port records. Values of a type the port has no room for (FWP_EMPTY,
// signed and floating numbers, strings, token data, 6-byte arrays) answer kTypeMismatch.
fwp::Session from_fwpm(const FWPM_SESSION0& session);
fwp::Provider from_fwpm(const FWPM_PROVIDER0& provider);
fwp::Sublayer from_fwpm(const Sublayer0& sublayer);
// Contexts of another type keep their type, with no data.
fwp::ProviderContext from_fwpm(const FWPM_PROVIDER_CONTEXT0& context);
// A weight the engine holds in another form than FWP_UINT64 (none, or a sublayer-relative
// UINT8) reads back as its effective weight, the FWP_UINT64 weight that places it alike.
fwp::Answer<fwp::Filter> from_fwpm(const FWPM_FILTER0& filter);
fwp::Answer<fwp::Value> from_fwp_value(const FWP_VALUE0& value);
fwp::Answer<fwp::ConditionValue> from_fwp_condition_value(const FWP_CONDITION_VALUE0& value);

}  // namespace pivane::platform::w32::fwpm
