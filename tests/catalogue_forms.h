// The check that both catalogues share: a text's two forms are one text,
// each the other converted by iconv, a converter that owes nothing to the
// catalogue under test.
#pragma once

#include <string>

#include "control/messages.h"

namespace quorvane_test {

// Text converted by the C library's iconv; a conversion that fails or is not
// available here is a test failure, and gives what was converted.
std::string converted(const std::string& text, const char* from, const char* to);

// Fails the test unless the text's UTF-8 form is its Shift-JIS form
// converted, and the Shift-JIS form its UTF-8 form converted.
void expect_one_text_in_both_forms(const quorvane::MessageText& text);

}  // namespace quorvane_test
