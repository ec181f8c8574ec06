# The Windows branches of the layers that a MinGW build cannot compile (Debian has no MinGW
# OpenSSL for the cloud link, nor Qt): checked for syntax and types against the build machine's
# headers, OpenSSL's included, without producing code.
set(check_sources ${PROJECT_SOURCE_DIR}/src/app/main.cpp ${PROJECT_SOURCE_DIR}/src/app/agent.cpp
    ${PROJECT_SOURCE_DIR}/src/app/cli.cpp ${PROJECT_SOURCE_DIR}/src/app/status.cpp)

set(check_headers ${PROJECT_BINARY_DIR}/syntax-check-headers)
file(MAKE_DIRECTORY ${check_headers}/library ${check_headers}/configuration/openssl)
file(CREATE_LINK ${QUAVIR_HOST_INCLUDE_DIR}/openssl ${check_headers}/library/openssl SYMBOLIC)
# OpenSSL's build configuration sits in the architecture's folder, beside the C library's own
# headers, which must stay out of sight: only its two files are linked.
file(GLOB openssl_configuration ${QUAVIR_HOST_INCLUDE_DIR}/*/openssl/configuration.h
     ${QUAVIR_HOST_INCLUDE_DIR}/*/openssl/opensslconf.h)
foreach(file ${openssl_configuration})
  get_filename_component(name ${file} NAME)
  file(CREATE_LINK ${file} ${check_headers}/configuration/openssl/${name} SYMBOLIC)
endforeach()

set(stamps)
foreach(source ${check_sources})
  file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${source})
  string(REPLACE "/" "_" stamp ${name})
  set(stamp ${PROJECT_BINARY_DIR}/syntax-check/${stamp}.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra
            -Wno-missing-field-initializers -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00
            -DFMT_HEADER_ONLY -DSPDLOG_HEADER_ONLY -DBOOST_ASIO_SEPARATE_COMPILATION
            -DBOOST_ASIO_NO_DEPRECATED -DQUAVIR_VERSION="${PROJECT_VERSION}"
            -isystem ${PROJECT_BINARY_DIR}/host-headers -isystem ${check_headers}/library
            -isystem ${check_headers}/configuration -I${PROJECT_SOURCE_DIR}/src ${source}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${source}
    COMMENT "Checking ${name} for Windows"
    VERBATIM)
  list(APPEND stamps ${stamp})
endforeach()
add_custom_target(windows_syntax_check ALL DEPENDS ${stamps})
