# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS): the
# members of a .deb's ar archive get the mode 0644 that dpkg-deb gives them,
# where cpack would take the builder's umask.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(
    COMMAND python3 -c [[
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
assert data[:8] == b"!<arch>\n", "not an ar archive"
offset = 8
while offset < len(data):
    header = data[offset:offset + 60]
    assert header[58:60] == b"`\n", "bad ar member header"
    data[offset + 40:offset + 48] = b"100644  "
    size = int(header[48:58])
    offset += 60 + size + (size & 1)
open(path, "wb").write(data)
]] ${package}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not fix the member modes of ${package}")
  endif()
endforeach()
