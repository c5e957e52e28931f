# Cross-compiles for 64-bit Windows with mingw-w64 (the posix thread model, which
# std::thread and std::mutex need). libgcc and libstdc++ are linked statically so the
# executables need no compiler DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WD_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${WD_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${WD_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries built for mingw live in their own prefix (WD_WINDOWS_DEPS, see
# scripts/windows/build-deps.sh); never mix in the build machine's own ones.
if(NOT WD_WINDOWS_DEPS AND DEFINED ENV{WD_WINDOWS_DEPS})
  set(WD_WINDOWS_DEPS $ENV{WD_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${WD_MINGW_TRIPLE} ${WD_WINDOWS_DEPS})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WD_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-static-libgcc")
set(CMAKE_CXX_FLAGS_INIT "-static-libgcc -static-libstdc++")
# The thread library stays a DLL (libwinpthread-1.dll, installed beside the program): Qt's
# DLLs need it anyway.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# pkg-config must only see the mingw prefix; libraries linked by bare name live there too.
if(WD_WINDOWS_DEPS)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${WD_WINDOWS_DEPS}/lib")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -L${WD_WINDOWS_DEPS}/lib")
  set(ENV{PKG_CONFIG_LIBDIR} "${WD_WINDOWS_DEPS}/lib/pkgconfig:${WD_WINDOWS_DEPS}/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Tests run under wine, each in a fresh copy of a template prefix.
get_filename_component(WD_TOOLCHAIN_TOP ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WD_TOOLCHAIN_TOP}/scripts/windows/wine-run.sh)
