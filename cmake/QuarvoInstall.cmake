# `cmake --install`: the public header, the static index library with the
# targets it needs (CMake package quarvo, target quarvo::index), quarvo.pc, the
# quarvo-bulk executable and (from python/) the Python package. CPack turns
# the same set into a .deb.
include(CMakePackageConfigHelpers)

set(QUARVO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarvo)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/quarvo-index/include/quarvo
                  ${PROJECT_SOURCE_DIR}/quarvo-kernels/public/quarvo
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quarvo_index quarvo_kernels quarvo_runtime EXPORT quarvoTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS quarvo-bulk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT quarvoTargets NAMESPACE quarvo:: DESTINATION ${QUARVO_CMAKE_INSTALL_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quarvoConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quarvoConfig.cmake INSTALL_DESTINATION ${QUARVO_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quarvoConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quarvoConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/quarvoConfigVersion.cmake
        DESTINATION ${QUARVO_CMAKE_INSTALL_DIR})

# Relocatable: the prefix is found from the .pc file's own directory.
file(RELATIVE_PATH QUARVO_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/quarvo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quarvo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quarvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvo-bulk)
set(CPACK_PACKAGE_VENDOR "quarvo")
set(CPACK_PACKAGE_CONTACT "quarvo developers <quarvo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "HNSW index builder and library: command line, C++ library and Python module")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# Run-time libraries from the binaries; the headers the static library needs
# for linking, and numpy for the Python module.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libtbb-dev, libfmt-dev, zlib1g-dev, libdeflate-dev")
include(CPack)

# An outside program built against an installed prefix through find_package
# (plain builds only: a sanitized library needs its runtime in the consumer).
if(QUARVO_SANITIZE STREQUAL "")
  add_test(NAME install_consumer
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/install-test -DCMAKE_GENERATOR=${CMAKE_GENERATOR}
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -P ${PROJECT_SOURCE_DIR}/tests/install/run_install_test.cmake)
  set_tests_properties(install_consumer PROPERTIES TIMEOUT 600)
endif()
