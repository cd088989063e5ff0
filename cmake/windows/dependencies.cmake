# The third-party libraries of the Windows build, under the target names the Linux build's
# packages give. Header-only ones come from this machine's Debian headers (the same versions
# the Linux build uses), each folder linked on its own so no Linux system header is seen; the
# compiled ones from scripts/windows-deps.
if(NOT PIVANE_WINDOWS_DEPS OR NOT EXISTS ${PIVANE_WINDOWS_DEPS}/lib/libsodium.a)
  message(FATAL_ERROR "The Windows libraries are missing: run scripts/windows-deps")
endif()

set(header_root ${PROJECT_BINARY_DIR}/debian-headers)
foreach(folder boost nlohmann)
  if(NOT EXISTS ${header_root}/${folder})
    file(MAKE_DIRECTORY ${header_root})
    file(CREATE_LINK /usr/include/${folder} ${header_root}/${folder} SYMBOLIC)
  endif()
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${header_root})
# Asio on Windows needs Winsock and the extension functions.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${header_root})

# Compiled, not header-only: fmt's header-only mode costs every source seconds.
find_package(fmt 9 REQUIRED CONFIG)
find_package(spdlog 1.10 REQUIRED CONFIG)

add_library(ICU::uc STATIC IMPORTED)
set_target_properties(ICU::uc PROPERTIES IMPORTED_LOCATION ${PIVANE_WINDOWS_DEPS}/lib/libicuuc.a)
target_include_directories(ICU::uc SYSTEM INTERFACE ${PIVANE_WINDOWS_DEPS}/include)
target_compile_definitions(ICU::uc INTERFACE U_STATIC_IMPLEMENTATION)

add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES IMPORTED_LOCATION ${PIVANE_WINDOWS_DEPS}/lib/libsodium.a)
target_include_directories(PkgConfig::SODIUM SYSTEM INTERFACE ${PIVANE_WINDOWS_DEPS}/include)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)

add_library(PNG::PNG STATIC IMPORTED)
set_target_properties(PNG::PNG PROPERTIES IMPORTED_LOCATION ${PIVANE_WINDOWS_DEPS}/lib/libpng16.a)
target_include_directories(PNG::PNG SYSTEM INTERFACE ${PIVANE_WINDOWS_DEPS}/include)
target_link_libraries(PNG::PNG INTERFACE /usr/x86_64-w64-mingw32/lib/libz.a)

if(PIVANE_BUILD_WINDOWS_TESTS)
  # Debian's GoogleTest sources, built for the target.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
