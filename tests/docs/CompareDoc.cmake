execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${GENERATED} ${COMMITTED} RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "${COMMITTED} differs from the tables the shipped rules give (${GENERATED}); "
                      "run `cmake --build build --target update_docs` and commit the result")
endif()
