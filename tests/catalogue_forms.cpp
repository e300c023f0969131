// A catalogue text's two forms checked against each other with iconv.
#include "catalogue_forms.h"

#include <gtest/gtest.h>

#include <iconv.h>

namespace quorvane_test {

// Both directions fit in twice the input and a little: CP932 takes at most 2
// bytes for the 3 of UTF-8, UTF-8 at most 3 for the 2 of CP932 and 1 for 1.
std::string converted(const std::string& text, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert " << from << " to " << to << " here";
        return {};
    }
    std::string in = text;
    std::string out(in.size() * 2 + 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t src_left = in.size();
    std::size_t dst_left = out.size();
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
        ADD_FAILURE() << "cannot convert " << testing::PrintToString(text) << " from " << from << " to " << to;
    }
    iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

void expect_one_text_in_both_forms(const quorvane::MessageText& text) {
    const std::string shift_jis = text.text;
    const std::string utf8 = text.utf8;
    EXPECT_EQ(converted(shift_jis, "CP932", "UTF-8"), utf8)
        << "the UTF-8 form is not the Shift-JIS text: a character differs, or one form is missing";
    EXPECT_EQ(converted(utf8, "UTF-8", "CP932"), shift_jis)
        << "the Shift-JIS form is not the UTF-8 text: a character differs, or one form is missing";
}

}  // namespace quorvane_test
