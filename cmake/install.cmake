# `cmake --install`: the library, its C headers, a pkg-config file and a CMake package. The build
# tree serves as a prefix too: its duvedadent.pc and DuveDadentConfig.cmake name the library where
# it was built and the headers of the sources.

include(CMakePackageConfigHelpers)
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/DuveDadent)

install(TARGETS DuveDadent EXPORT DuveDadent)
install(DIRECTORY include/ TYPE INCLUDE FILES_MATCHING PATTERN *.h)
install(EXPORT DuveDadent NAMESPACE vesk:: FILE DuveDadentConfig.cmake DESTINATION ${package_dir})
export(EXPORT DuveDadent NAMESPACE vesk:: FILE ${PROJECT_BINARY_DIR}/DuveDadentConfig.cmake)

write_basic_package_version_file(DuveDadentConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/DuveDadentConfigVersion.cmake DESTINATION ${package_dir})

# The installed pkg-config file finds the prefix from its own place, so `--prefix` works at install
# time. The build tree's names its own folders, and lets a program find the library where it is.
file(RELATIVE_PATH pkgconfig_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
set(pc_prefix "\${pcfiledir}/${pkgconfig_to_prefix}")
set(pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
set(pc_rpath "")
configure_file(cmake/duvedadent.pc.in pkgconfig/duvedadent.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/duvedadent.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(pc_prefix "\${pcfiledir}")
set(pc_libdir "$<TARGET_FILE_DIR:DuveDadent>")
set(pc_includedir "${PROJECT_SOURCE_DIR}/include")
set(pc_rpath " -Wl,-rpath,\${libdir}")
configure_file(cmake/duvedadent.pc.in duvedadent.pc.configured @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/duvedadent.pc
  INPUT ${PROJECT_BINARY_DIR}/duvedadent.pc.configured)
