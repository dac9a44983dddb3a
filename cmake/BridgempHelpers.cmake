# Small helpers shared by the folder CMakeLists files.

# bridgemp_sources(<var> <dir>...): the C++ sources of the given folders, picked up
# automatically so that a new file needs no edit of a CMakeLists.
function(bridgemp_sources out)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  list(SORT all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# bridgemp_gtest(<name> [OWN_MAIN] [THREADS] SOURCES ... LIBS ...): one GoogleTest program
# whose tests CTest runs one by one. OWN_MAIN: the sources bring their own main (for
# example one that creates a QCoreApplication). THREADS: its tests start threads (workers,
# watchers, concurrent callers); they carry the CTest label "threads", which the
# sanitizer pass runs under ThreadSanitizer, and the program joins the target
# threaded_tests that builds all of them. Every program links bridgemp_support (support/,
# the helpers the tests share with the benchmarks).
function(bridgemp_gtest name)
  cmake_parse_arguments(T "OWN_MAIN;THREADS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} bridgemp_support GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  target_compile_definitions(${name} PRIVATE BRIDGEMP_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")
  set(labels)
  if(T_THREADS)
    set(labels threads)
    set_property(GLOBAL APPEND PROPERTY BRIDGEMP_THREADED_TESTS ${name})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Under an emulator (Wine) every start costs: one CTest entry runs the whole program.
    add_test(NAME ${name} COMMAND ${name})
    if(labels)
      set_tests_properties(${name} PROPERTIES LABELS "${labels}")
    endif()
    bridgemp_cross_test_environment(${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "${labels}")
  endif()
endfunction()

# bridgemp_library(<name> DIRS <dir>... [EXCLUDE <file>...] [INCLUDE <dir>...] [PUBLIC_LIBS ...]
#                  [PRIVATE_LIBS ...]): a static library of the sources in DIRS but the
# EXCLUDEd ones (an interface library while a folder is still empty, so that its users can
# already link it).
function(bridgemp_library name)
  cmake_parse_arguments(L "" "" "DIRS;EXCLUDE;INCLUDE;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  bridgemp_sources(srcs ${L_DIRS})
  foreach(ex ${L_EXCLUDE})
    get_filename_component(ex ${ex} ABSOLUTE)
    list(REMOVE_ITEM srcs ${ex})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${L_INCLUDE})
    target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${L_INCLUDE})
    target_link_libraries(${name} INTERFACE ${L_PUBLIC_LIBS})
  endif()
endfunction()

# bridgemp_cross_test_environment(<test>...): what a test program of the Windows cross build
# needs from Wine's environment when it links Qt for Windows: the offscreen platform, the
# DLLs it loads on Wine's PATH (WINEPATH; libpq's too), Qt's plugin folder, all from the Qt that CMake
# found (scripts/qt-windows.sh's cache), and fonts for the offscreen platform. Builds
# without Qt set nothing.
set(BRIDGEMP_TEST_FONTS /usr/share/fonts/truetype/dejavu CACHE PATH
    "Folder with DejaVuSans*.ttf for the Qt tests of the Windows cross build")
function(bridgemp_cross_test_environment)
  if(NOT CMAKE_CROSSCOMPILING OR NOT TARGET Qt5::Core)
    return()
  endif()
  get_target_property(_core Qt5::Core IMPORTED_LOCATION_RELEASE)
  if(NOT _core)
    get_target_property(_core Qt5::Core LOCATION)
  endif()
  get_filename_component(_bin "${_core}" DIRECTORY)
  get_filename_component(_plugins "${_bin}/../plugins" ABSOLUTE)
  # One folder for WINEPATH (a list there would need Windows' separator, which is CMake's
  # own): links to Qt's DLLs and to the compiler's runtime DLLs that Qt's DLLs import.
  set(_dlls ${CMAKE_BINARY_DIR}/wine-dlls)
  set(_fonts ${CMAKE_BINARY_DIR}/wine-fonts)
  get_property(_made GLOBAL PROPERTY BRIDGEMP_WINE_DLLS)
  if(NOT _made)
    set_property(GLOBAL PROPERTY BRIDGEMP_WINE_DLLS 1)
    file(MAKE_DIRECTORY ${_dlls})
    # libpq.dll, which Qt's PostgreSQL driver and the engine load, lies in the add-on of
    # scripts/qt-windows-psql.sh beside Qt's own files.
    file(GLOB _qt_dlls ${_bin}/*.dll ${_bin}/../postgresql/bin/*.dll)
    foreach(_name libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_name}
                      OUTPUT_VARIABLE _found OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT EXISTS "${_found}")
        message(FATAL_ERROR "The compiler has no ${_name}, which Qt for Windows needs")
      endif()
      list(APPEND _qt_dlls ${_found})
    endforeach()
    foreach(_dll ${_qt_dlls})
      get_filename_component(_name ${_dll} NAME)
      file(CREATE_LINK ${_dll} ${_dlls}/${_name} SYMBOLIC)
    endforeach()
    # Qt's offscreen platform on Windows reads its fonts from one folder (QT_QPA_FONTDIR)
    # and draws no text without: DejaVu Sans and Sans Mono of the build machine
    # (fonts-dejavu-core), as the Linux tests see them.
    file(MAKE_DIRECTORY ${_fonts})
    foreach(_font DejaVuSans.ttf DejaVuSans-Bold.ttf DejaVuSansMono.ttf DejaVuSansMono-Bold.ttf)
      if(NOT EXISTS ${BRIDGEMP_TEST_FONTS}/${_font})
        message(FATAL_ERROR "${BRIDGEMP_TEST_FONTS} has no ${_font} (fonts-dejavu-core) for the Qt tests under Wine")
      endif()
      file(CREATE_LINK ${BRIDGEMP_TEST_FONTS}/${_font} ${_fonts}/${_font} SYMBOLIC)
    endforeach()
  endif()
  # Wine's drive Z: is the root of the build machine. Wine keeps the QT_ variables of the
  # build machine from Windows programs and hands on WINEQT_ ones under their QT_ names.
  set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT
                       "WINEQT_QPA_PLATFORM=offscreen;WINEPATH=Z:${_dlls};WINEQT_PLUGIN_PATH=Z:${_plugins};WINEQT_QPA_FONTDIR=Z:${_fonts}")
endfunction()

# bridgemp_version_resource(<target> <file name> <description>): on Windows, a version
# resource for the program (file and product version, product name, company, copyright,
# description and the commit it was built from), generated from cmake/version.rc.in.
function(bridgemp_version_resource target file_name description)
  if(NOT WIN32)
    return()
  endif()
  set(BRIDGEMP_RC_NAME ${target})
  set(BRIDGEMP_RC_FILE_NAME ${file_name})
  set(BRIDGEMP_RC_DESCRIPTION "${description}")
  set(BRIDGEMP_RC_VERSION "${PROJECT_VERSION}.${BRIDGEMP_BUILD_NUMBER}")
  string(REPLACE "." "," BRIDGEMP_RC_VERSION_COMMAS "${BRIDGEMP_RC_VERSION}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  target_link_libraries(${target} PRIVATE bridgemp_buildinfo)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${BRIDGEMP_COMMIT_HEADER})
  add_dependencies(${target} bridgemp_buildcommit)
endfunction()
