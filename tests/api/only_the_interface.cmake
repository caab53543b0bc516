# cmake -DLIBRARY=libDuveDadent.so -DEXPORTS=exports.map -P only_the_interface.cmake
#
# The library's dynamic symbols are exactly the functions that the headers declare, each defined,
# and the Java natives (which the Java tests match against the classes).
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND nm -DjC --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REGEX REPLACE "\\([^\n]*" "" symbols "${symbols}")  # A C++ function by its name alone.
string(REPLACE "\n" ";" symbols "${symbols}")
list(FILTER symbols EXCLUDE REGEX "^Java_")

file(READ ${EXPORTS} map)
string(REGEX MATCHALL "\n +[A-Za-z_][A-Za-z0-9_]*\\*?;" declared "${map}")
list(TRANSFORM declared REPLACE "[\n *;]" "")
list(FILTER declared EXCLUDE REGEX "^(Java_)?$")

set(undeclared ${symbols})
list(REMOVE_ITEM undeclared ${declared})
set(undefined ${declared})
list(REMOVE_ITEM undefined ${symbols})
list(LENGTH declared count)
if(count LESS 200 OR undeclared OR undefined)
  message(FATAL_ERROR "${count} functions declared; exported but not declared: ${undeclared}; "
                      "declared but not defined: ${undefined}")
endif()
message(STATUS "${count} functions, each declared and defined")
