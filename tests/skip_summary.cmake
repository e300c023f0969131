# Says at the end of a test run which tests did not run here and why: one line
# for each reason that tests gave for skipping (a package, root, a loop
# device, /dev/fuse, ...), with the groups of tests that gave it, so that a
# run that passed is not taken for one that ran everything. ctest runs it
# after the tests (CTestCustom.cmake); it reads the GoogleTest XML result that
# each test of this run wrote to RESULTS, one file a test.
#   cmake -DRESULTS=DIR -P skip_summary.cmake
# It never fails the run: whatever it cannot read, it leaves out.
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE results LIST_DIRECTORIES false "${RESULTS}/*.xml")
list(SORT results)

set(reasons "")  # one key a reason, in the order first met
set(skipped 0)
foreach(result IN LISTS results)
    file(READ "${result}" xml)
    if(NOT xml MATCHES "result=\"skipped\"")
        continue()
    endif()
    # The test's group: its suite, without the name of the instantiation of
    # a parameterised suite ("Rows/Disk" is Disk).
    set(group "?")
    if(xml MATCHES "classname=\"([^\"]*)\"")
        string(REGEX REPLACE "^.*/" "" group "${CMAKE_MATCH_1}")
    endif()
    # GoogleTest gives the skip's file and line, then the reason that the
    # test wrote.
    set(reason "no reason given")
    if(xml MATCHES "<skipped message=\"([^\"]*)\"")
        set(message "${CMAKE_MATCH_1}")
        string(REPLACE "&#x0A;" "\n" message "${message}")
        string(REPLACE "&#x0D;" "" message "${message}")
        string(REPLACE "&quot;" "\"" message "${message}")
        string(REPLACE "&apos;" "'" message "${message}")
        string(REPLACE "&lt;" "<" message "${message}")
        string(REPLACE "&gt;" ">" message "${message}")
        string(REPLACE "&amp;" "&" message "${message}")
        string(REGEX REPLACE "^[^\n]*:[0-9]+\n" "" message "${message}")
        string(REGEX REPLACE "[ \n]+" " " message "${message}")
        string(STRIP "${message}" message)
        if(NOT message STREQUAL "")
            set(reason "${message}")
        endif()
    endif()

    math(EXPR skipped "${skipped} + 1")
    string(MD5 key "${reason}")
    if(NOT DEFINED count_${key})
        list(APPEND reasons ${key})
        set(count_${key} 0)
        set(reason_${key} "${reason}")
        set(groups_${key} "")
    endif()
    math(EXPR count_${key} "${count_${key}} + 1")
    if(NOT group IN_LIST groups_${key})
        list(APPEND groups_${key} "${group}")
    endif()
endforeach()

if(skipped EQUAL 0)
    if(results)
        message(NOTICE "Skipped tests: none; every test of this run ran.")
    endif()
    return()
endif()
message(NOTICE "Skipped tests: ${skipped} did not run here, for these reasons:")
foreach(key IN LISTS reasons)
    list(JOIN groups_${key} ", " groups)
    if(count_${key} EQUAL 1)
        set(tests "1 test")
    else()
        set(tests "${count_${key}} tests")
    endif()
    message(NOTICE "  ${groups} (${tests}): ${reason_${key}}")
endforeach()
