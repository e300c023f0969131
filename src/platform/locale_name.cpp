// The locale's codeset as its name gives it, so that the tool decides in which
// form to write its messages without loading the locale (which a static build
// may not find, and which need not be installed for its user to read UTF-8).
#include "platform/locale_name.h"

#include <cstddef>

namespace platform {

namespace {

bool is_set(const char* value) {
    return value != nullptr && value[0] != '\0';
}

// ASCII only: the tool's own C locale would do the same, but the result must
// not depend on any locale.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the `size` characters at `text` are `lower`, ignoring ASCII case.
bool same_ignoring_case(const char* text, std::size_t size, const char* lower) {
    std::size_t i = 0;
    for (; i < size; ++i) {
        if (lower[i] == '\0' || ascii_lower(text[i]) != lower[i]) {
            return false;
        }
    }
    return lower[i] == '\0';
}

bool names_utf8_codeset(const char* name) {
    // language[_territory][.codeset][@modifier]: the codeset runs from the
    // first '.' to the '@' or the end, as the C library splits the name, so
    // "C.x.UTF-8" names the codeset "x.UTF-8"; a '.' after the '@' belongs to
    // the modifier.
    const char* codeset = nullptr;
    const char* p = name;
    for (; *p != '\0' && *p != '@'; ++p) {
        if (*p == '.' && codeset == nullptr) {
            codeset = p + 1;
        }
    }
    if (codeset == nullptr) {
        // A name that is a codeset alone ("UTF-8", as macOS sends LC_CTYPE
        // over ssh) names that codeset.
        codeset = name;
    }
    const std::size_t size = static_cast<std::size_t>(p - codeset);
    return same_ignoring_case(codeset, size, "utf-8") || same_ignoring_case(codeset, size, "utf8");
}

}  // namespace

bool ctype_locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang) {
    const char* name = is_set(lc_all) ? lc_all : is_set(lc_ctype) ? lc_ctype : is_set(lang) ? lang : nullptr;
    return name != nullptr && names_utf8_codeset(name);
}

}  // namespace platform
