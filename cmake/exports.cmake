# cmake -DCOMPILER=cc -DINCLUDE=dir -DOUTPUT=file -P exports.cmake
cmake_minimum_required(VERSION 3.25)
#
# Writes the version script of libDuveDadent.so: a host program sees the functions that the headers
# of INCLUDE declare and the Java natives, and nothing else, so that none of the library's own
# names can stand in for one of the host's. The compiler itself lists the declarations.
file(GLOB headers ${INCLUDE}/*.h)
set(source ${OUTPUT}.c)
set(source_text "")
foreach(header ${headers})
  string(APPEND source_text "#include \"${header}\"\n")
endforeach()
file(WRITE ${source} "${source_text}")
execute_process(
  COMMAND ${COMPILER} -std=c99 -aux-info ${OUTPUT}.declarations -fsyntax-only ${source}
  RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "The headers do not compile as C99:\n${errors}")
endif()

# Each line: /* FILE:LINE:NC */ extern TYPE NAME (ARGUMENTS);
file(STRINGS ${OUTPUT}.declarations declarations REGEX "^/\\* ${INCLUDE}/")
set(names "")
foreach(line ${declarations})
  if(line MATCHES "\\*/ extern [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*) \\(")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(JOIN names ";\n    " names)

# A header's part for C++ callers alone declares functions with C++ names, which the C compiler
# does not see: those are the declarations at the start of a line after its marker, exported by
# name whatever their arguments.
set(cxx_names "")
foreach(header ${headers})
  file(READ ${header} text)
  string(FIND "${text}" "---- For C++ callers only ----" start)
  if(start EQUAL -1)
    continue()
  endif()
  string(SUBSTRING "${text}" ${start} -1 text)
  string(REGEX MATCHALL "\n[A-Za-z][A-Za-z0-9_ *]*[ *][A-Za-z_][A-Za-z0-9_]*\\(" found "${text}")
  foreach(declaration ${found})
    string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)\\($" "\\1" name "${declaration}")
    list(APPEND cxx_names "${name}")
  endforeach()
endforeach()
list(TRANSFORM cxx_names APPEND "*")
list(JOIN cxx_names ";\n      " cxx_names)

file(WRITE ${OUTPUT}.new "{\n  global:\n    ${names};\n    Java_*;\n"
     "    extern \"C++\" {\n      ${cxx_names};\n    };\n  local:\n    *;\n};\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
