# The few kinds of target that the folders declare.

# Where the project's own headers are found, for code inside and outside the library.
add_library(vesk_headers INTERFACE)
target_include_directories(vesk_headers INTERFACE
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_include_directories(vesk_headers SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/proto)
target_link_libraries(vesk_headers INTERFACE protobuf::libprotobuf-lite Threads::Threads)

# Adds every folder directly below `parent` that has a CMakeLists.txt.
function(vesk_add_subdirectories parent)
  file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*/CMakeLists.txt)
  foreach(list ${lists})
    cmake_path(GET list PARENT_PATH folder)
    add_subdirectory(${folder})
  endforeach()
endfunction()

# Makes the static library `target` a part of libDuveDadent.so, used or not, in both of its builds.
function(vesk_link_whole target)
  foreach(library DuveDadent DuveDadentWhole)
    if(TARGET ${library})
      target_link_libraries(${library} PRIVATE ${target})
      set_property(TARGET ${library} PROPERTY LINK_LIBRARY_OVERRIDE_${target} WHOLE_ARCHIVE)
    endif()
  endforeach()
endfunction()

# A layer's files include mostly the same headers, so compiling a few of them as one takes well
# under half the time. Only the demo's build does: the others compile each file alone, so that each
# is seen to include what it uses, and the compile commands that the linter reads name the files
# themselves.
option(VESK_UNITY_LAYERS "Compile the library's layers a few files at a time" OFF)

# vesk_add_layer(name DEPENDS targets...)
#
# The static library vesk_<name>, from every source file below the current folder. Tests of the
# lower layers link these directly, so they build without the layers above.
function(vesk_add_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS *.cc)
  add_library(vesk_${name} STATIC ${sources})
  set_target_properties(vesk_${name} PROPERTIES UNITY_BUILD ${VESK_UNITY_LAYERS})
  target_link_libraries(vesk_${name} PUBLIC vesk_headers ${arg_DEPENDS})
  vesk_link_whole(vesk_${name})
endfunction()

# vesk_add_test(name [SOURCES files...] DEPENDS targets...)
#
# The program tests/<name>_test, by default from the current folder's sources. CTest runs each
# test case in a process of its own. DEPENDS names either layers or DuveDadentWhole, never both:
# the process-wide state must exist once.
function(vesk_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPENDS")
  if(NOT arg_SOURCES)
    file(GLOB arg_SOURCES CONFIGURE_DEPENDS *.cc)
  endif()
  add_executable(${name}_test ${arg_SOURCES})
  target_link_libraries(${name}_test PRIVATE
    vesk_test_support ${arg_DEPENDS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name}_test PRIVATE -O0)  # Halves the time to compile.
  set_target_properties(${name}_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  gtest_discover_tests(${name}_test
    TEST_PREFIX ${name}. NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# vesk_add_benchmark(name DEPENDS targets...)
#
# The program benchmarks/<name>_benchmark, from <name>_benchmark.cc.
function(vesk_add_benchmark name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS")
  add_executable(${name}_benchmark ${name}_benchmark.cc)
  target_link_libraries(${name}_benchmark PRIVATE vesk_benchmark_support ${arg_DEPENDS})
  set_target_properties(${name}_benchmark PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/benchmarks)
endfunction()
