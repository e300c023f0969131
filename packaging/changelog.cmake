# Writes the .deb's Debian changelog from changelog.in: the version and the
# date of the release (SOURCE_DATE_EPOCH when set, the build's time otherwise)
# in the form Debian's changelog wants.
# Run as: cmake -DSOURCE=changelog.in -DOUTPUT=... -DVERSION=x.y.z
#   -DMAINTAINER="Name <address>" -P changelog.cmake
string(TIMESTAMP DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${SOURCE}" "${OUTPUT}" @ONLY NEWLINE_STYLE UNIX)
