# Preprocesses every header of FOLDER with ROOT as the only include root; fails on the first
# header whose includes reach outside it.
file(GLOB_RECURSE headers "${FOLDER}/*.h")
foreach(header IN LISTS headers)
  execute_process(
    COMMAND ${COMPILER} -std=c++23 -E -o /dev/null -x c++ -I${ROOT} ${header}
    RESULT_VARIABLE status
    ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${header} includes what its layer may not see:\n${errors}")
  endif()
endforeach()
