# The resources linked into quorvane.exe and quorvane-list.exe: the
# application manifest and the version information, written into a .rc at
# configure time from the version in project() and the copyright line of
# LICENSE, and compiled by windres.
# The .rc is its own object library, so the C++ warning and hardening options
# never reach the resource compiler.

enable_language(RC)

set(QUORVANE_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/windows/quorvane.exe.manifest)
# The four numbers of FILEVERSION, 0 for each that project() leaves out.
set(QUORVANE_VERSION_COMMAS "")
foreach(part MAJOR MINOR PATCH TWEAK)
    set(number "${PROJECT_VERSION_${part}}")
    if(number STREQUAL "")
        set(number 0)
    endif()
    list(APPEND QUORVANE_VERSION_COMMAS ${number})
endforeach()
list(JOIN QUORVANE_VERSION_COMMAS "," QUORVANE_VERSION_COMMAS)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE QUORVANE_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT QUORVANE_COPYRIGHT)
    message(FATAL_ERROR "LICENSE has no line that starts with \"Copyright \" for the version information")
endif()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

# quorvane_windows_resources(TARGET NAME DESCRIPTION): NAME is the program's
# name without .exe.
function(quorvane_windows_resources target name description)
    set(QUORVANE_RC_NAME "${name}")
    set(QUORVANE_RC_DESCRIPTION "${description}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/quorvane.rc.in ${PROJECT_BINARY_DIR}/${name}.rc @ONLY)
    add_library(${target}_resources OBJECT ${PROJECT_BINARY_DIR}/${name}.rc)
    # windres reads the manifest while it compiles the .rc.
    set_source_files_properties(${PROJECT_BINARY_DIR}/${name}.rc PROPERTIES OBJECT_DEPENDS ${QUORVANE_MANIFEST})
    target_link_libraries(${target} PRIVATE ${target}_resources)
endfunction()
