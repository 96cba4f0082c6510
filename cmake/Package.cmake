# The Debian package (`cpack -G DEB` in a build directory): what `cmake --install` lays out, under
# /usr. Runtime dependencies come from dpkg-shlibdeps reading the installed programs, so they
# follow what the binaries really link (glibc only: the rest is linked statically).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ov-vorhal-connector-nevik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Test harness for Vorhal connectors, with its sandbox launcher")
set(CPACK_PACKAGE_DESCRIPTION
  "ov-vorhal-connector-nevik validates a Vorhal connector project, runs the connector through its
fixtures inside connector-sandbox, and turns a passing project into release artifacts. The
package holds both programs, their manual pages, the docs for connector authors and the example
projects.")
set(CPACK_PACKAGE_CONTACT "Vorhal connector tools maintainers <connector-tools@vorhal.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The build keeps debug information (RelWithDebInfo); the package ships the programs without it.
set(CPACK_STRIP_FILES ON)
# Not needed by the programs, but by the examples an author builds and runs: a C compiler for the
# C template and Python for its gateway stand-in.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gcc | c-compiler, python3")
include(CPack)
