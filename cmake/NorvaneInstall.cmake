# Installation: public headers, the two libraries, a CMake package
# (find_package(NorvaneTarnel) gives norvane::tarnel and norvane::core) and a
# pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS norvane_core norvane_tarnel
  EXPORT NorvaneTarnelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/norvane
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(NORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/NorvaneTarnel)
install(EXPORT NorvaneTarnelTargets
  NAMESPACE norvane::
  DESTINATION ${NORVANE_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NorvaneTarnelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NorvaneTarnelConfig.cmake
  INSTALL_DESTINATION ${NORVANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NorvaneTarnelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/NorvaneTarnelConfig.cmake
  ${PROJECT_BINARY_DIR}/NorvaneTarnelConfigVersion.cmake
  DESTINATION ${NORVANE_CMAKE_DIR})

# The pkg-config file finds its prefix from its own place, so that an install
# with "cmake --install --prefix" is relocatable.
file(RELATIVE_PATH NORVANE_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/norvane-tarnel.pc.in
  ${PROJECT_BINARY_DIR}/norvane-tarnel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/norvane-tarnel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
