// Prints every message of the catalogue, one a line, as the documents quote
// it: the UTF-8 text with F for the file name and N for the number, then a
// tab and the same text with each non-ASCII character as a roff escape
// (\[u30E1]), as the English man page writes it; or, given --count, how many
// messages there are. tests/docs_in_step.sh checks the READMEs and the man
// pages against these lines.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/messages.h"

namespace {

using namespace quorvane;

// The message's UTF-8 form with its arguments shown as F and N, without its line end.
std::string quoted_text(MessageId id) {
    static const char NAME[] = "name";
    ComposedMessage message;
    compose_message(id, NAME, 0, message);
    std::string text;
    for (std::size_t i = 0; i < message.count; ++i) {
        const platform::TextPiece& piece = message.pieces[i];
        if (piece.bytes == NAME) {
            text += 'F';
        } else if (piece.bytes == message.digits) {
            text += 'N';
        } else {
            text.append(piece.utf8, piece.utf8_size);
        }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// UTF-8 text with every character past ASCII written as \[uXXXX]. The
// catalogue's texts are valid UTF-8 of at most three bytes a character.
std::string roff_escaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += text[i];
            ++i;
            continue;
        }
        std::uint32_t code = 0;
        std::size_t length = 0;
        if ((lead & 0xE0U) == 0xC0U) {
            code = lead & 0x1FU;
            length = 2;
        } else {
            code = lead & 0x0FU;
            length = 3;
        }
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6U) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
        }
        char escape[16];
        std::snprintf(escape, sizeof escape, "\\[u%04X]", static_cast<unsigned>(code));
        out += escape;
        i += length;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // --count: how many messages the catalogue holds, which docs_in_step.sh
    // expects as many lines of.
    if (argc == 2 && std::strcmp(argv[1], "--count") == 0) {
        std::printf("%zu\n", MESSAGE_COUNT);
        return 0;
    }
    for (std::size_t id = 0; id < MESSAGE_COUNT; ++id) {
        const std::string text = quoted_text(static_cast<MessageId>(id));
        std::printf("%s\t%s\n", text.c_str(), roff_escaped(text).c_str());
    }
    return 0;
}
