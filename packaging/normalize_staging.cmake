# Run by CPack after it has installed a package's files into its staging
# folder and before it archives them: gives every entry the same time, the
# commit's (SOURCE_DATE_EPOCH), and fixed modes, so that two builds of one
# commit give byte-identical packages whoever builds them and whatever the
# umask. Owners are set in the archives themselves (root, or none in a zip).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set: packaging/build.sh sets it from the commit")
endif()
set(epoch $ENV{SOURCE_DATE_EPOCH})
set(staging ${CPACK_TEMPORARY_INSTALL_DIRECTORY})

file(GLOB_RECURSE entries LIST_DIRECTORIES true ${staging}/*)
set(folders_and_programs ${staging})
set(plain_files "")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${entry} OR entry MATCHES "/bin/[^/]*$" OR entry MATCHES "\\.exe$")
        list(APPEND folders_and_programs ${entry})
    else()
        list(APPEND plain_files ${entry})
    endif()
endforeach()
execute_process(COMMAND chmod 755 ${folders_and_programs} COMMAND_ERROR_IS_FATAL ANY)
if(plain_files)
    execute_process(COMMAND chmod 644 ${plain_files} COMMAND_ERROR_IS_FATAL ANY)
endif()
# Times last, once no entry changes any more.
execute_process(COMMAND touch -h -d @${epoch} ${staging} ${entries} COMMAND_ERROR_IS_FATAL ANY)
