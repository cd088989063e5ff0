#include "platform/win32/win32_wmi.hpp"

#include <fmt/format.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <windows.h>

#include <cctype>
#include <charconv>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

// WMI's codes by the names WMI gives them, as bare as the callers expect: they add what
// they were doing.
Error wmi_error(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  std::string_view text;
  switch (code) {
    case WBEM_E_FAILED:
      text = "Generic failure";
      break;
    case WBEM_E_NOT_FOUND:
      text = "Not found";
      break;
    case WBEM_E_ACCESS_DENIED:
      text = "Access denied";
      break;
    case WBEM_E_INVALID_PARAMETER:
      text = "Invalid parameter";
      break;
    case WBEM_E_NOT_SUPPORTED:
      text = "Not supported";
      break;
    case WBEM_E_INVALID_NAMESPACE:
      text = "Invalid namespace";
      break;
    case WBEM_E_INVALID_CLASS:
      text = "Invalid class";
      break;
    case WBEM_E_INVALID_QUERY:
      text = "Invalid query";
      break;
    case WBEM_E_INVALID_PROPERTY:
      text = "Invalid property";
      break;
    default:
      if ((code & 0xFFFF0000u) == 0x80070000u) return Error::os(code & 0xFFFFu);
      text = "WMI call failed";
  }
  return Error(fmt::format("{} ({:#x})", text, code));
}

// An owned BSTR.
class Bstr {
 public:
  explicit Bstr(std::wstring_view text)
      : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

// Calls through a proxy carry the caller's identity, which WMI needs to act for it; an
// object served in this process has no proxy to set, which is no fault.
Result<> allow_impersonation(IUnknown* object) {
  const HRESULT hr =
      CoSetProxyBlanket(object, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                        RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr) && hr != E_NOINTERFACE) return fail(wmi_error(hr));
  return {};
}

// WQL has no quoting for names, so only plain identifiers go into a query.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return !std::isdigit(static_cast<unsigned char>(name.front()));
}

std::optional<WmiValue> signed_value(std::int64_t v) {
  if (v < 0) return WmiValue(std::to_string(v));
  return WmiValue(static_cast<std::uint64_t>(v));
}

// The value of one property in a row's form, none for a null or a kind a row cannot hold.
std::optional<WmiValue> value_of(const VARIANT& v, CIMTYPE type) {
  switch (V_VT(&v)) {
    case VT_BSTR: {
      std::wstring_view text(V_BSTR(&v), SysStringLen(V_BSTR(&v)));
      if (type == CIM_UINT64 || type == CIM_SINT64) {
        const std::string digits = narrow(text);
        const char* end = digits.data() + digits.size();
        if (type == CIM_UINT64) {
          std::uint64_t n = 0;
          if (auto r = std::from_chars(digits.data(), end, n); r.ec == std::errc() && r.ptr == end)
            return WmiValue(n);
        } else {
          std::int64_t n = 0;
          if (auto r = std::from_chars(digits.data(), end, n); r.ec == std::errc() && r.ptr == end)
            return signed_value(n);
        }
      }
      return WmiValue(narrow(text));
    }
    case VT_BOOL:
      return WmiValue(std::uint64_t{V_BOOL(&v) != VARIANT_FALSE});
    // WMI widens its unsigned types into signed variants: the class's type says how to read
    // the bits back.
    case VT_UI1:
      return WmiValue(std::uint64_t{V_UI1(&v)});
    case VT_I1:
      return signed_value(V_I1(&v));
    case VT_UI2:
      return WmiValue(std::uint64_t{V_UI2(&v)});
    case VT_I2:
      if (type == CIM_UINT16 || type == CIM_UINT8)
        return WmiValue(std::uint64_t{static_cast<std::uint16_t>(V_I2(&v))});
      return signed_value(V_I2(&v));
    case VT_UI4:
      return WmiValue(std::uint64_t{V_UI4(&v)});
    case VT_UINT:
      return WmiValue(std::uint64_t{V_UINT(&v)});
    case VT_I4:
      if (type == CIM_UINT32 || type == CIM_UINT16 || type == CIM_UINT8)
        return WmiValue(std::uint64_t{static_cast<std::uint32_t>(V_I4(&v))});
      return signed_value(V_I4(&v));
    case VT_INT:
      return signed_value(V_INT(&v));
    case VT_UI8:
      return WmiValue(std::uint64_t{V_UI8(&v)});
    case VT_I8:
      if (type == CIM_UINT64) return WmiValue(static_cast<std::uint64_t>(V_I8(&v)));
      return signed_value(V_I8(&v));
    case VT_R4:
      return WmiValue(fmt::format("{}", V_R4(&v)));
    case VT_R8:
      return WmiValue(fmt::format("{}", V_R8(&v)));
    default:
      return std::nullopt;  // null, empty, arrays, objects
  }
}

class Rows final : public WmiRows {
 public:
  Rows(ComPtr<IEnumWbemClassObject> enumerator, std::vector<std::wstring> wanted, DWORD timeout_ms)
      : enumerator_(std::move(enumerator)), wanted_(std::move(wanted)), timeout_ms_(timeout_ms) {}

  // The first instance is fetched by the query itself, so that a class or namespace WMI
  // refuses fails the query rather than its first row.
  Result<> prefetch() {
    auto row = fetch();
    if (!row) return fail(std::move(row.error()));
    pending_ = std::move(*row);
    prefetched_ = true;
    return {};
  }

  Result<std::optional<WmiRow>> next() override {
    if (prefetched_) {
      prefetched_ = false;
      return std::move(pending_);
    }
    return fetch();
  }

 private:
  Result<std::optional<WmiRow>> fetch() {
    if (done_) return std::optional<WmiRow>{};
    if (auto joined = join_com_apartment(); !joined) return fail(std::move(joined.error()));
    ComPtr<IWbemClassObject> instance;
    ULONG returned = 0;
    const HRESULT hr =
        enumerator_->Next(static_cast<LONG>(timeout_ms_), 1, instance.put(), &returned);
    if (hr == WBEM_S_TIMEDOUT)
      return fail(Error(fmt::format("Timed out ({:#x})", static_cast<std::uint32_t>(hr))));
    if (FAILED(hr)) return fail(wmi_error(hr));
    if (returned == 0) {
      done_ = true;
      return std::optional<WmiRow>{};
    }
    return read_row(*instance.get());
  }

  bool is_wanted(const wchar_t* name) const {
    for (const auto& w : wanted_)
      if (w == L"*" || CompareStringOrdinal(w.c_str(), -1, name, -1, TRUE) == CSTR_EQUAL)
        return true;
    return false;
  }

  // Walks the instance's own properties, so that each comes by the class's spelling of its
  // name whatever case it was asked in.
  Result<std::optional<WmiRow>> read_row(IWbemClassObject& instance) {
    HRESULT hr = instance.BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
    if (FAILED(hr)) return fail(wmi_error(hr));
    WmiRow row;
    for (;;) {
      BSTR name = nullptr;
      VARIANT value;
      VariantInit(&value);
      CIMTYPE type = 0;
      hr = instance.Next(0, &name, &value, &type, nullptr);
      if (hr == WBEM_S_NO_MORE_DATA) break;
      if (FAILED(hr)) {
        instance.EndEnumeration();
        return fail(wmi_error(hr));
      }
      if (name && is_wanted(name))
        if (auto v = value_of(value, type))
          row.properties.emplace(narrow(std::wstring_view(name, SysStringLen(name))), *v);
      SysFreeString(name);
      VariantClear(&value);
    }
    instance.EndEnumeration();
    return std::optional<WmiRow>{std::move(row)};
  }

  ComPtr<IEnumWbemClassObject> enumerator_;
  std::vector<std::wstring> wanted_;
  DWORD timeout_ms_;
  std::optional<WmiRow> pending_;
  bool prefetched_ = false;
  bool done_ = false;
};

class Connection final : public WmiConnection {
 public:
  Connection(ComPtr<IWbemServices> services, DWORD timeout_ms)
      : services_(std::move(services)), timeout_ms_(timeout_ms) {}

  Result<std::unique_ptr<WmiRows>> query(std::string_view class_name,
                                         const std::vector<std::string>& properties) override {
    if (!is_identifier(class_name)) return fail(wmi_error(WBEM_E_INVALID_CLASS));
    if (properties.empty()) return fail(wmi_error(WBEM_E_INVALID_QUERY));
    if (auto joined = join_com_apartment(); !joined) return fail(std::move(joined.error()));
    std::string select;
    std::vector<std::wstring> wanted;
    for (const auto& p : properties) {
      if (p != "*" && !is_identifier(p)) return fail(wmi_error(WBEM_E_INVALID_QUERY));
      if (!select.empty()) select += ", ";
      select += p;
      wanted.push_back(wide(p));
    }
    const std::string text = fmt::format("SELECT {} FROM {}", select, class_name);
    ComPtr<IEnumWbemClassObject> enumerator;
    const HRESULT hr = services_->ExecQuery(Bstr(L"WQL").get(), Bstr(wide(text)).get(),
                                            WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                            nullptr, enumerator.put());
    if (FAILED(hr)) return fail(wmi_error(hr));
    if (auto r = allow_impersonation(enumerator.get()); !r) return fail(std::move(r.error()));
    auto rows = std::make_unique<Rows>(std::move(enumerator), std::move(wanted), timeout_ms_);
    if (auto r = rows->prefetch(); !r) return fail(std::move(r.error()));
    return std::unique_ptr<WmiRows>(std::move(rows));
  }

 private:
  ComPtr<IWbemServices> services_;
  DWORD timeout_ms_;
};

}  // namespace

Result<> join_com_apartment() {
  // Never left: see the header.
  thread_local HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A thread some other code put in a single-threaded apartment can use COM as it is.
  if (FAILED(joined) && joined != RPC_E_CHANGED_MODE)
    return fail(hresult_error(joined, "CoInitializeEx"));
  return {};
}

Result<std::unique_ptr<WmiConnection>> Win32Wmi::connect(std::string_view name_space) {
  if (auto joined = join_com_apartment(); !joined) return fail(std::move(joined.error()));
  ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                locator.put_void());
  if (FAILED(hr)) return fail(wmi_error(hr));
  ComPtr<IWbemServices> services;
  // The longest wait for the connection is bounded by WMI itself with this flag.
  hr = locator->ConnectServer(Bstr(wide(name_space)).get(), nullptr, nullptr, nullptr,
                              WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr, nullptr, services.put());
  if (FAILED(hr)) return fail(wmi_error(hr));
  if (auto r = allow_impersonation(services.get()); !r) return fail(std::move(r.error()));
  return std::unique_ptr<WmiConnection>(
      std::make_unique<Connection>(std::move(services), static_cast<DWORD>(row_timeout_.count())));
}

}  // namespace pivane::platform::w32
