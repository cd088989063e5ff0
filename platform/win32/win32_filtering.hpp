// The filtering platform through the local Base Filtering Engine (fwpuclnt): sessions with
// their transactions, providers, sublayers, general provider contexts and filters, and the
// application id of a program file. Win32 codes the engine answers (an RPC failure, an
// invalid argument, access denied) reach the caller as their HRESULTs, as FWP_E_* codes are.
//
// Enumerations list what the engine lets this session see. A filter with a condition value
// the port has no type for (FWP_EMPTY, signed or floating numbers, strings, token data) cannot
// be described and is left out of the list; other providers' contexts of a type other than
// the general one come with their type and no data.
#pragma once

#include "platform/filtering.hpp"

namespace pivane::platform::w32 {

class Win32FilteringPlatform final : public fwp::FilteringPlatform {
 public:
  Win32FilteringPlatform() = default;

  // FwpmEngineOpen0 with the record as its FWPM_SESSION0.
  fwp::Answer<std::unique_ptr<fwp::FilteringSession>> open_engine(
      const fwp::Session& session, std::uint32_t authn_service) override;
  // FwpmGetAppIdFromFileName0's blob as it is.
  fwp::Answer<fwp::Bytes> app_id_from_file_name(std::u16string_view path) override;
};

}  // namespace pivane::platform::w32
