# brix_git_time(SOURCE): compiles SOURCE with BRIX_GIT_TIME, the commit time of
# the source revision, which programs log at start.
function(brix_git_time source)
  execute_process(COMMAND git log -1 --format=%cI
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE git_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(git_time)
    set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS BRIX_GIT_TIME="${git_time}")
  endif()
endfunction()
