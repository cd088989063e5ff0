// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "platform/win32/win32_ip_helper.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

// Wraps the Windows IP Helper calls and copies what they return into plain values, so nothing
// handed back points into system memory. Failures come back as the system's own code beside the
// data. Adapters and TCP tables are read into a buffer whose size the caller chooses, so a caller
// can ask for the length first and then call again; the route table is allocated by the system and
// released here. Change notifications are objects that own their registration: it lasts as long as
// the object does, and callbacks arrive on a system thread.
RawAddress raw_address_of(const SOCKADDR* address) {
  RawAddress out;
  if (address == nullptr) return out;
  out.family = address->sa_family;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const SOCKADDR_IN*>(address);
    std::memcpy(out.bytes.data(), &v4->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const SOCKADDR_IN6*>(address);
    std::memcpy(out.bytes.data(), &v6->sin6_addr, 16);
  }
  return out;
}

// The cast holds because every member of this union begins with the family field, which the
// pointer overload reads before it picks a layout.
RawAddress raw_address_of(const SOCKADDR_INET& address) {
  return raw_address_of(reinterpret_cast<const SOCKADDR*>(&address));
}

// wchar_t is 16 bits wide on Windows, so the units carry over one for one, with no conversion and
// no check for unpaired surrogates.
std::u16string u16_of(const wchar_t* text) {
  if (text == nullptr) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(text), std::wcslen(text));
}

// Takes full copies because the record's strings and list nodes live in the buffer of
// get_adapters_addresses, which is gone once that call returns.
RawAdapter raw_adapter_of(const IP_ADAPTER_ADDRESSES& a) {
  RawAdapter out{.luid = a.Luid.Value,
                 .adapter_name = a.AdapterName ? std::string(a.AdapterName) : std::string(),
                 .friendly_name = u16_of(a.FriendlyName),
                 .description = u16_of(a.Description),
                 .if_type = a.IfType,
                 .oper_status = static_cast<std::uint32_t>(a.OperStatus),
                 .ipv6_if_index = a.Ipv6IfIndex,
                 .unicast = {}};
  for (const IP_ADAPTER_UNICAST_ADDRESS* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
    const SOCKADDR* address = u->Address.lpSockaddr;
    // The port speaks of IPv4 and IPv6 only; another family has no bytes to hand back.
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
      continue;
    out.unicast.push_back({.address = raw_address_of(address),
                           .dad_state = static_cast<std::uint32_t>(u->DadState),
                           .suffix_origin = static_cast<std::uint32_t>(u->SuffixOrigin)});
  }
  return out;
}

// The bytes a table of `count` rows takes: the entry count, padding to the rows' alignment,
// then the rows. Zero for a class this adapter does not know the rows of.
std::size_t tcp_table_length(std::uint16_t family, std::uint32_t table_class, std::size_t count) {
  // Any family other than AF_INET is measured with the IPv6 layouts.
  const bool v4 = family == AF_INET;
  switch (table_class) {
    case TCP_TABLE_BASIC_LISTENER:
    case TCP_TABLE_BASIC_CONNECTIONS:
    case TCP_TABLE_BASIC_ALL:
      // The basic classes are measured for IPv4 only; the 0 for IPv6 makes get_extended_tcp_table
      // report the buffer's byte count instead.
      return v4 ? offsetof(MIB_TCPTABLE, table) + count * sizeof(MIB_TCPROW) : 0;
    case TCP_TABLE_OWNER_PID_LISTENER:
    case TCP_TABLE_OWNER_PID_CONNECTIONS:
    case TCP_TABLE_OWNER_PID_ALL:
      // An IPv4 row here is six 32-bit fields, 24 bytes, after a 4-byte count: three rows take 4 +
      // 3 * 24 = 76 bytes.
      return v4 ? offsetof(MIB_TCPTABLE_OWNER_PID, table) + count * sizeof(MIB_TCPROW_OWNER_PID)
                : offsetof(MIB_TCP6TABLE_OWNER_PID, table) + count * sizeof(MIB_TCP6ROW_OWNER_PID);
    case TCP_TABLE_OWNER_MODULE_LISTENER:
    case TCP_TABLE_OWNER_MODULE_CONNECTIONS:
    case TCP_TABLE_OWNER_MODULE_ALL:
      // These rows hold 64-bit fields, so they begin at offset 8 rather than 4; offsetof accounts
      // for the padding.
      return v4 ? offsetof(MIB_TCPTABLE_OWNER_MODULE, table) +
                      count * sizeof(MIB_TCPROW_OWNER_MODULE)
                : offsetof(MIB_TCP6TABLE_OWNER_MODULE, table) +
                      count * sizeof(MIB_TCP6ROW_OWNER_MODULE);
    default:
      return 0;
  }
}

enum class Watched { Addresses, Routes };

// The system calls back on a thread of its own with the context given at registration, so
// the callback lives on the heap, at an address that stays put, until the cancel is done.
class Win32ChangeNotification final : public ChangeNotification {
 public:
  explicit Win32ChangeNotification(ChangeCallback callback) : callback_(std::move(callback)) {}
  // Must not run from inside the callback itself, since the cancel would then wait for the call it
  // is part of.
  ~Win32ChangeNotification() override {
    // The cancel waits for a callback that is running, so nothing calls into us after it.
    if (handle_ != nullptr) CancelMibChangeNotify2(handle_);
  }
  // The system holds this object's address as its context, and a copy would cancel the same handle
  // a second time.
  Win32ChangeNotification(const Win32ChangeNotification&) = delete;
  Win32ChangeNotification& operator=(const Win32ChangeNotification&) = delete;

  // Call at most once per object: a second registration would overwrite handle_ and leave the
  // first with nobody to cancel it. The FALSE arguments decline an initial notification, so only
  // later changes fire. A callback may run before this returns.
  std::uint32_t start(Watched what, std::uint16_t family) {
    const auto af = static_cast<ADDRESS_FAMILY>(family);
    const NETIO_STATUS status =
        what == Watched::Addresses
            ? NotifyUnicastIpAddressChange(af, &Win32ChangeNotification::on_address, this, FALSE,
                                           &handle_)
            : NotifyRouteChange2(af, &Win32ChangeNotification::on_route, this, FALSE, &handle_);
    if (status != NO_ERROR) handle_ = nullptr;
    return static_cast<std::uint32_t>(status);
  }

 private:
  // The row and the kind of change are dropped, so the callback learns only that something changed
  // and has to query again for details.
  static VOID NETIOAPI_API_ on_address(PVOID context, PMIB_UNICASTIPADDRESS_ROW,
                                       MIB_NOTIFICATION_TYPE) {
    static_cast<Win32ChangeNotification*>(context)->fire();
  }
  static VOID NETIOAPI_API_ on_route(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    static_cast<Win32ChangeNotification*>(context)->fire();
  }
  void fire() noexcept {
    // An exception must not unwind into the system's thread.
    try {
      if (callback_) callback_();
    } catch (...) {
    }
  }

  // Set before registration and not written afterwards, so the system's thread can read it without
  // a lock.
  ChangeCallback callback_;
  HANDLE handle_ = nullptr;
};

NotifyAnswer notify(Watched what, std::uint16_t family, ChangeCallback callback) {
  auto notification = std::make_unique<Win32ChangeNotification>(std::move(callback));
  const std::uint32_t code = notification->start(what, family);
  // The failed object is destroyed here with a null handle, so its destructor cancels nothing.
  if (code != 0) return {code, nullptr};
  // Moving the pointer leaves the object where it is, so the context given to the system stays
  // valid.
  return {0, std::move(notification)};
}

}  // namespace

// With a `buffer_size` of 0 this only asks for the length: the system answers with an overflow
// code and the needed size in `size`. Adapters can appear between two calls, so a retry with that
// size can overflow again.
AdaptersAnswer Win32IpHelper::get_adapters_addresses(std::uint16_t family, std::uint32_t flags,
                                                     std::size_t buffer_size) {
  const std::size_t bytes = std::min<std::size_t>(buffer_size, std::numeric_limits<ULONG>::max());
  // The records hold pointers and 64-bit fields: the buffer keeps their alignment.
  std::vector<std::uint64_t> buffer((bytes + 7) / 8);
  // The system is told the requested size, not the rounded one: for 15001 bytes the buffer has
  // 1876 words, 15008 bytes, but 15001 is passed.
  ULONG size = static_cast<ULONG>(bytes);
  auto* first = bytes == 0 ? nullptr : reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  const ULONG code = GetAdaptersAddresses(family, flags, nullptr, first, &size);
  AdaptersAnswer answer{.code = code, .size = size, .adapters = {}};
  if (code != ERROR_SUCCESS) return answer;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next)
    answer.adapters.push_back(raw_adapter_of(*a));
  return answer;
}

RoutesAnswer Win32IpHelper::get_ip_forward_table(std::uint16_t family) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  const NETIO_STATUS code = GetIpForwardTable2(static_cast<ADDRESS_FAMILY>(family), &table);
  // Releases the table on every way out, including an exception while the rows are being copied.
  struct Free {
    MIB_IPFORWARD_TABLE2* table;
    ~Free() {
      if (table != nullptr) FreeMibTable(table);
    }
  } free_table{table};
  if (code != NO_ERROR) return {static_cast<std::uint32_t>(code), std::nullopt};
  // Success without a table gives no list at all, which callers can tell apart from a table with
  // no rows.
  if (table == nullptr) return {0, std::nullopt};
  std::vector<RawRoute> rows;
  rows.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    rows.push_back({.luid = row.InterfaceLuid.Value,
                    .prefix = raw_address_of(row.DestinationPrefix.Prefix),
                    .prefix_length = row.DestinationPrefix.PrefixLength});
  }
  return {0, std::move(rows)};
}

BestRouteAnswer Win32IpHelper::get_best_route(const RawAddress& destination) {
  SOCKADDR_INET to{};
  to.si_family = destination.family;
  if (destination.family == AF_INET)
    std::memcpy(&to.Ipv4.sin_addr, destination.bytes.data(), 4);
  else
    std::memcpy(&to.Ipv6.sin6_addr, destination.bytes.data(), 16);
  MIB_IPFORWARD_ROW2 route{};
  SOCKADDR_INET source{};
  // No interface and no source address are given, so the system chooses among all of them. The
  // source it picks is a required output but is not returned.
  const NETIO_STATUS code = GetBestRoute2(nullptr, 0, nullptr, &to, 0, &route, &source);
  if (code != NO_ERROR) return {static_cast<std::uint32_t>(code), 0};
  return {0, route.InterfaceLuid.Value};
}

std::uint32_t Win32IpHelper::get_extended_tcp_table(std::span<std::uint8_t> buffer,
                                                    std::uint32_t& size, bool sorted,
                                                    std::uint16_t family,
                                                    std::uint32_t table_class) {
  // Never more than the span holds, whatever `size` claims.
  DWORD bytes = static_cast<DWORD>(std::min<std::size_t>(size, buffer.size()));
  void* table = bytes == 0 ? nullptr : buffer.data();
  const DWORD code = GetExtendedTcpTable(table, &bytes, sorted ? TRUE : FALSE, family,
                                         static_cast<TCP_TABLE_CLASS>(table_class), 0);
  if (code != NO_ERROR) {
    // Only this failure reports the needed length; on others the caller's `size` stays as it was.
    if (code == ERROR_INSUFFICIENT_BUFFER) size = bytes;
    return code;
  }
  // The call leaves the size as given on success; the table's own length is the count's.
  std::uint32_t count = 0;
  // The count is the first field of every table layout. It is copied out because a byte span need
  // not be aligned for a 32-bit read.
  std::memcpy(&count, buffer.data(), sizeof count);
  const std::size_t length = tcp_table_length(family, table_class, count);
  // A 1000-byte buffer holding three IPv4 owner-PID rows reports 76. A length of 0, for a layout
  // not known here, falls back to the whole byte count, and the minimum keeps the result within
  // the buffer.
  size = static_cast<std::uint32_t>(length == 0 ? bytes : std::min<std::size_t>(length, bytes));
  return 0;
}

std::uint32_t Win32IpHelper::set_tcp_entry(const RawTcpRowV4& row) {
  MIB_TCPROW native{};
  native.dwState = row.state;
  std::memcpy(&native.dwLocalAddr, row.local_address.data(), 4);
  // Ports are passed on unconverted, so the caller supplies them in network byte order, as TCP
  // table rows hold them: port 443 (0x01BB) is the value 0xBB01 on a little-endian machine.
  native.dwLocalPort = row.local_port;
  std::memcpy(&native.dwRemoteAddr, row.remote_address.data(), 4);
  native.dwRemotePort = row.remote_port;
  return SetTcpEntry(&native);
}

NotifyAnswer Win32IpHelper::notify_unicast_address_change(std::uint16_t family,
                                                          ChangeCallback callback) {
  return notify(Watched::Addresses, family, std::move(callback));
}

NotifyAnswer Win32IpHelper::notify_route_change(std::uint16_t family, ChangeCallback callback) {
  return notify(Watched::Routes, family, std::move(callback));
}

}  // namespace pivane::platform::w32
