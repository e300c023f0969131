// What the locale variables say about the character set that a user reads,
// from the locale's name alone: plain functions over strings, with no OS call.
#pragma once

namespace platform {

// Whether the locale that governs the character set (LC_CTYPE) is named with
// the UTF-8 codeset. The variables are given as the environment holds them,
// null when unset; the first of LC_ALL, LC_CTYPE and LANG that is set and not
// empty names the locale, as for the C library. Its codeset is the part from
// the first '.' to any '@' ("ja_JP.UTF-8", "C.utf8", "sr_RS.UTF-8@latin"), or
// the whole name when it is a codeset alone ("UTF-8", as macOS sets
// LC_CTYPE); it counts when it is "UTF-8" or "utf8" in any case. Only the
// name counts, not whether the locale is installed: the name is what the user
// chose to read text in. A name without a codeset ("C", "POSIX", "ja_JP") or
// none at all is not UTF-8.
bool ctype_locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);

}  // namespace platform
