# Build settings of the agent. Every setting is a cache variable whose default
# is the value of the shipped production build; other environments override
# them on the cmake command line (-DEnvironment=dev ...).

set(Version "2.18.0" CACHE STRING "Release version of the agent")
set(Environment "prod" CACHE STRING "Deployment environment (prod, staging, dev)")
set(Buildos "linux" CACHE STRING "Operating system of the build")

set(BaseDomain "zarvo.io" CACHE STRING "Base domain of the service")
set(AgentApiHostLabel "agent" CACHE STRING "Host label of the agent API")
set(WebAppHostLabel "app" CACHE STRING "Host label of the web application")
set(SupportEmail "support@zarvo.io" CACHE STRING "Support e-mail address shown to users")
set(UpdateRepositoryURL "https://updates.zarvo.io/repository"
    CACHE STRING "Base address of the TUF update repository")
set(TufRootFile "${CMAKE_SOURCE_DIR}/update/tuf-root.json"
    CACHE FILEPATH "File holding the built-in TUF root metadata document")

# What the package installs beside the programs in /var/zarvo. The agent API's
# certificates are trusted only through cert.pem; the default holds the public
# roots that the service's certificates are issued under. osqueryd and the
# launcher are not built here: a deployment names its own builds of them to
# have them packaged (empty: not packaged).
set(PinnedCertificateFile "${CMAKE_SOURCE_DIR}/packaging/cert.pem"
    CACHE FILEPATH "PEM file installed as /var/zarvo/cert.pem")
set(OsquerydFile "" CACHE FILEPATH "osqueryd executable to package as /var/zarvo/osqueryd")
set(LauncherFile "" CACHE FILEPATH "launcher executable to package as /var/zarvo/launcher")

# The source revision: taken from git at configure time. A build outside a
# git checkout must name it explicitly with -DCommit=<40 hex digits>.
set(Commit "" CACHE STRING "40-hex source revision (defaults to git HEAD)")
if(Commit STREQUAL "")
  execute_process(
    COMMAND git rev-parse HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE _zarvo_git_head
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _zarvo_git_rc
    ERROR_QUIET)
  if(NOT _zarvo_git_rc EQUAL 0)
    message(FATAL_ERROR
      "Cannot read the source revision from git; pass -DCommit=<40 hex digits>")
  endif()
  set(_zarvo_commit "${_zarvo_git_head}")
else()
  set(_zarvo_commit "${Commit}")
endif()
if(NOT _zarvo_commit MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "Commit must be 40 lower-case hexadecimal digits, got '${_zarvo_commit}'")
endif()
string(LENGTH "${_zarvo_commit}" _zarvo_commit_len)
if(NOT _zarvo_commit_len EQUAL 40)
  message(FATAL_ERROR "Commit must be 40 lower-case hexadecimal digits, got '${_zarvo_commit}'")
endif()
set(ZARVO_COMMIT "${_zarvo_commit}")
