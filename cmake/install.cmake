# `cmake --install`: the library, its C headers, a pkg-config file and a CMake package.

include(CMakePackageConfigHelpers)
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/DuveDadent)

install(TARGETS DuveDadent EXPORT DuveDadent)
install(DIRECTORY include/ TYPE INCLUDE FILES_MATCHING PATTERN *.h)
install(EXPORT DuveDadent NAMESPACE vesk:: FILE DuveDadentConfig.cmake DESTINATION ${package_dir})

write_basic_package_version_file(DuveDadentConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/DuveDadentConfigVersion.cmake DESTINATION ${package_dir})

# The pkg-config file finds the prefix from its own place, so `--prefix` works at install time.
file(RELATIVE_PATH pkgconfig_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/duvedadent.pc.in duvedadent.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/duvedadent.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
