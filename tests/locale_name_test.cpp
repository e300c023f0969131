// Which locale variables make the messages UTF-8 text: the first of LC_ALL,
// LC_CTYPE and LANG that is set and not empty names the locale, and its name
// alone says whether its codeset is UTF-8, installed or not.
#include <gtest/gtest.h>

#include <ostream>

#include "platform/locale_name.h"

namespace {

struct LocaleCase {
    const char* lc_all;  // null: unset
    const char* lc_ctype;
    const char* lang;
    bool utf8;
};

const char* shown(const char* value) {
    return value == nullptr ? "(unset)" : value;
}

TEST(CtypeLocaleIsUtf8, ReadsTheCodesetFromTheGoverningName) {
    const LocaleCase cases[] = {
        // Nothing set, or only empty values: the C locale.
        {nullptr, nullptr, nullptr, false},
        {"", "", "", false},
        // Names without a UTF-8 codeset.
        {nullptr, nullptr, "C", false},
        {nullptr, nullptr, "POSIX", false},
        {nullptr, nullptr, "ja_JP", false},
        {nullptr, nullptr, "ja_JP.SJIS", false},
        {nullptr, nullptr, "ja_JP.eucJP", false},
        {nullptr, nullptr, "de_DE.ISO-8859-15@euro", false},
        {nullptr, nullptr, "de_DE@euro", false},
        // Near misses of the codeset's name.
        {nullptr, nullptr, "en_US.UTF-16", false},
        {nullptr, nullptr, "en_US.UTF", false},
        {nullptr, nullptr, "en_US.UTF-8x", false},
        {nullptr, nullptr, "en_US.", false},
        {nullptr, nullptr, "UTF-16", false},
        {nullptr, nullptr, "utf", false},
        {nullptr, nullptr, "UTF-8x", false},
        // A '.' after the '@' is the modifier's, not a codeset.
        {nullptr, nullptr, "en_US@x.UTF-8", false},
        // The codeset starts at the first '.', as the C library reads the
        // name: here it is "x.UTF-8", or "UTF-8.x".
        {nullptr, nullptr, "C.x.UTF-8", false},
        {"C.x.UTF-8", nullptr, "C.UTF-8", false},
        {nullptr, nullptr, "C.UTF-8.x", false},
        // UTF-8, spelled as locale -a lists it or as users set it, any case,
        // installed here or not.
        {nullptr, nullptr, "C.UTF-8", true},
        {nullptr, nullptr, "C.utf8", true},
        {nullptr, nullptr, "ja_JP.UTF-8", true},
        {nullptr, nullptr, "en_US.UTF-8", true},
        {nullptr, nullptr, "en_US.utf-8", true},
        {nullptr, nullptr, "en_US.Utf8", true},
        {nullptr, nullptr, "en_US.UTF8", true},
        {nullptr, nullptr, "sr_RS.UTF-8@latin", true},
        // A codeset alone, as macOS sends LC_CTYPE over ssh.
        {nullptr, nullptr, "UTF-8", true},
        {nullptr, nullptr, "utf8", true},
        {nullptr, nullptr, "utf-8", true},
        {nullptr, "UTF-8", "C", true},
        {"UTF-8", nullptr, nullptr, true},
        // LC_ALL over LC_CTYPE over LANG; an empty one does not count.
        {"C", nullptr, "C.UTF-8", false},
        {"C", "C.UTF-8", "C.UTF-8", false},
        {"C.UTF-8", "C", "C", true},
        {"", nullptr, "C.UTF-8", true},
        {"", "C", "C.UTF-8", false},
        {nullptr, "C.UTF-8", "C", true},
        {nullptr, "", "C.UTF-8", true},
        {nullptr, "ja_JP.SJIS", "ja_JP.UTF-8", false},
        {"ja_JP.eucJP", "C.UTF-8", "C.UTF-8", false},
    };
    for (const LocaleCase& c : cases) {
        EXPECT_EQ(platform::ctype_locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8)
            << "LC_ALL=" << shown(c.lc_all) << " LC_CTYPE=" << shown(c.lc_ctype) << " LANG=" << shown(c.lang);
    }
}

}  // namespace
