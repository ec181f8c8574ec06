# The Windows cross-build's tests: the test programs of the layers it compiles, and the tests that
# only Windows' own APIs can answer, built by MinGW and run under Wine (wine64, a private prefix
# that the run makes; no display). GoogleTest comes from Debian's sources, built by the same
# toolchain. Each program is one CTest case: every Wine start costs a second or two.

set(googletest_source /usr/src/googletest)
if(NOT EXISTS ${googletest_source}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources are missing: install the googletest package")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

add_library(quavir_test_support STATIC support/virtual_loop.cpp support/temp_dir.cpp)
target_include_directories(quavir_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(quavir_test_support PUBLIC quavir_async gtest gmock PRIVATE quavir_warnings)

# Wine runs the programs: a prefix of the build's own, made once by the first test (a fixture),
# and its server kept for the run and ended after the last.
set(wine ${CMAKE_CURRENT_SOURCE_DIR}/support/wine_run.sh)
set(wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
add_test(NAME wine_prefix_up COMMAND ${wine} ${wine_prefix} --start)
add_test(NAME wine_prefix_down COMMAND ${wine} ${wine_prefix} --stop)
set_tests_properties(wine_prefix_up PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine_prefix_down PROPERTIES FIXTURES_CLEANUP wine)

function(quavir_windows_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} quavir_test_support gtest_main quavir_warnings)
  # One file: Wine finds no MinGW runtime libraries beside it otherwise.
  target_link_options(${name} PRIVATE -static)
  add_test(NAME ${name} COMMAND ${wine} ${wine_prefix} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
endfunction()

quavir_windows_tests(util_tests SOURCES util/numbers_test.cpp util/utf8_test.cpp DEPS quavir_util)
quavir_windows_tests(domain_tests SOURCES domain/state_machine_test.cpp domain/display_state_test.cpp
                     domain/manual_status_test.cpp
                     DEPS quavir_domain)
quavir_windows_tests(events_tests SOURCES events/models_test.cpp events/bus_test.cpp
                     DEPS quavir_events)
quavir_windows_tests(async_tests
  SOURCES async/virtual_loop_test.cpp async/task_test.cpp async/task_scope_test.cpp
          async/lock_test.cpp async/event_test.cpp async/run_together_test.cpp async/timing_test.cpp
          async/worker_test.cpp
  DEPS quavir_async)
quavir_windows_tests(ble_tests
  SOURCES ble/protocol_test.cpp ble/client_test.cpp ble/simulated_test.cpp
          ble/driver_adapter_test.cpp
  DEPS quavir_ble)
quavir_windows_tests(detection_tests
                     SOURCES detection/simulated_test.cpp detection/windows/detector_test.cpp
                     DEPS quavir_detection)
target_compile_definitions(detection_tests PRIVATE
  QUAVIR_DETECTION_DATA="${CMAKE_CURRENT_SOURCE_DIR}/detection/data")
quavir_windows_tests(config_tests SOURCES config/settings_test.cpp
                     DEPS quavir_config)
target_compile_definitions(config_tests PRIVATE
  QUAVIR_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/config/data")

# What only Windows' own functions answer: the registry, child processes and job objects, the
# settings under %LOCALAPPDATA%, Task Scheduler.
add_executable(windows_test_child windows/test_child.cpp)
target_link_options(windows_test_child PRIVATE -static)
target_link_libraries(windows_test_child PRIVATE shell32)
add_executable(windows_schtasks_shim windows/schtasks_shim.cpp)
target_link_options(windows_schtasks_shim PRIVATE -static)
quavir_windows_tests(windows_api_tests SOURCES windows/windows_api_test.cpp
                     DEPS quavir_platform quavir_config quavir_detection)
target_compile_definitions(windows_api_tests PRIVATE
  QUAVIR_TEST_CHILD="$<TARGET_FILE:windows_test_child>"
  QUAVIR_SCHTASKS_SHIM="$<TARGET_FILE:windows_schtasks_shim>")
add_dependencies(windows_api_tests windows_test_child windows_schtasks_shim)

# The cloud's HTTP session on WinHTTP, against the loopback cloud on 127.0.0.1, which a fixture
# of the run starts and stops.
set(windows_cloud ${CMAKE_CURRENT_SOURCE_DIR}/support/windows_cloud.sh)
set(windows_cloud_dir ${CMAKE_BINARY_DIR}/loopback-cloud)
add_test(NAME loopback_cloud_up COMMAND ${windows_cloud} up ${windows_cloud_dir})
add_test(NAME loopback_cloud_down COMMAND ${windows_cloud} down ${windows_cloud_dir})
set_tests_properties(loopback_cloud_up PROPERTIES FIXTURES_SETUP cloud)
set_tests_properties(loopback_cloud_down PROPERTIES FIXTURES_CLEANUP cloud)
quavir_windows_tests(cloud_tests SOURCES windows/winhttp_session_test.cpp DEPS quavir_cloud)
target_compile_definitions(cloud_tests PRIVATE QUAVIR_WINDOWS_CLOUD="${windows_cloud_dir}")
set_tests_properties(cloud_tests PROPERTIES FIXTURES_REQUIRED "wine;cloud")

# The Windows agent itself: its offline simulation, and a run against the loopback cloud.
add_test(NAME agent_simulation
         COMMAND ${wine} ${wine_prefix} $<TARGET_FILE:quavir-agent> --simulate --delay-scale 0
                 --verbose)
set_tests_properties(agent_simulation PROPERTIES FIXTURES_REQUIRED wine
  PASS_REGULAR_EXPRESSION "The display ended on")
add_test(NAME agent_with_the_cloud
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/windows_agent_run.sh ${wine} ${wine_prefix}
                 $<TARGET_FILE:quavir-agent> ${windows_cloud_dir})
set_tests_properties(agent_with_the_cloud PROPERTIES FIXTURES_REQUIRED "wine;cloud"
  RESOURCE_LOCK loopback_cloud)
# The tests of Windows' own functions start Wine programs (a child, schtasks) under the agent's own
# time limits (5 s for a Task Scheduler query): they run alone, not beside the agent's runs in the
# same Wine server, where a query was seen to wait beyond its limit.
set_tests_properties(windows_api_tests PROPERTIES RUN_SERIAL ON)
set_tests_properties(cloud_tests PROPERTIES RESOURCE_LOCK loopback_cloud)
