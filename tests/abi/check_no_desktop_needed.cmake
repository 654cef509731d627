# Fails when the shared library LIB names a desktop library (X, xcb, Wayland, xkbcommon, GIO and
# GLib) among its NEEDED entries: the library reaches them only through dlopen (in its modules), so
# it loads on any machine.
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${LIB} failed")
endif()
string(REGEX MATCHALL "NEEDED[^\n]*\\[(libX[^]]*|libxcb[^]]*|libwayland[^]]*|libxkbcommon[^]]*|libgio[^]]*|libglib[^]]*|libgobject[^]]*)\\]"
       desktop_needed "${dyn}")
if(desktop_needed)
  message(FATAL_ERROR "${LIB} links desktop libraries: ${desktop_needed}")
endif()
message(STATUS "no desktop library among the NEEDED entries of ${LIB}")
