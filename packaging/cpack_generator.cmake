# Read by CPack once per generator: which install components go into that
# package, under which file name, and with which top folder.
set(version ${CPACK_PACKAGE_VERSION})
set(build ${CPACK_QUORVANE_BUILD_DIR})

macro(quorvane_package_components)
    set(CPACK_INSTALL_CMAKE_PROJECTS "")
    foreach(component IN ITEMS ${ARGN})
        list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${build} quorvane ${component} /)
    endforeach()
endmacro()

if(CPACK_GENERATOR STREQUAL "DEB")
    # /usr/bin/quorvane, the compressed man page and /usr/share/doc/quorvane.
    quorvane_package_components(program deb)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    # quorvane_<version>_<architecture>.deb
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
    # One top folder with bin/quorvane, the man pages under share/man/ (English
    # in man1, Japanese in ja/man1), README.md, README.ja.md, LICENSE,
    # CONTRIBUTING.md and docs/, which README.md links to.
    quorvane_package_components(program man tarball)
    set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${version}-${CPACK_QUORVANE_SYSTEM}")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
    # quorvane.exe, README.txt, README-ja.txt and LICENSE.txt with no folder around them: Windows'
    # "Extract All" already makes a folder named after the zip.
    quorvane_package_components(program windows)
    set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${version}-${CPACK_QUORVANE_SYSTEM}")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
    message(FATAL_ERROR "quorvane makes no ${CPACK_GENERATOR} package")
endif()
