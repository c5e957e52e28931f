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
# Wholly static: the end-to-end test runs it as a supervised program, from a folder of its own.
target_link_options(win32_test_helper PRIVATE -static)
add_executable(win32_test ${platform_tests}/win32_test.cpp)
target_link_libraries(win32_test PRIVATE wd_platform_win32 GTest::gtest_main)
add_dependencies(win32_test win32_test_helper)
gtest_add_tests(TARGET win32_test TEST_LIST win32_cases)
set_tests_properties(${win32_cases} PROPERTIES TIMEOUT 120)

# What the event-log target reports shows on wine's debug channel only, outside the program.
add_test(NAME EventSource.ReportedTextReachesTheEventLog
         COMMAND bash ${platform_tests}/report_event_test.sh ${WD_WINE_RUN} $<TARGET_FILE:win32_test_helper>)
set_tests_properties(EventSource.ReportedTextReachesTheEventLog PROPERTIES TIMEOUT 120)

# The installed program end to end. wine's taskkill cannot end a process tree, so the test's
# prefix gets a stand-in in its system folder, and a decoy beside the program that must not run.
add_executable(taskkill_stand_in ${CMAKE_CURRENT_LIST_DIR}/taskkill_stand_in.cpp)
add_executable(taskkill_decoy ${CMAKE_CURRENT_LIST_DIR}/taskkill_stand_in.cpp)
target_compile_definitions(taskkill_decoy PRIVATE WD_TASKKILL_DECOY)
add_executable(taskkill_child_only ${CMAKE_CURRENT_LIST_DIR}/taskkill_stand_in.cpp)
target_compile_definitions(taskkill_child_only PRIVATE WD_TASKKILL_CHILD_ONLY)
# Wholly static: they run from folders that hold no run-time DLLs.
target_link_options(taskkill_stand_in PRIVATE -static)
target_link_options(taskkill_decoy PRIVATE -static)
target_link_options(taskkill_child_only PRIVATE -static)
set(WD_WINDOWS_INSTALL ${CMAKE_BINARY_DIR}/windows-install)
add_test(NAME WindowsProgram.Install
         COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${WD_WINDOWS_INSTALL})
set_tests_properties(WindowsProgram.Install PROPERTIES FIXTURES_SETUP windows_install TIMEOUT 120)
add_test(NAME WindowsProgram.EndToEnd
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/windows_program_test.py ${WD_WINDOWS_INSTALL}
                 $<TARGET_FILE:taskkill_stand_in> $<TARGET_FILE:taskkill_decoy> $<TARGET_FILE:win32_test_helper>)
set_tests_properties(WindowsProgram.EndToEnd PROPERTIES FIXTURES_REQUIRED windows_install TIMEOUT 300
                     RUN_SERIAL ON)

# Everything a supervised program starts ends with it, with a stop and with the watchdog, also
# when the tool ends the child alone and the watchdog itself runs in a job.
add_test(NAME WindowsProgram.Containment
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/windows_containment_test.py ${WD_WINDOWS_INSTALL}
                 $<TARGET_FILE:taskkill_child_only> $<TARGET_FILE:win32_test_helper>)
set_tests_properties(WindowsProgram.Containment PROPERTIES FIXTURES_REQUIRED windows_install TIMEOUT 300
                     RUN_SERIAL ON)
