# --- session store, value store, dispatcher, top-most watcher (begin) ---
target_link_libraries(brix_service PUBLIC brix_runtime brix_platform brix_window)
# --- session store, value store, dispatcher, top-most watcher (end) ---
