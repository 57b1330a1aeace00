# Configures the tree in testcodecheck/ once for each case and compares what
# tf_check_test_code says with what it must say. Run with cmake -P, given WORK (a
# folder for the tree's build) and GENERATOR.
set(src ${CMAKE_CURRENT_LIST_DIR}/testcodecheck)
# case | the fault it must report, or "-" for a configure that passes
set(cases
  "clean|-"
  "gtest|unit links GTest::gtest"
  "kit|middle links the test library unit_testutil"
  "privatekit|program links the test library unit_testutil"
  "source|program compiles unit/uUnit_testutil.cpp")
set(failed 0)
foreach(entry ${cases})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 case)
  list(GET parts 1 fault)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${src} -B ${WORK} -G ${GENERATOR} -DCASE=${case}
            -DTF_MODULE=${CMAKE_CURRENT_LIST_DIR}/TfModule.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  if(fault STREQUAL "-")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "case ${case}: the configure failed:\n${out}")
      set(failed 1)
    endif()
  elseif(rc EQUAL 0 OR NOT flat MATCHES "Test code in the product:.*${fault}")
    message(SEND_ERROR "case ${case}: expected the fault \"${fault}\", got (exit ${rc}):\n${out}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the test-code check did not judge every case right")
endif()
