# Writes the installed man page: the source page with this version in the
# header (.TH) and, when SOURCE_DATE_EPOCH is set, that month as its date.
# Run as: cmake -DSOURCE=man/quorvane.1 -DOUTPUT=... -DVERSION=x.y.z [-DTITLE=QUORVANE-LIST] -P man_page.cmake
file(READ "${SOURCE}" page)
if(NOT DEFINED TITLE)
    set(TITLE QUORVANE)
endif()

# The header line must keep the shape `.TH QUORVANE 1 "date" "quorvane version" ...`
# (the program's name in capitals as its title) so that the version has one
# place to go; comment lines may stand above it.
set(header_pattern "\n\\.TH ${TITLE} 1 \"[^\"\n]*\" \"quorvane [^\"\n]*\"")
string(PREPEND page "\n")
if(NOT page MATCHES "${header_pattern}")
    message(FATAL_ERROR "${SOURCE}: no line starts with .TH ${TITLE} 1 \"date\" \"quorvane version\"")
endif()
set(date_field "")
if(CMAKE_MATCH_0 MATCHES "^\n\\.TH ${TITLE} 1 (\"[^\"]*\")")
    set(date_field "${CMAKE_MATCH_1}")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    # An ISO date, the form that every man page formatter understands.
    string(TIMESTAMP day "%Y-%m-%d" UTC)
    set(date_field "\"${day}\"")
endif()
string(REGEX REPLACE "${header_pattern}" "\n.TH ${TITLE} 1 ${date_field} \"quorvane ${VERSION}\"" page "${page}")
string(SUBSTRING "${page}" 1 -1 page)
file(WRITE "${OUTPUT}" "${page}")
