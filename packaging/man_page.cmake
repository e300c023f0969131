# Writes the installed man page: the source page with this version in the
# header (.TH) and, when SOURCE_DATE_EPOCH is set, that month as its date.
# Run as: cmake -DSOURCE=man/quorvane.1 -DOUTPUT=... -DVERSION=x.y.z -P man_page.cmake
file(READ "${SOURCE}" page)

# The header must keep the shape `.TH QUORVANE 1 "date" "quorvane version" ...`
# so that the version has one place to go.
set(header_pattern "^\\.TH QUORVANE 1 \"[^\"\n]*\" \"quorvane [^\"\n]*\"")
if(NOT page MATCHES "${header_pattern}")
    message(FATAL_ERROR "${SOURCE}: the first line must start with .TH QUORVANE 1 \"date\" \"quorvane version\"")
endif()
set(date_field "")
if(CMAKE_MATCH_0 MATCHES "^\\.TH QUORVANE 1 (\"[^\"]*\")")
    set(date_field "${CMAKE_MATCH_1}")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP month "%B %Y" UTC)
    set(date_field "\"${month}\"")
endif()
string(REGEX REPLACE "${header_pattern}" ".TH QUORVANE 1 ${date_field} \"quorvane ${VERSION}\"" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
