# --- session store, value store, dispatcher, top-most watcher (begin) ---
target_link_libraries(brix_service PUBLIC brix_runtime brix_platform brix_window PRIVATE brix_psl)
# --- session store, value store, dispatcher, top-most watcher (end) ---
# --- HTTP front, start-up, servers and server key (begin) ---
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(BRIX_MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
pkg_check_modules(BRIX_GNUTLS REQUIRED IMPORTED_TARGET gnutls)
target_link_libraries(brix_service PUBLIC PkgConfig::BRIX_MHD PkgConfig::BRIX_GNUTLS Threads::Threads)
# The time of the source revision, logged at start ("Git time: ").
include(${CMAKE_SOURCE_DIR}/cmake/BrixGitTime.cmake)
brix_git_time(${CMAKE_CURRENT_SOURCE_DIR}/Lumacrest.cpp)
# --- HTTP front, start-up, servers and server key (end) ---
# --- desktop: session notices and window system (begin) ---
target_link_libraries(brix_service PUBLIC brix_session_notices brix_window_x11_loader)
# The X11 plug-in is loaded from the program folder at start.
add_dependencies(brix_service brix_window_x11_plugin)
# --- desktop: session notices and window system (end) ---
