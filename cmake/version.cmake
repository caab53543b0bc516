# The two texts that identify a build. The library and the Java classes refuse to work together
# unless theirs are equal. Unless given with -D, they are fixed when a build tree is first made.

execute_process(COMMAND git rev-parse HEAD --abbrev-ref HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE head ERROR_QUIET)
if(head MATCHES "^([0-9a-f]+)\n(.+)\n$")
  set(revision ${CMAKE_MATCH_1})
  string(REGEX REPLACE "[^A-Za-z0-9_-]" "-" branch "${CMAKE_MATCH_2}")
else()
  string(REPEAT 0 40 revision)
  set(branch unversioned)
endif()
string(TIMESTAMP built "%Y%m%d%H%M%S" UTC)

set(VESK_BUILD_VERSION "${PROJECT_VERSION}.${built}.${branch}"
  CACHE STRING "Release text of this build")
set(VESK_BUILD_VERSION_ID "vesk-version ${VESK_BUILD_VERSION} ${revision}"
  CACHE STRING "Source-control line of this build")
