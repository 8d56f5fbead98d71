# Install rules: the library with its public headers, a CMake package (zelvio::zelvio), zelvio.pc
# and, when built, the emulator program.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zelvio EXPORT zelvioTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zelvio ${PROJECT_BINARY_DIR}/include/zelvio
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(zelvio_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zelvio)
install(EXPORT zelvioTargets NAMESPACE zelvio:: DESTINATION ${zelvio_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelvioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/zelvioConfig.cmake INSTALL_DESTINATION ${zelvio_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/zelvioConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/zelvioConfig.cmake ${PROJECT_BINARY_DIR}/package/zelvioConfigVersion.cmake
  DESTINATION ${zelvio_cmake_dir})

# The .pc file finds its prefix from its own folder, so the tree can be installed anywhere.
set(zelvio_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZELVIO_PC_TO_PREFIX /prefix/${zelvio_pc_dir} /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zelvio.pc.in ${PROJECT_BINARY_DIR}/package/zelvio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/zelvio.pc DESTINATION ${zelvio_pc_dir})

if(TARGET zelvio-emulator)
  file(RELATIVE_PATH zelvio_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(zelvio-emulator PROPERTIES INSTALL_RPATH "$ORIGIN/${zelvio_bin_to_lib}")
  install(TARGETS zelvio-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
