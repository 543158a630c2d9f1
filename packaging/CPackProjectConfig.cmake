# Read by cpack for each generator, after the command line's -D settings.
set(CPACK_DEBIAN_FILE_NAME "zarvo_${CPACK_PACKAGE_VERSION}_amd64.deb")
set(CPACK_RPM_FILE_NAME "zarvo-${CPACK_PACKAGE_VERSION}.x86_64.rpm")
# Each package kind's own documentation: the .deb's copyright, changelog.gz
# and lintian overrides, the .rpm's %license files (packaging/docs.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_ZARVO_DEB_PROJECTS})
elseif(CPACK_GENERATOR STREQUAL "RPM")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_ZARVO_RPM_PROJECTS})
  # CPack's RPM generator asks "${RPM_EXECUTABLE} --suggests" whether rpm
  # knows weak dependencies but never sets that variable itself (CMake 3.25),
  # and so drops the package's Suggests.
  find_program(RPM_EXECUTABLE rpm)
endif()
# Every time stamp in the packages is the commit's (or the environment's).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_ZARVO_SOURCE_DATE_EPOCH})
endif()
