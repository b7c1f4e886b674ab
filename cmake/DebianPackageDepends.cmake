# Run by cpack once the Debian package is written: a package that declares
# no dependencies would install on a machine without the libraries its
# programs need, so it is removed and the build fails.
find_program(KVZ_DPKG_DEB dpkg-deb)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  if(KVZ_DPKG_DEB)
    execute_process(COMMAND ${KVZ_DPKG_DEB} --field ${package} Depends
                    OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  else()
    set(failed 1)
  endif()
  if(failed OR depends STREQUAL "")
    file(REMOVE ${package})
    message(FATAL_ERROR "${package} declares no dependencies (Depends), so it was removed: "
                        "dpkg-shlibdeps found none for the programs")
  endif()
endforeach()
