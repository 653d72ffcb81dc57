# Run by CPack on its staging directory before it builds the package: the
# license goes in as Debian's machine-readable copyright file, and the
# package's changelog beside it, gzipped as the manual pages are.
file(GLOB docs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/quiltra")
foreach(doc ${docs})
  file(REMOVE "${doc}/LICENSE")
  configure_file("${CPACK_QUILTRA_DEBIAN_COPYRIGHT}" "${doc}/copyright" COPYONLY)
  configure_file("${CPACK_QUILTRA_DEBIAN_CHANGELOG}" "${doc}/changelog.Debian" COPYONLY)
  execute_process(COMMAND gzip -9nf "${doc}/changelog.Debian" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot compress ${doc}/changelog.Debian")
  endif()
endforeach()
