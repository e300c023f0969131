// What the locale variables say about the characters a terminal shows, read
// from the locale's name alone: plain functions over strings, with no OS call.
#pragma once

namespace platform {

// Whether the locale that governs the character set (LC_CTYPE) is named with
// the UTF-8 codeset. The variables are given as the environment holds them,
// null when unset; the first of LC_ALL, LC_CTYPE and LANG that is set and not
// empty names the locale, as for the C library. Its codeset is the part after
// the '.' and before any '@' ("ja_JP.UTF-8", "C.utf8", "sr_RS.UTF-8@latin"),
// "UTF-8" or "utf8" in any case. Only the name counts, not whether the locale
// is installed: the name is what the user set for the terminal, and the
// terminal shows UTF-8 all the same. A name without a codeset ("C", "POSIX",
// "ja_JP") or none at all is not UTF-8.
bool ctype_locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);

}  // namespace platform
