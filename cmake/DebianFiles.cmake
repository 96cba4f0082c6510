# Run by CPack on the staged installation, before the Debian package is made from it: the files
# that only the package carries, in the forms Debian's tools expect.
set(_root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(_doc ${_root}/share/doc/${CPACK_PACKAGE_NAME})
if(NOT IS_DIRECTORY ${_doc})
  message(FATAL_ERROR "DebianFiles: no ${_doc} in the staged installation")
endif()

# gzip -9n: the best compression, and no name or time stamp, so that the same sources give the
# same package.
function(_gzip file)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "DebianFiles: gzip ${file} failed")
  endif()
endfunction()

file(GLOB _pages ${_root}/share/man/man*/*.[1-9])
foreach(_page IN LISTS _pages)
  _gzip(${_page})
endforeach()

file(COPY_FILE ${CPACK_VORHAL_DEBIAN_DIR}/copyright ${_doc}/copyright)
file(COPY_FILE ${CPACK_VORHAL_DEBIAN_DIR}/changelog ${_doc}/changelog.Debian)
_gzip(${_doc}/changelog.Debian)
file(MAKE_DIRECTORY ${_root}/share/lintian/overrides)
file(COPY_FILE ${CPACK_VORHAL_DEBIAN_DIR}/lintian-overrides
  ${_root}/share/lintian/overrides/${CPACK_PACKAGE_NAME})
