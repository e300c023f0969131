# What `cmake --install` puts where, and the CPack setup of the release
# packages: the .deb and the tarball from the static Linux build, a zip from
# each Windows build. packaging/build.sh builds all of them into dist/.
#
# Install components keep the layouts apart: `program` and `man` make the
# plain install from source; `deb`, `tarball` and `windows` hold what only
# that package adds. packaging/cpack_generator.cmake picks the components of
# each package.

set(QUORVANE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The .deb's Maintainer field; a release sets the project's real address.
set(QUORVANE_PACKAGE_MAINTAINER "The quorvane project <quorvane@example.org>"
    CACHE STRING "Maintainer field of the .deb: the project's name and mail address")

if(WIN32)
    # A Windows user unpacks the zip and finds the program beside its README.
    install(TARGETS quorvane quorvane-list RUNTIME DESTINATION . COMPONENT program)
    # Notepad shows the Japanese messages from UTF-8 text with a byte order
    # mark, whatever the system's code page; the lines end in CR LF.
    file(READ ${QUORVANE_PACKAGING_DIR}/README-windows.txt readme_text)
    string(ASCII 239 187 191 byte_order_mark)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/README.txt
         CONTENT "${byte_order_mark}${readme_text}" @ONLY NEWLINE_STYLE CRLF)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVANE_PACKAGING_DIR}/README-windows.txt)
    # The same README in Japanese as README-ja.txt, written the same way.
    file(READ ${QUORVANE_PACKAGING_DIR}/README-ja.txt readme_ja_text)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/README-ja.txt
         CONTENT "${byte_order_mark}${readme_ja_text}" @ONLY NEWLINE_STYLE CRLF)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVANE_PACKAGING_DIR}/README-ja.txt)
    # The licence beside them as LICENSE.txt, with CR LF ends as Windows'
    # editors expect.
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/LICENSE.txt
         CONTENT "${license_text}" @ONLY NEWLINE_STYLE CRLF)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
    install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/README-ja.txt ${PROJECT_BINARY_DIR}/LICENSE.txt
            DESTINATION . COMPONENT windows)
else()
    install(TARGETS quorvane quorvane-list RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)

    # The man pages as installed carry this version in their header, and the
    # month of SOURCE_DATE_EPOCH when a release sets it; the .deb holds them
    # compressed, as Debian installs man pages. The Japanese page goes where
    # man looks in a Japanese locale (share/man/ja/man1), the English one
    # everywhere else; quorvane-list's pages lie beside the tool's, titled
    # QUORVANE-LIST.
    set(man_pages quorvane.1 ja/quorvane.1 quorvane-list.1 ja/quorvane-list.1)
    set(man_outputs "")
    foreach(page IN LISTS man_pages)
        string(REGEX REPLACE "^(ja/)?(.*)\\.1$" "\\2" program "${page}")
        string(TOUPPER "${program}" title)
        add_custom_command(
            OUTPUT ${PROJECT_BINARY_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz
            COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/man/${page}
                    -DOUTPUT=${PROJECT_BINARY_DIR}/man/${page} -DVERSION=${PROJECT_VERSION} -DTITLE=${title}
                    -P ${QUORVANE_PACKAGING_DIR}/man_page.cmake
            COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/man/${page}
            DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} ${QUORVANE_PACKAGING_DIR}/man_page.cmake
            COMMENT "Man page man/${page} for quorvane ${PROJECT_VERSION}"
            VERBATIM)
        list(APPEND man_outputs ${PROJECT_BINARY_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
        if(page MATCHES "^ja/")
            set(man_dir ${CMAKE_INSTALL_MANDIR}/ja/man1)
        else()
            set(man_dir ${CMAKE_INSTALL_MANDIR}/man1)
        endif()
        install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${man_dir} COMPONENT man)
        install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${man_dir} COMPONENT deb EXCLUDE_FROM_ALL)
    endforeach()
    add_custom_target(quorvane_man_page ALL DEPENDS ${man_outputs})

    # The .deb's documentation: both READMEs, the docs folder as the README links
    # to it, the copyright file and a Debian changelog, all under
    # /usr/share/doc/quorvane. The copyright file carries the licence's text,
    # as Debian wants it, so LICENSE itself is not installed there.
    set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
    add_custom_command(
        OUTPUT ${changelog}.gz
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${QUORVANE_PACKAGING_DIR}/changelog.in
                -DOUTPUT=${changelog} -DVERSION=${PROJECT_VERSION}
                -DMAINTAINER=${QUORVANE_PACKAGE_MAINTAINER}
                -P ${QUORVANE_PACKAGING_DIR}/changelog.cmake
        COMMAND gzip -9nf ${changelog}
        DEPENDS ${QUORVANE_PACKAGING_DIR}/changelog.in ${QUORVANE_PACKAGING_DIR}/changelog.cmake
        COMMENT "Debian changelog for quorvane ${PROJECT_VERSION}"
        VERBATIM)
    add_custom_target(quorvane_changelog ALL DEPENDS ${changelog}.gz)
    install(FILES README.md README.ja.md ${QUORVANE_PACKAGING_DIR}/copyright ${changelog}.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
    file(GLOB doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
    if(doc_pages)
        install(FILES ${doc_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT deb EXCLUDE_FROM_ALL)
    endif()

    # The script that makes a patch list and its undo list from two files, where
    # Debian keeps a package's examples: /usr/share/doc/quorvane/examples in
    # the .deb, share/doc/quorvane/examples in the tarball and in a plain
    # install. It is run with sh, so it needs no execute bit.
    install(FILES examples/patch-list.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT program)

    # The tarball's READMEs and licence sit in its top folder, beside bin/ and
    # share/, with the files that README.md links to where it links to them:
    # CONTRIBUTING.md beside it, the docs folder's pages and figure in docs/.
    install(FILES README.md README.ja.md LICENSE CONTRIBUTING.md DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)
    file(GLOB doc_figures CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.svg)
    if(doc_pages OR doc_figures)
        install(FILES ${doc_pages} ${doc_figures} DESTINATION docs COMPONENT tarball EXCLUDE_FROM_ALL)
    endif()
endif()

# The packages. Names and metadata come from project(); the generator
# script narrows each package to its components and names its file.
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR "The quorvane project")
set(CPACK_PACKAGE_CONTACT "${QUORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${QUORVANE_PACKAGING_DIR}/cpack_generator.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${QUORVANE_PACKAGING_DIR}/normalize_staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${QUORVANE_PACKAGING_DIR}/reproducible_archive.cmake)
set(CPACK_QUORVANE_BUILD_DIR ${PROJECT_BINARY_DIR})
if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_QUORVANE_SYSTEM win64)
    else()
        set(CPACK_QUORVANE_SYSTEM win32)
    endif()
else()
    string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_QUORVANE_SYSTEM)
endif()

set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
# CPack puts the summary line above this text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quorvane changes single bytes of one file in place. It reads the file
whole into memory, applies OFFSET:VALUE lines in hexadecimal from standard
input and writes the file back with the same length. It reports every stage
in fixed Japanese messages (Shift-JIS) and ends with a status line and exit
status 0 or 1. Beside it, quorvane-list makes patch lists that name the
byte each line replaces, checks a list against a file before it is
applied, and undoes a list. The binaries are statically linked.")

include(CPack)
