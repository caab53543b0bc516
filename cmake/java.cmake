# Java code: the stand-in classes, and the tests and examples that use them.

find_program(JAVAC javac HINTS ${JAVA_HOME} ENV JAVA_HOME PATH_SUFFIXES bin REQUIRED)
find_program(JAVA java HINTS ${JAVA_HOME} ENV JAVA_HOME PATH_SUFFIXES bin REQUIRED)

# vesk_add_java(target [CLASSPATH targets...] SOURCES files...)
#
# Compiles into the folder that the target's property CLASSES names. The file of its property
# PROTOTYPES declares all the natives, and is only touched when they change.
function(vesk_add_java target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "CLASSPATH;SOURCES")
  set(out ${PROJECT_BINARY_DIR}/java/${target})
  set(classpath ${out}/classes)
  set(stamps "")
  foreach(dependency ${arg_CLASSPATH})
    string(APPEND classpath :${PROJECT_BINARY_DIR}/java/${dependency}/classes)
    list(APPEND stamps ${PROJECT_BINARY_DIR}/java/${dependency}/stamp)
  endforeach()
  add_custom_command(
    OUTPUT ${out}/stamp
    BYPRODUCTS ${out}/prototypes.h
    COMMAND rm -rf ${out}/classes ${out}/headers
    COMMAND mkdir -p ${out}/classes ${out}/headers
    COMMAND ${JAVAC} -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC -encoding UTF-8 -Xlint:all -Werror
            -cp ${classpath} -d ${out}/classes -h ${out}/headers ${arg_SOURCES}
    COMMAND sh -c "find \"$0\" -name '*.h' -print0 | sort -z | xargs -0r cat >\"$0/all\""
            ${out}/headers
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${out}/headers/all ${out}/prototypes.h
    COMMAND touch ${out}/stamp
    DEPENDS ${arg_SOURCES} ${arg_CLASSPATH} ${stamps}
    COMMENT "Compiling the Java classes of ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out}/stamp)
  set_target_properties(${target} PROPERTIES
    CLASSES ${out}/classes PROTOTYPES ${out}/prototypes.h)
endfunction()

# vesk_check_natives(library java_target)
#
# Shows the compiler the prototypes of the Java side, so that a native with another signature is an
# error. The library's own sources need not know of them.
function(vesk_check_natives library java_target)
  target_compile_options(${library} PRIVATE
    "SHELL:-include \"$<TARGET_PROPERTY:${java_target},PROTOTYPES>\"")
  add_dependencies(${library} ${java_target})
endfunction()

# vesk_java_command(variable targets...)
#
# The words that start a JVM which finds the library and the classes of the targets.
function(vesk_java_command variable)
  set(command "")
  if(VESK_SANITIZE MATCHES address)
    # The runtime must be loaded first, with the C++ library whose functions it wraps. The JVM
    # handles faults itself, and frees little at its end.
    foreach(library libasan.so libstdc++.so)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
      string(APPEND preload "${path}:")
    endforeach()
    set(command env LD_PRELOAD=${preload} ASAN_OPTIONS=handle_segv=0:detect_leaks=0)
  endif()
  list(TRANSFORM ARGN REPLACE ".+" "${PROJECT_BINARY_DIR}/java/\\0/classes" OUTPUT_VARIABLE folders)
  list(JOIN folders : classpath)
  set(${variable} ${command} ${JAVA} -cp ${classpath}
    -Djava.library.path=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/whole:${CMAKE_LIBRARY_OUTPUT_DIRECTORY}
    PARENT_SCOPE)
endfunction()
