#include "platform/win32/win32_console.hpp"

#include <cstdio>
#include <iostream>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {

Result<> Win32Console::allocate() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (!AllocConsole()) return fail(last_error("allocating a console"));
  // A program started without a console has C streams bound to nothing; they are opened
  // anew on the console's output so printf and std::cout reach it.
  FILE* stream = nullptr;
  if (_wfreopen_s(&stream, L"CONOUT$", L"w", stdout) != 0 ||
      _wfreopen_s(&stream, L"CONOUT$", L"w", stderr) != 0)
    return fail(Error("cannot open the console's output for the standard streams"));
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // Our texts are UTF-8 and the log colours are escape sequences; a new console takes
  // neither unless told. Older consoles without the sequences still show the text.
  SetConsoleOutputCP(CP_UTF8);
  HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (out && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode))
    SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  std::cout.clear();
  std::cerr.clear();
  std::wcout.clear();
  std::wcerr.clear();
  return {};
}

}  // namespace pivane::platform::w32
