# `cmake --install`: libzorvane_ffi with a versioned SONAME, its two public headers,
# a CMake package config (find_package(zorvane_ffi 0.13) gives zorvane_ffi::zorvane_ffi)
# and a pkg-config file. Included by src/ffi once the library target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The SONAME names the releases that keep the interface: while the major version
# is 0 a minor release may change it, so the SONAME carries major.minor
# (libzorvane_ffi.so.0.13), as the package's SameMinorVersion below says.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(zv_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(zv_soversion ${PROJECT_VERSION_MAJOR})
endif()
set_target_properties(zorvane_ffi PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${zv_soversion})
target_include_directories(zorvane_ffi INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS zorvane_ffi EXPORT zorvane_ffi-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The header the library was built from (the committed copy is checked to be the same).
install(FILES ${ZV_GEN_DIR}/ffi/zorvane_ffi.h ${PROJECT_SOURCE_DIR}/include/zorvane_ffi_abi.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(zv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zorvane_ffi)
install(EXPORT zorvane_ffi-targets NAMESPACE zorvane_ffi:: DESTINATION ${zv_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zorvane_ffi-config.cmake.in
  ${PROJECT_BINARY_DIR}/zorvane_ffi-config.cmake
  INSTALL_DESTINATION ${zv_cmake_dir})
# 0.x: a minor release may change the interface, so only patch releases are compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zorvane_ffi-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zorvane_ffi-config.cmake ${PROJECT_BINARY_DIR}/zorvane_ffi-config-version.cmake
  DESTINATION ${zv_cmake_dir})

# The .pc file finds the prefix from its own place, so the tree can be installed anywhere.
file(RELATIVE_PATH ZV_PC_PREFIX_FROM_PCFILEDIR /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" ZV_PC_PREFIX_FROM_PCFILEDIR "${ZV_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zorvane_ffi.pc.in ${PROJECT_BINARY_DIR}/zorvane_ffi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zorvane_ffi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
