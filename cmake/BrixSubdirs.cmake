# brix_add_subdirectories([ASIDE]): adds, in name order, every folder beside
# the calling CMakeLists.txt that has a CMakeLists.txt of its own. With ASIDE
# each is built in .build/<name>, so a target may carry its folder's name.
function(brix_add_subdirectories)
  cmake_parse_arguments(S "ASIDE" "" "" ${ARGN})
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  foreach(dir IN LISTS entries)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      if(S_ASIDE)
        get_filename_component(name ${dir} NAME)
        add_subdirectory(${dir} ${CMAKE_CURRENT_BINARY_DIR}/.build/${name})
      else()
        add_subdirectory(${dir})
      endif()
    endif()
  endforeach()
endfunction()
