# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model, which gives
# std::thread and std::mutex). Test programs run under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DBRIDGEMP_GUI=OFF ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# Libraries and headers of the target only; programs of the build machine. The folders
# given in CMAKE_PREFIX_PATH hold target libraries too (Qt for Windows from
# scripts/qt-windows.sh, with OpenSSL below it): as roots of their own they are searched
# as they are, not looked for below /usr/${_triple}.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must not hand out the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${_triple}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The C++ runtime: the programs that link Qt use the compiler's runtime DLLs that Qt's
# own DLLs use (one runtime per process, one heap for what crosses between them); the
# Qt-free programs carry it linked in and run without those DLLs (the top-level
# CMakeLists.txt sets this per program). No time stamp in the files, so that a build of
# the same sources makes the same files.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")

# CTest starts the test programs through Wine (64-bit loader when present).
find_program(BRIDGEMP_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT BRIDGEMP_WINE)
  find_program(BRIDGEMP_WINE NAMES wine64 wine)
endif()
if(BRIDGEMP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRIDGEMP_WINE})
endif()
set(ZLIB_USE_STATIC_LIBS ON)   # no zlib DLL to carry along
# OpenSSL for Windows (scripts/qt-windows.sh) is static; FindOpenSSL then adds the Windows
# libraries that libcrypto calls (ws2_32, crypt32).
set(OPENSSL_USE_STATIC_LIBS ON)
