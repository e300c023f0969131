# Run by CPack after each package is made. CMake's archive writer takes a
# folder's entries in the order the file system lists them and the owner of
# each file from the builder, so the tarball and the zips would differ from one
# machine or user to the next. This rewrites them from the same staging folder
# with the entries in name order, owned by root (user and group 0) in the
# tarball and with no owner at all in the zips, every time the commit's. The
# .deb needs nothing: CPack already writes its files in name order, owned by root.
if(CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set: packaging/build.sh sets it from the commit")
endif()
set(epoch $ENV{SOURCE_DATE_EPOCH})
# Zip stores local times: the commit's time in UTC whoever builds.
set(ENV{TZ} UTC)
set(ENV{LC_ALL} C)

list(LENGTH CPACK_PACKAGE_FILES package_count)
if(NOT package_count EQUAL 1)
    message(FATAL_ERROR "expected one ${CPACK_GENERATOR} package, got: ${CPACK_PACKAGE_FILES}")
endif()
set(package ${CPACK_PACKAGE_FILES})
file(REMOVE ${package})

if(CPACK_GENERATOR STREQUAL "TGZ")
    # The top folder and everything in it, relative to the folder above it.
    get_filename_component(top_folder ${CPACK_TEMPORARY_DIRECTORY} NAME)
    execute_process(
        COMMAND tar --create --file=- --format=gnu --sort=name --owner=0 --group=0
                --numeric-owner --mtime=@${epoch} ${top_folder}
        COMMAND gzip -9n
        WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}
        OUTPUT_FILE ${package}
        COMMAND_ERROR_IS_FATAL ANY)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
    # The files at the top of the zip, without folder entries; -X leaves out
    # the owner and the extra time fields.
    file(GLOB_RECURSE entries RELATIVE ${CPACK_TEMPORARY_DIRECTORY} ${CPACK_TEMPORARY_DIRECTORY}/*)
    list(SORT entries)
    list(JOIN entries "\n" entry_list)
    file(WRITE ${CPACK_TOPLEVEL_DIRECTORY}/zip-entries.txt "${entry_list}\n")
    execute_process(
        COMMAND zip -X -D -9 -q ${package} -@
        WORKING_DIRECTORY ${CPACK_TEMPORARY_DIRECTORY}
        INPUT_FILE ${CPACK_TOPLEVEL_DIRECTORY}/zip-entries.txt
        COMMAND_ERROR_IS_FATAL ANY)
else()
    message(FATAL_ERROR "quorvane makes no ${CPACK_GENERATOR} package")
endif()
