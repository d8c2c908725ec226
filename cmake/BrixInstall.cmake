# Installing the system: `cmake --install <build> [--prefix P]`, with DESTDIR
# for a staging tree. Every deliverable goes into one program folder,
# <prefix>/lib/BrixLumacrest, with the adapters in its sub-folder Brix (their
# LibDir); the programs find libbrix_platform.so beside them ($ORIGIN). The
# adapters keep no run path: they are copied per session and load into a
# program that has the platform library already.
#
# After installing, the registration step (brix-register in the program
# folder) records the components in the machine registry; brix-uninstall
# undoes both. An XDG autostart entry starts the monitor at login.
include(GNUInstallDirs)
set(BRIX_INSTALL_PROGRAM_DIR ${CMAKE_INSTALL_LIBDIR}/BrixLumacrest CACHE STRING
    "The program folder, relative to the prefix")
set(BRIX_AUTOSTART_DIR /etc/xdg/autostart CACHE PATH
    "Where the monitor's autostart entry goes (DESTDIR applies)")


set(brix_installed_programs BrixLumacrest BrixLumacrestMonitor BrixLumacrestWorker BrixContentWorker brix-regsvr
    brix-capi)
set(brix_installed_libraries brix_platform BrixZQGPKICryptATLLMQ BrixWebATMLMQ zqncrypt brix_window_x11_plugin)
foreach(plugin brix_ui_gtk brix_browser_webkit)
  if(TARGET ${plugin})
    list(APPEND brix_installed_libraries ${plugin})
  endif()
endforeach()
set(brix_installed_adapters BrixZQGPKICryptATLLMQAdapter BrixZQWebATMLMQAdapter)

foreach(t IN LISTS brix_installed_programs brix_installed_libraries)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${t} RUNTIME DESTINATION ${BRIX_INSTALL_PROGRAM_DIR}
                         LIBRARY DESTINATION ${BRIX_INSTALL_PROGRAM_DIR})
  endif()
endforeach()
foreach(t IN LISTS brix_installed_adapters)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "")
    install(TARGETS ${t} LIBRARY DESTINATION ${BRIX_INSTALL_PROGRAM_DIR}/Brix)
  endif()
endforeach()

# The registration and removal scripts know the autostart entry's path, and
# remove the folders of their user that the programs they run made.
file(READ ${CMAKE_SOURCE_DIR}/cmake/install/made-folders.sh BRIX_MADE_FOLDERS)
# Both answer --help and refuse what they do not know the same way.
file(READ ${CMAKE_SOURCE_DIR}/cmake/install/arguments.sh BRIX_ARGUMENTS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/install/made-folders.sh
             ${CMAKE_SOURCE_DIR}/cmake/install/arguments.sh)
set(BRIX_AUTOSTART_FILE ${BRIX_AUTOSTART_DIR}/BrixLumacrestMonitor.desktop)
configure_file(${CMAKE_SOURCE_DIR}/cmake/install/brix-register.in ${CMAKE_BINARY_DIR}/install/brix-register @ONLY)
# The build tree registers its own components the same way (scripts/serve).
configure_file(${CMAKE_SOURCE_DIR}/cmake/install/brix-register.in ${BRIX_PROGRAM_DIR}/brix-register @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
configure_file(${CMAKE_SOURCE_DIR}/cmake/install/brix-uninstall.in ${CMAKE_BINARY_DIR}/install/brix-uninstall @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/brix-register ${CMAKE_BINARY_DIR}/install/brix-uninstall
        DESTINATION ${BRIX_INSTALL_PROGRAM_DIR})
# install_manifest.txt stays the build tree owner's (see the script).
install(CODE "
  execute_process(COMMAND sh \"${CMAKE_SOURCE_DIR}/cmake/install/manifest-owner.sh\" \"${CMAKE_BINARY_DIR}\")
")
# The entry names the monitor under the prefix given at install time.
install(CODE "
  include(\"${CMAKE_SOURCE_DIR}/cmake/install/AutostartEntry.cmake\")
  set(brix_desktop \"\$ENV{DESTDIR}${BRIX_AUTOSTART_FILE}\")
  message(STATUS \"Installing: \${brix_desktop}\")
  brix_write_autostart_entry(\"\${brix_desktop}\"
    \"\${CMAKE_INSTALL_PREFIX}/${BRIX_INSTALL_PROGRAM_DIR}/BrixLumacrestMonitor\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"${BRIX_AUTOSTART_FILE}\")
")
