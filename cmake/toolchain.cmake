# Compiler, linker and cache settings shared by every target.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_C_STANDARD 99)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# Line tables only: enough for stack traces, at a fraction of the cost of full debug information.
foreach(language C CXX)
  set(CMAKE_${language}_FLAGS_RELEASE "-O2 -g1 -DNDEBUG")
  # The demo's build: the same code, optimised less and without line tables, so that the generated
  # message classes compile in two thirds of the time.
  set(CMAKE_${language}_FLAGS_DEMO "-O1 -DNDEBUG")
  set(CMAKE_${language}_FLAGS_SANITIZE "-Og -g1 -DNDEBUG -fno-omit-frame-pointer")
endforeach()

add_compile_options(-Wall -Wextra -Werror -fno-semantic-interposition)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 raises these falsely inside std::string and std::optional.
  add_compile_options(-Wno-restrict -Wno-maybe-uninitialized)
endif()
add_compile_options(-Wno-missing-field-initializers)  # Designated initializers rely on defaults.
add_link_options(-fuse-ld=mold)

set(VESK_SANITIZE "" CACHE STRING "Sanitizers, as -fsanitize takes them")
if(VESK_SANITIZE)
  add_compile_options(-fsanitize=${VESK_SANITIZE} -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VESK_SANITIZE})
endif()

# With paths relative to the checkout, all checkouts of one user share a cache.
find_program(CCACHE ccache)
if(CCACHE)
  foreach(language C CXX)
    set(CMAKE_${language}_COMPILER_LAUNCHER
      env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE})
  endforeach()
endif()
