# Install rules and the Debian package, for when this is the top-level project.
include(GNUInstallDirs)

# What the installation holds; `cmake --build --preset release --target
# kvz_installed` builds all of it and nothing more (scripts/check.sh does).
set(KVZ_INSTALLED_PROGRAMS kvzbatch kvz2bmp kvzinfo kvzgallery kvzmake)
install(TARGETS ${KVZ_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
add_subdirectory(man)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
add_custom_target(kvz_installed DEPENDS ${KVZ_INSTALLED_PROGRAMS} kvz_man_pages)

set(KVZ_PACKAGE_MAINTAINER "kvzbatch maintainers <maintainers@kvzbatch.invalid>"
    CACHE STRING "Maintainer named in the Debian package, as \"Name <address>\"")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvzbatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KVZ_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The package's long description, in lines short enough for a terminal.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "kvzbatch walks a directory tree, decodes every .kvz image file in it"
       "and writes one verdict line per file to a report; kvzinfo tells for"
       "each file whether it is valid and, if not, why, as text or JSON Lines;"
       "kvz2bmp writes the picture of one KVZ file as a BMP or a PNG;"
       "kvzgallery writes a page of a whole tree, with thumbnails, verdicts"
       "and reasons, to open in a browser from the file system;"
       "kvzmake makes the smallest KVZ file of a BMP or PNG picture.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KVZ_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the libraries the programs link (dpkg-shlibdeps). cpack
# fails when the tools for it are missing or the package came out without
# Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/DebianPackageTools.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianPackageDepends.cmake)
include(CPack)
