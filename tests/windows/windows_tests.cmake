# The tests of a Windows build, run under wine through CMAKE_CROSSCOMPILING_EMULATOR (each in a
# fresh copy of a template prefix, see scripts/windows/wine-run.sh). GoogleTest is built from
# Debian's source copy for the target.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

set(WD_WINE_RUN ${PROJECT_SOURCE_DIR}/scripts/windows/wine-run.sh)
set(platform_tests ${PROJECT_SOURCE_DIR}/tests/platform/windows)

# The pure logic, as on every system.
add_executable(windows_text_test ${platform_tests}/windows_text_test.cpp)
target_link_libraries(windows_text_test PRIVATE wd_platform_windows_text GTest::gtest_main)
gtest_add_tests(TARGET windows_text_test TEST_LIST windows_text_cases)
set_tests_properties(${windows_text_cases} PROPERTIES TIMEOUT 120)

# The Win32 wrappers, with a second process for the cases that need one.
add_executable(win32_test_helper ${platform_tests}/win32_test_helper.cpp)
target_link_libraries(win32_test_helper PRIVATE wd_platform_win32)
add_executable(win32_test ${platform_tests}/win32_test.cpp)
target_link_libraries(win32_test PRIVATE wd_platform_win32 GTest::gtest_main)
add_dependencies(win32_test win32_test_helper)
gtest_add_tests(TARGET win32_test TEST_LIST win32_cases)
set_tests_properties(${win32_cases} PROPERTIES TIMEOUT 120)

# What the event-log target reports shows on wine's debug channel only, outside the program.
add_test(NAME EventSource.ReportedTextReachesTheEventLog
         COMMAND bash ${platform_tests}/report_event_test.sh ${WD_WINE_RUN} $<TARGET_FILE:win32_test_helper>)
set_tests_properties(EventSource.ReportedTextReachesTheEventLog PROPERTIES TIMEOUT 120)
