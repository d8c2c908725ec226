# The monitor's autostart entry, written at install time (and by the tests
# in script mode: cmake -DBRIX_MONITOR_PATH=<path> -DBRIX_AUTOSTART_OUT=<file>
# -P AutostartEntry.cmake).

# brix_desktop_exec_arg(OUT VALUE): VALUE as one argument of a desktop
# entry's Exec key (Desktop Entry Specification 1.5, "The Exec key"): always
# in double quotes, with '"', '`', '$' and '\' escaped by a backslash, '%'
# doubled; then escaped as a string value ('\' doubled, so a literal
# backslash becomes four; line breaks and tabs as \n, \r, \t).
function(brix_desktop_exec_arg out value)
  string(REPLACE "\\" "\\\\" v "${value}")
  string(REPLACE "\"" "\\\"" v "${v}")
  string(REPLACE "`" "\\`" v "${v}")
  string(REPLACE "$" "\\$" v "${v}")
  string(REPLACE "%" "%%" v "${v}")
  set(v "\"${v}\"")
  string(REPLACE "\\" "\\\\" v "${v}")
  string(REPLACE "\n" "\\n" v "${v}")
  string(REPLACE "\r" "\\r" v "${v}")
  string(REPLACE "\t" "\\t" v "${v}")
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

# brix_write_autostart_entry(FILE MONITOR_PATH): the entry that starts the
# monitor at FILE.
function(brix_write_autostart_entry file monitor)
  brix_desktop_exec_arg(BRIX_MONITOR_EXEC "${monitor}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BrixLumacrestMonitor.desktop.in" "${file}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  brix_write_autostart_entry("${BRIX_AUTOSTART_OUT}" "${BRIX_MONITOR_PATH}")
endif()
