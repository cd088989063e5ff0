// Address texts written into a buffer the caller owns: dotted quads, and IPv6 with the
// longest run of zero groups as "::" and IPv4-mapped addresses as ::ffff:a.b.c.d.
#pragma once

#include <string>

#include "common/rules/address.hpp"

namespace pivane::rules {

void append_address_text(std::string& out, Ipv4Addr a);
void append_address_text(std::string& out, const Ipv6Addr& a);

}  // namespace pivane::rules
