# One static library per folder from its *.cpp files, and one test program from
# its *_test.cpp files. Globbing keeps a new unit a matter of adding its two files.
# Test code (*_test.*, *_testutil.*) never goes into the folder's library.

function(tf_library target)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_testutil\\.[^/]*$")
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  set(cpps ${srcs})
  list(FILTER cpps INCLUDE REGEX "\\.cpp$")
  if(NOT cpps)  # a folder whose units are all headers so far
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()

# Test helpers shared by one folder's tests live in *_testutil.cpp files.
function(tf_tests target)
  cmake_parse_arguments(ARG "" "" "LIBS;ENV" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_testutil.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  tf_test_side(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    TF_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    TF_BIN_DIR="${TF_BIN_DIR}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENV}")
endfunction()

# Test code shared across folders: a static library of the folder's *_testutil files,
# linked by the tests (and benchmarks) of other folders. The folder's own tests compile
# those files themselves.
function(tf_test_library target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testutil.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_testutil.h)
  add_library(${target} STATIC ${srcs})
  tf_test_side(${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()

# Marks targets that are test code: test programs, test libraries, fixture plug-ins,
# benchmarks. Only they may link gtest or a test library (see tf_check_test_code).
function(tf_test_side)
  set_property(TARGET ${ARGN} PROPERTY TF_TEST_SIDE ON)
endfunction()

# Fails the configure when a target that is not marked as test code compiles a
# *_testutil file or links, directly or through the libraries it links, gtest, Qt's
# test library or a target marked as test code. Call it once every target exists.
function(tf_check_test_code)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(own DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${sub})
    list(APPEND targets ${own})
  endwhile()
  set(faults)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(test_side ${t} TF_TEST_SIDE)
    if(test_side OR type STREQUAL "UTILITY")
      continue()
    endif()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(srcs ${t} SOURCES)
      foreach(src ${srcs})
        if(src MATCHES "_testutil\\.[^/]*$")
          list(APPEND faults "${t} compiles ${src}")
        endif()
      endforeach()
    endif()
    # Walk the link lists: the target's own, then the interfaces of what it links.
    set(queue)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endif()
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND queue ${libs})
    endif()
    set(seen)
    while(queue)
      list(POP_FRONT queue lib)
      if(lib MATCHES "^\\$<LINK_ONLY:(.*)>$")
        set(lib ${CMAKE_MATCH_1})
      endif()
      if(lib MATCHES "^::@" OR lib MATCHES "\\$<" OR lib IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${lib})
      if(lib MATCHES "^GTest::|gtest|gmock|^Qt6::Test$")
        list(APPEND faults "${t} links ${lib}")
        continue()
      endif()
      if(NOT TARGET ${lib})
        continue()
      endif()
      get_target_property(lib_test_side ${lib} TF_TEST_SIDE)
      if(lib_test_side)
        list(APPEND faults "${t} links the test library ${lib}")
        continue()
      endif()
      get_target_property(imported ${lib} IMPORTED)
      if(NOT imported)
        get_target_property(libs ${lib} INTERFACE_LINK_LIBRARIES)
        if(libs)
          list(APPEND queue ${libs})
        endif()
      endif()
    endwhile()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Test code in the product:\n  ${text}")
  endif()
endfunction()

# A flash-driver plug-in: "NAME.flx" without the lib prefix, hidden symbols, and the one
# version script cmake/Flx.map, so that nothing but its entry point is exported. It is
# linked with --no-undefined, so a library it lacks fails the build, not the host's
# dlopen; a test plug-in that calls into its test program says CALLS_HOST. The sanitizer
# build leaves its run-time's symbols to the program, so it never asks.
function(tf_plugin target)
  cmake_parse_arguments(ARG "CALLS_HOST" "OUTPUT_NAME;OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  set(map ${PROJECT_SOURCE_DIR}/cmake/Flx.map)
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".flx" OUTPUT_NAME ${ARG_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,--exclude-libs,ALL)
  if(NOT ARG_CALLS_HOST AND NOT TF_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# The main window's views, in the order the window calls them at its steps: for each,
# the library that holds it, the header that declares its factory, and the factory
# (tf_view_parts(appui serialui TF_SerialView.h NewSerialViewPart ...)). The target
# gets TF_ProgramParts.cpp, whose ProgramParts() returns the factories, and links the
# libraries: a view listed here is declared, linked and made, and the list is the only
# place that names it.
function(tf_view_parts target)
  set(rows ${ARGN})
  list(LENGTH rows n)
  math(EXPR rest "${n} % 3")
  if(n EQUAL 0 OR NOT rest EQUAL 0)
    message(FATAL_ERROR "tf_view_parts(${target}): give a library, a header and a factory for each view")
  endif()
  set(TF_PART_INCLUDES "")
  set(TF_PART_FACTORIES "")
  set(libs)
  while(rows)
    list(POP_FRONT rows lib header factory)
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "tf_view_parts(${target}): ${lib} is no library of the build")
    endif()
    list(APPEND libs ${lib})
    string(APPEND TF_PART_INCLUDES "#include \"${header}\"\n")
    string(APPEND TF_PART_FACTORIES "      ${factory},\n")
  endwhile()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/TF_ProgramParts.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/TF_ProgramParts.cpp.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PUBLIC ${libs})
endfunction()
