# Read by cpack before it builds the Debian package: the package's Depends
# comes from dpkg-shlibdeps, which reads the programs' file types with
# `file`. Without either, CPack would go on and write a package that
# installs and then cannot start its programs. The variables are the ones
# CPack's Debian generator looks up, so it uses what is checked here.
foreach(tool IN ITEMS file dpkg-shlibdeps)
  if(tool STREQUAL "file")
    set(variable FILE_EXECUTABLE)
    set(package file)
  else()
    set(variable SHLIBDEPS_EXECUTABLE)
    set(package dpkg-dev)
  endif()
  if(NOT ${variable})
    find_program(${variable} ${tool})
  endif()
  if(NOT ${variable} OR NOT EXISTS "${${variable}}")
    message(FATAL_ERROR
            "building the Debian package needs ${tool}, from the Debian package ${package}: "
            "install it with scripts/setup.sh (or apt-get install ${package})")
  endif()
endforeach()
