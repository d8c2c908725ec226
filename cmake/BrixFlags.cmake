# Project-wide compile and link flags.
include(CheckCXXCompilerFlag)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# A warning in our own sources fails the build where it is written. Outside
# headers come in as system include folders, whose warnings the compilers
# keep quiet, so only our code is held to it. -DBRIX_WERROR=OFF builds
# anyway, for a compiler newer than the one the project is kept clean with.
option(BRIX_WERROR "Treat warnings in the project's own sources as errors" ON)
if(BRIX_WERROR)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()

# Inline and template statics must not become STB_GNU_UNIQUE: such symbols pin a
# shared library in memory after dlclose, and an adapter's static clean-up would
# never run.
check_cxx_compiler_flag(-fno-gnu-unique BRIX_HAS_NO_GNU_UNIQUE)
if(BRIX_HAS_NO_GNU_UNIQUE)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
endif()

if(BRIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(BRIX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Shared objects must resolve every symbol at link time (clang's sanitizer
# runtimes live in the executable, so not there).
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (BRIX_SANITIZE OR BRIX_FUZZ OR BRIX_TSAN)))
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:-Wl,--no-undefined>)
endif()

# Static libraries of ours stay private inside each deliverable that links them.
set(BRIX_EXCLUDE_LIBS -Wl,--exclude-libs,ALL)

# brix_deliverable_exports(target file): export only the symbols listed in a
# version script (shared libraries) or a dynamic list (programs).
function(brix_version_script target script)
  target_link_options(${target} PRIVATE -Wl,--version-script=${script} ${BRIX_EXCLUDE_LIBS})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
# A dialog plug-in: a module loaded at run time beside brix_platform,
# exporting only what its exports.map (in the sources' folder) names.
# brix_ui_plugin(TARGET FOLDER LINKS... SOURCES...)
function(brix_ui_plugin target folder)
  cmake_parse_arguments(P "" "" "LINKS;SOURCES" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE brix_platform ${P_LINKS})
  brix_version_script(${target} ${folder}/exports.map)
endfunction()
function(brix_dynamic_list target list)
  target_link_options(${target} PRIVATE -Wl,--dynamic-list=${list} ${BRIX_EXCLUDE_LIBS})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list})
endfunction()

# The fuzz tree instruments every library for coverage.
if(BRIX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
