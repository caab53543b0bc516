// The shared library is made of the layers below this folder; CMake wants one source of its own.
