# Boost, fmt, spdlog and CLI11 from the build machine's headers, used header-only: for a
# cross-compiler that has no builds of them (Debian ships none for MinGW). Only the library
# folders are exposed, never the build machine's C library headers.
set(QUAVIR_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the build machine's headers are")
set(host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(folder boost fmt spdlog CLI)
  file(CREATE_LINK ${QUAVIR_HOST_INCLUDE_DIR}/${folder} ${host_headers}/${folder} SYMBOLIC)
endforeach()

add_library(quavir_host_headers INTERFACE)
target_include_directories(quavir_host_headers SYSTEM INTERFACE ${host_headers})
target_compile_definitions(quavir_host_headers INTERFACE FMT_HEADER_ONLY SPDLOG_HEADER_ONLY)
add_library(Boost::headers ALIAS quavir_host_headers)
add_library(fmt::fmt ALIAS quavir_host_headers)
add_library(spdlog::spdlog ALIAS quavir_host_headers)
add_library(CLI11::CLI11 ALIAS quavir_host_headers)

# Boost.JSON compiled once from its headers.
add_library(quavir_boost_json STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_json.cpp)
target_link_libraries(quavir_boost_json PUBLIC quavir_host_headers)
add_library(Boost::json ALIAS quavir_boost_json)
