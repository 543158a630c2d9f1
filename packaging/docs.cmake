# The package's documentation and the time stamp of its files:
#   - SOURCE_DATE_EPOCH: the environment's (as Debian's tools take it), else
#     the commit's time, so that two builds of one commit make the same
#     packages (cpack and help2man read it; see CPackProjectConfig.cmake);
#   - the copyright file (DEP-5) in both packages, with the full texts of the
#     licences it names in the .rpm (%license: RPM systems have no
#     /usr/share/common-licenses);
#   - the changelog: changelog.gz (Debian's name for a native package, which a
#     version without a Debian revision is) and the .rpm's %changelog, both
#     from packaging/changelog;
#   - man pages made at build time by help2man from each program's own
#     --help and --version and a short hand-written part (man/*.h2m).
# Install components: agent (both packages), deb-only and rpm-only; the
# project config file picks them per generator.

find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP_PROGRAM gzip REQUIRED)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ZARVO_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct ${ZARVO_COMMIT}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE ZARVO_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0)
    message(FATAL_ERROR "Cannot read the commit's time from git; set SOURCE_DATE_EPOCH")
  endif()
endif()
if(NOT ZARVO_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970, got '${ZARVO_SOURCE_DATE_EPOCH}'")
endif()

set(CPACK_ZARVO_SOURCE_DATE_EPOCH ${ZARVO_SOURCE_DATE_EPOCH})
# The commit the programs name (read by the reproducibility test).
set(CPACK_ZARVO_COMMIT ${ZARVO_COMMIT})

set(doc_dir ${CMAKE_CURRENT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${doc_dir})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS changelog copyright)

# gzip_file(<file>): <file>.gz, without name or time stamp inside (-n).
function(zarvo_gzip_file file)
  execute_process(COMMAND ${GZIP_PROGRAM} -9nc ${file} OUTPUT_FILE ${file}.gz
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

# The changelog. A build whose version the changelog does not name yet gets
# an entry of its own on top, dated by SOURCE_DATE_EPOCH.
file(READ changelog changelog)
string(REGEX MATCH "^zarvo \\(([^)]+)\\)" top "${changelog}")
if(NOT CMAKE_MATCH_1 STREQUAL Version)
  set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${ZARVO_SOURCE_DATE_EPOCH})
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
  set(changelog "zarvo (${Version}) stable; urgency=medium\n\n  * Build of commit ${ZARVO_COMMIT}.\n\n -- Zarvo <${SupportEmail}>  ${date}\n\n${changelog}")
endif()
file(WRITE ${doc_dir}/changelog "${changelog}")
zarvo_gzip_file(${doc_dir}/changelog)

# The same entries in rpm's form: "* Sat Jan 02 2027 Name <mail> - version-release",
# then the entry's lines. (Semicolons are held out of CMake's lists.)
set(rpm_changelog "")
string(REPLACE ";" "@SEMICOLON@" changelog_text "${changelog}")
string(REGEX MATCHALL "zarvo \\([^)]+\\)[^\n]*\n(\n|  [^\n]*\n)* -- [^\n]*" entries "${changelog_text}")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^zarvo \\(([^)]+)\\)" unused "${entry}")
  set(entry_version ${CMAKE_MATCH_1})
  string(REGEX MATCH "\n -- ([^\n]+>)  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+)" unused
         "${entry}")
  set(who ${CMAKE_MATCH_1})
  set(day ${CMAKE_MATCH_2})
  set(month ${CMAKE_MATCH_3})
  set(year ${CMAKE_MATCH_4})
  string(REGEX MATCH "\n -- [^\n]+>  ([A-Z][a-z][a-z])," unused "${entry}")
  set(weekday ${CMAKE_MATCH_1})
  if(day MATCHES "^[0-9]$")
    set(day "0${day}")
  endif()
  string(APPEND rpm_changelog
         "* ${weekday} ${month} ${day} ${year} ${who} - ${entry_version}-${CPACK_RPM_PACKAGE_RELEASE}\n")
  string(REGEX MATCHALL "\n  [^\n]*" lines "${entry}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n  \\* " "- " line "${line}")
    string(REGEX REPLACE "^\n  " "" line "${line}")
    string(REPLACE "@SEMICOLON@" ";" line "${line}")
    string(APPEND rpm_changelog "${line}\n")
  endforeach()
  string(APPEND rpm_changelog "\n")
endforeach()
file(WRITE ${doc_dir}/rpm-changelog "${rpm_changelog}")
set(CPACK_RPM_CHANGELOG_FILE ${doc_dir}/rpm-changelog)

install(FILES copyright ${doc_dir}/changelog.gz DESTINATION usr/share/doc/zarvo
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT deb-only)
install(FILES zarvo.lintian-overrides DESTINATION usr/share/lintian/overrides RENAME zarvo
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT deb-only)
install(FILES copyright /usr/share/common-licenses/Apache-2.0 /usr/share/common-licenses/LGPL-2.1
              /usr/share/common-licenses/GPL-3
        DESTINATION usr/share/licenses/zarvo
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT rpm-only)
set(ZARVO_RPM_LICENSE_FILES "%license /usr/share/licenses/zarvo/copyright"
    "%license /usr/share/licenses/zarvo/Apache-2.0" "%license /usr/share/licenses/zarvo/LGPL-2.1"
    "%license /usr/share/licenses/zarvo/GPL-3")

# Man pages. A program is run through a wrapper of its name that passes its
# text on: through man/usage-lines.awk where its usage block is docopt's
# (USAGE), and with status 0 where its option parser answers --help with
# status 2 (the extension's, which has no --version either: VERSION_GIVEN).
set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
set(man_pages "")
# zarvo_man_page(<target> <program name> <NAME line> [USAGE] [VERSION_GIVEN])
function(zarvo_man_page target program summary)
  if(NOT TARGET ${target})
    return()
  endif()
  cmake_parse_arguments(ARG "USAGE;VERSION_GIVEN" "" "" ${ARGN})
  set(filter "cat")
  if(ARG_USAGE)
    set(filter "awk -f '${CMAKE_CURRENT_SOURCE_DIR}/man/usage-lines.awk'")
  endif()
  set(run ${man_dir}/wrapped/${program})
  file(GENERATE OUTPUT ${run}
       CONTENT "#!/bin/sh\ntext=$(\"$<TARGET_FILE:${target}>\" \"$@\" 2>&1)\nprintf '%s\\n' \"$text\" | ${filter}\n[ -n \"$text\" ]\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  set(version_option)
  if(ARG_VERSION_GIVEN)
    set(version_option --version-string=${Version})
  endif()
  set(page ${man_dir}/${program}.8)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ZARVO_SOURCE_DATE_EPOCH} LC_ALL=C.UTF-8
            ${HELP2MAN} --no-info --no-discard-stderr --section=8 "--name=${summary}"
            "--source=Zarvo ${Version}" "--manual=Zarvo Device Monitor" ${version_option}
            --include=${CMAKE_CURRENT_SOURCE_DIR}/man/${program}.h2m --output=${page} ${run}
    COMMAND ${GZIP_PROGRAM} -9nf ${page}
    DEPENDS ${target} ${CMAKE_CURRENT_SOURCE_DIR}/man/${program}.h2m
            ${CMAKE_CURRENT_SOURCE_DIR}/man/usage-lines.awk
    COMMENT "Making the man page of ${program}"
    VERBATIM)
  set(man_pages ${man_pages} ${page}.gz PARENT_SCOPE)
endfunction()
file(MAKE_DIRECTORY ${man_dir})
zarvo_man_page(zarvo-cli zarvo-cli "enrol, check and control the Zarvo Device Monitor agent" USAGE)
zarvo_man_page(warden warden "supervisor of the Zarvo Device Monitor agent's osquery launcher")
zarvo_man_page(osquery_zarvo_ext osquery-zarvo.ext "osquery extension adding the zarvo_* tables"
               VERSION_GIVEN)
add_custom_target(zarvo_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION usr/share/man/man8
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT agent)

# The .deb's ar members get fixed modes (deb-normalize.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/deb-normalize.cmake)
