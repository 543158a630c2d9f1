# Hardening and reproducibility flags for every target, as Debian builds its
# own daemons (dpkg-buildflags with hardening=+all): a strong stack protector,
# stack clash and control-flow protection, position-independent executables,
# full RELRO with immediate binding, and _FORTIFY_SOURCE=2 where the compiler
# optimises (the checks need it; the sanitizer and fuzzing builds, which
# instrument the same calls themselves, go without).
#
# Build paths are mapped out of the objects (file names of source locations,
# debug information) so that two build directories of one commit make the
# same programs.

add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection
                    -Wformat -Werror=format-security)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
add_link_options(LINKER:-z,relro LINKER:-z,now)

if(NOT (ZARVO_SANITIZE OR ZARVO_TSAN OR ZARVO_FUZZ))
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

# The more specific mapping (the build directory, often inside the source
# tree) comes last: the compiler applies the last one that matches.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
