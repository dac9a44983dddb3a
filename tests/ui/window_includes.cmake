# The window sends no vendor command of its own: what the widgets need from a bridge goes
# through qtbridge and engine calls (the flash-size reader, the check before a run), which
# read the device off the GUI thread or not at all. Fails when a file of src/ includes a
# header of the bridge's commands, its transport or the shared command vocabulary.
# Run as: cmake -DSRC_DIR=<src folder> -P window_includes.cmake
if(NOT SRC_DIR)
  message(FATAL_ERROR "SRC_DIR is not set")
endif()
set(forbidden
    "bridge/sptiusb\\.h" "bridge/sptiupdate\\.h" "bridge/steps\\.h" "bridge/flashid\\.h" "bridge/dhandle\\.h"
    "protocol/protocol\\.h" "opal/")
file(GLOB_RECURSE sources "${SRC_DIR}/*.cpp" "${SRC_DIR}/*.h")
list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "no source found below ${SRC_DIR}")
endif()
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    foreach(header IN LISTS forbidden)
      if(line MATCHES "[\"<]${header}")
        string(APPEND found "\n  ${source}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "src/ includes vendor-command headers:${found}")
endif()
message(STATUS "${count} files of src/ include no vendor-command header")
