// The messages taken apart for their stream: every text's bytes, its stream,
// and which bytes are the file name, the one piece that a console must read
// in the code page of the argument vector rather than as Shift-JIS; and each
// text's UTF-8 form for a UTF-8 locale, which must be its Shift-JIS converted.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdint>
#include <limits>
#include <string>

#include "control/messages.h"

namespace {

using namespace quorvane;
using platform::StreamId;
using platform::TextSource;

// Text converted by iconv, so that nothing is taken from the catalogue. Both
// directions fit in twice the input: CP932 takes at most 2 bytes for the 3 of
// UTF-8, UTF-8 at most 3 for the 2 of CP932 and 1 for 1.
std::string convert(const std::string& text, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert " << from << " to " << to << " here";
        return {};
    }
    std::string in = text;
    std::string out(in.size() * 2, '\0');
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

// UTF-8 text in CP932.
std::string sjis(const std::string& utf8) {
    return convert(utf8, "UTF-8", "CP932");
}

// A message's bytes in one of its two forms.
std::string whole(const ComposedMessage& message, bool utf8) {
    std::string text;
    for (std::size_t i = 0; i < message.count; ++i) {
        const platform::TextPiece& piece = message.pieces[i];
        text += utf8 ? std::string(piece.utf8, piece.utf8_size) : std::string(piece.bytes, piece.size);
    }
    return text;
}

const MessageId EVERY_MESSAGE[] = {MSG_USAGE,       MSG_ALLOCATING,   MSG_ALLOC_FAILED,      MSG_OPEN_FAILED,
                                   MSG_READING,     MSG_READ_FAILED,  MSG_APPLYING,          MSG_REWRITE_COUNT,
                                   MSG_WRITING,     MSG_WRITE_FAILED, MSG_NOTHING_REWRITTEN, MSG_ABNORMAL_END,
                                   MSG_NORMAL_END};

struct Case {
    MessageId id;
    StreamId stream;
    std::string before;  // Japanese text before the name, or the whole text
    bool has_name;
    std::string after;   // after the name
};

// A name that reads as a format, holds Shift-JIS bytes (表 ends in 0x5C) and
// a byte that is a lead byte in code page 932 but a letter in 1252.
const std::string NAME = "100%s%d \x95\x5c caf\xe9.bin";
constexpr std::int32_t NUMBER = std::numeric_limits<std::int32_t>::min();

TEST(ComposeMessage, GivesEveryTextItsBytesAndTheNameAsItCameInBothForms) {
    const std::string code = " code=-2147483648";
    const Case cases[] = {
        {MSG_USAGE, StreamId::STANDARD_ERROR, "使い方: quorvane filename < patchdata\n", false, ""},
        {MSG_ALLOCATING, StreamId::STANDARD_ERROR, "メモリを確保しています。\n", false, ""},
        {MSG_ALLOC_FAILED, StreamId::STANDARD_ERROR, "メモリ確保に失敗したっす。code=-2147483648\n", false, ""},
        {MSG_OPEN_FAILED, StreamId::STANDARD_ERROR, "ファイルオープンに失敗したっす。name=", true, code + "\n"},
        {MSG_READING, StreamId::STANDARD_ERROR, "", true, " ファイルから読み込んでいます。\n"},
        {MSG_READ_FAILED, StreamId::STANDARD_ERROR, "ファイル読み込みに失敗。name=", true, code + "\n"},
        {MSG_APPLYING, StreamId::STANDARD_ERROR, "パッチデータを適用しています。\n", false, ""},
        {MSG_REWRITE_COUNT, StreamId::STANDARD_ERROR, "書き換え箇所:-2147483648\n", false, ""},
        {MSG_WRITING, StreamId::STANDARD_ERROR, "", true, " ファイルに書き込んでいます。\n"},
        {MSG_WRITE_FAILED, StreamId::STANDARD_ERROR, "ファイル書き込みに失敗。name=", true, code + "\n"},
        {MSG_NOTHING_REWRITTEN, StreamId::STANDARD_OUTPUT, "どこも書き換えませんでした。\n", false, ""},
        {MSG_ABNORMAL_END, StreamId::STANDARD_OUTPUT, "異常終了。\n", false, ""},
        {MSG_NORMAL_END, StreamId::STANDARD_OUTPUT, "正常終了。\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ComposedMessage message;
        compose_message(c.id, NAME.c_str(), NUMBER, message);
        EXPECT_EQ(message.stream, c.stream);
        std::string from_arguments;
        for (std::size_t i = 0; i < message.count; ++i) {
            const platform::TextPiece& piece = message.pieces[i];
            if (piece.source == TextSource::ARGUMENT) {
                from_arguments += std::string(piece.bytes, piece.size);
                EXPECT_EQ(std::string(piece.utf8, piece.utf8_size), std::string(piece.bytes, piece.size))
                    << "a name must reach a UTF-8 stream byte for byte";
            }
        }
        EXPECT_EQ(whole(message, false), sjis(c.before) + (c.has_name ? NAME : "") + sjis(c.after));
        // The name holds bytes that are not UTF-8 (0x95 0x5C, 0xE9): they stay.
        EXPECT_EQ(whole(message, true), c.before + (c.has_name ? NAME : "") + c.after);
        EXPECT_EQ(from_arguments, c.has_name ? NAME : "") << "only the name comes from the argument vector";
    }
}

// The two forms of every catalogue text are one text: each converted by
// iconv is the other, so neither can be changed without the other.
TEST(ComposeMessage, UsesTheSameTextInUtf8AsInShiftJis) {
    for (MessageId id : EVERY_MESSAGE) {
        SCOPED_TRACE(id);
        ComposedMessage message;
        compose_message(id, NAME.c_str(), NUMBER, message);
        std::size_t catalogue_pieces = 0;
        for (std::size_t i = 0; i < message.count; ++i) {
            const platform::TextPiece& piece = message.pieces[i];
            const std::string bytes(piece.bytes, piece.size);
            const std::string utf8(piece.utf8, piece.utf8_size);
            if (piece.source == TextSource::ARGUMENT) {
                continue;
            }
            ++catalogue_pieces;
            EXPECT_EQ(convert(bytes, "CP932", "UTF-8"), utf8) << "the UTF-8 form is not the Shift-JIS text";
            EXPECT_EQ(convert(utf8, "UTF-8", "CP932"), bytes) << "the Shift-JIS form is not the UTF-8 text";
        }
        EXPECT_GT(catalogue_pieces, 0U);
    }
}

TEST(ComposeMessage, WritesNumbersInTheirShortestForm) {
    const std::pair<std::int32_t, const char*> numbers[] = {
        {0, "0"}, {7, "7"}, {10, "10"}, {-1, "-1"}, {2147483647, "2147483647"}, {NUMBER, "-2147483648"}};
    for (const auto& [number, digits] : numbers) {
        ComposedMessage message;
        compose_message(MSG_REWRITE_COUNT, "", number, message);
        EXPECT_EQ(whole(message, false), sjis("書き換え箇所:") + digits + "\n");
        EXPECT_EQ(whole(message, true), std::string("書き換え箇所:") + digits + "\n");
    }
}

}  // namespace
