# The Windows executable: windowed (no console; its standard streams go to files, see
# platform/standard_streams.h), installed with the DLLs it needs beside it and the data, web UI
# and documentation files in the same layout as on Linux (<prefix>/share/vudevuzerizo).
set_target_properties(vudevuzerizo PROPERTIES WIN32_EXECUTABLE ON)

foreach(module Core Gui Widgets Network)
  install(FILES $<TARGET_FILE:Qt6::${module}> DESTINATION bin)
endforeach()
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION bin/platforms)
if(TARGET Qt6::QModernWindowsStylePlugin)
  install(FILES $<TARGET_FILE:Qt6::QModernWindowsStylePlugin> DESTINATION bin/styles)
endif()
# The mingw run-time that Qt's DLLs link against (the watchdog links libstdc++ statically).
find_file(WD_WINPTHREAD_DLL libwinpthread-1.dll PATHS /usr/${WD_MINGW_TRIPLE}/lib NO_CMAKE_FIND_ROOT_PATH REQUIRED)
install(FILES ${WD_WINPTHREAD_DLL} DESTINATION bin)
