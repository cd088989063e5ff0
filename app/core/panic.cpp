/*
 * Raises panics, turns caught exceptions into text and writes the report. A thread's guard passes
 * the exception to describe_exception and its text to report_panic, which calls the record hook
 * before printing to standard error. The hooks are shared by all threads without a lock, so they
 * must be set before other threads start.
 */
#include "app/core/panic.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace pivane::core {
namespace {

PanicHooks& hooks() {
  static PanicHooks installed;
  return installed;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  // The demangler returns a buffer from malloc, hence std::free as the deleter. If it fails, the
  // mangled name is used.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

Panic::Panic(std::string_view message, const std::source_location& where)
    : message_(message),
      description_(fmt::format("panicked at {}:{}: {}", where.file_name(), where.line(), message)) {
}

void panic(std::string_view message, const std::source_location& where) {
  throw Panic(message, where);
}

std::string describe_exception(const std::exception_ptr& exception) {
  try {
    // Rethrowing is how the type behind the pointer is found. Panic derives from std::exception,
    // so its handler must come first or its description with the place would be lost.
    std::rethrow_exception(exception);
  } catch (const Panic& p) {
    return p.description();
  } catch (const std::exception& e) {
    return fmt::format("panicked: uncaught exception {}: {}", type_name(typeid(e)), e.what());
  } catch (...) {
    // Handles thrown values outside std::exception: throw 5 is described as "panicked: uncaught
    // exception int".
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? fmt::format("panicked: uncaught exception {}", type_name(*type))
                : std::string("panicked: uncaught exception");
  }
}

void set_panic_hooks(PanicHooks installed) { hooks() = installed; }

std::string panicking_thread_name() {
  std::string name = hooks().thread_name ? hooks().thread_name() : std::string();
  return name.empty() ? std::string("unnamed") : name;
}

void report_panic(std::string_view panic) {
  if (hooks().record) hooks().record(panic);
  const std::string report = fmt::format("thread '{}' {}\n", panicking_thread_name(), panic);
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace pivane::core
