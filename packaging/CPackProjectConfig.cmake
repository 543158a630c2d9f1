# Read by cpack for each generator, after the command line's -D settings.
set(CPACK_DEBIAN_FILE_NAME "zarvo_${CPACK_PACKAGE_VERSION}_amd64.deb")
set(CPACK_RPM_FILE_NAME "zarvo-${CPACK_PACKAGE_VERSION}.x86_64.rpm")
