# Installation of the native library, the component `native`: `cmake --install <build> --prefix P`
# lays out the public headers in P/include/vek/, the shared object with its SONAME link
# (libvek.so.<major>) and development link in P/lib/, the pkg-config file P/lib/pkgconfig/vek.pc,
# the CMake package P/lib/cmake/vek/ (the imported target vek::vek) and the notices of the
# software linked into the shared object, P/share/doc/vek/THIRD_PARTY_NOTICES. The Python module is a
# component of its own (python/CMakeLists.txt), left out of a plain install; the wheel build
# installs it alone.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vek)
set(VEK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vek)
set(VEK_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

target_include_directories(vek PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                      $<INSTALL_INTERFACE:${VEK_INSTALL_INCLUDEDIR}>)

file(GLOB VEK_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${VEK_PUBLIC_HEADERS} DESTINATION ${VEK_INSTALL_INCLUDEDIR} COMPONENT native)
install(TARGETS vek EXPORT vekTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT native NAMELINK_COMPONENT native)
# OpenBLAS and its LAPACK are linked in, and their licences ask binaries to carry their notices.
install(FILES ${PROJECT_SOURCE_DIR}/THIRD_PARTY_NOTICES DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT native)

# The CMake package: the exported target and a version file (any 0.y release of the same SONAME).
install(EXPORT vekTargets NAMESPACE vek:: DESTINATION ${VEK_INSTALL_CMAKEDIR} COMPONENT native)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vekConfig.cmake.in ${PROJECT_BINARY_DIR}/vekConfig.cmake
                              INSTALL_DESTINATION ${VEK_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vekConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vekConfig.cmake ${PROJECT_BINARY_DIR}/vekConfigVersion.cmake
        DESTINATION ${VEK_INSTALL_CMAKEDIR} COMPONENT native)

# pkg-config: the prefix is found from the file's own place, so that an install under a prefix
# given only to `cmake --install` is right too.
foreach(dir IN ITEMS VEK_INSTALL_PKGCONFIGDIR CMAKE_INSTALL_LIBDIR VEK_INSTALL_INCLUDEDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "vek installs below its prefix: ${dir} (${${dir}}) must be relative")
  endif()
endforeach()
file(RELATIVE_PATH VEK_PC_UP /prefix/${VEK_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" VEK_PC_UP "${VEK_PC_UP}")
set(VEK_PC_LIBS_PRIVATE "${OpenMP_CXX_FLAGS} -lsvm -lgfortran -lstdc++ -lpthread -lm")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vek.pc.in ${PROJECT_BINARY_DIR}/vek.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vek.pc DESTINATION ${VEK_INSTALL_PKGCONFIGDIR} COMPONENT native)
