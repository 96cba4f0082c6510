# The Debian package (`cpack -G DEB` in a build directory): what `cmake --install` lays out, under
# /usr, finished by cmake/DebianFiles.cmake (compressed manual pages, the copyright file, the
# Debian changelog and lintian's overrides). Runtime dependencies come from dpkg-shlibdeps reading
# the installed programs, plus the ICU library they load only when they need it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ov-vorhal-connector-nevik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test harness for Vorhal connectors, with its sandbox launcher")
# The long description, after the summary line: lines of at most 80 columns, as Debian's tools
# show them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[ov-vorhal-connector-nevik validates a Vorhal connector project, runs the
connector through its fixtures inside connector-sandbox, and turns a passing
project into release artifacts. nevik does the same for a person or a CI job,
with a line per fixture, the cause of a failure, JUnit output and new projects
on connector kits. connector-trace records what a run said and nevik-explain
tells why a run ended as it did.
.
The package holds the programs, their manual pages, the docs for connector
authors and example connector projects to start from.]=])
set(CPACK_PACKAGE_CONTACT "Vorhal connector tools maintainers <connector-tools@vorhal.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs are installed without their symbols even from a build that keeps them.
set(CPACK_STRIP_FILES ON)

# The programs load ICU's libicuuc only for a host that is not ASCII (support/icu_idna.cpp), so
# dpkg-shlibdeps does not see it: the package that provides it is named here.
find_program(DPKG_QUERY dpkg-query)
if(DPKG_QUERY)
  get_filename_component(_icu_real ${VORHAL_ICU_LIBRARY} REALPATH)
  execute_process(COMMAND ${DPKG_QUERY} -S ${_icu_real} OUTPUT_VARIABLE _icu_owner
    RESULT_VARIABLE _icu_found ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_icu_found EQUAL 0)
    string(REGEX REPLACE "^([^:, ]+).*" "\\1" VORHAL_ICU_PACKAGE "${_icu_owner}")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS ${VORHAL_ICU_PACKAGE})
  endif()
endif()
if(NOT CPACK_DEBIAN_PACKAGE_DEPENDS)
  message(STATUS "No package found for ${VORHAL_ICU_LIBRARY}: a Debian package built here "
    "would not declare its ICU dependency")
endif()

# Not needed by the programs, but by the examples an author builds and runs: a C compiler for the
# C template and Python for its gateway stand-in.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gcc | c-compiler, python3")
# nevik's completion script is installed where bash-completion looks for it, and is read only
# when that package loads it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)

# The Debian changelog's newest entry names the package's version, or the package would carry a
# changelog that contradicts it.
set(VORHAL_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/cmake/debian)
file(STRINGS ${VORHAL_DEBIAN_DIR}/changelog _changelog_head LIMIT_COUNT 1)
set(_package_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
if(NOT _changelog_head MATCHES "^${CPACK_PACKAGE_NAME} \\(${_package_version}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the newest entry is not version ${_package_version}")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianFiles.cmake)
# Read by cmake/DebianFiles.cmake when CPack runs.
set(CPACK_VORHAL_DEBIAN_DIR ${VORHAL_DEBIAN_DIR})
include(CPack)
