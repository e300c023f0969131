// The messages taken apart for their stream: every text's bytes, its stream,
// and which bytes are the file name, the one piece that a console must read
// in the code page of the argument vector rather than as Shift-JIS; and each
// text's UTF-8 form for a UTF-8 locale, which must be its Shift-JIS converted.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "catalogue_forms.h"
#include "control/messages.h"

namespace {

using namespace quorvane;
using platform::StreamId;
using platform::TextSource;

// UTF-8 text in CP932.
std::string sjis(const std::string& utf8) {
    return quorvane_test::converted(utf8, "UTF-8", "CP932");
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
    // Each message of the catalogue has its row here, with its Japanese
    // written out: a new message gets one, or this fails.
    std::vector<int> rows_of(MESSAGE_COUNT, 0);
    for (const Case& c : cases) {
        ++rows_of.at(c.id);
    }
    for (std::size_t id = 0; id < MESSAGE_COUNT; ++id) {
        EXPECT_EQ(rows_of[id], 1) << "message " << id << " needs one row in this table, with its Japanese text";
    }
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
// iconv is the other, so neither can be changed without the other; and so
// is each piece that the composer takes from them, which it cuts from both
// forms at the same arguments.
TEST(ComposeMessage, UsesTheSameTextInUtf8AsInShiftJis) {
    for (std::size_t n = 0; n < MESSAGE_COUNT; ++n) {
        const auto id = static_cast<MessageId>(n);
        SCOPED_TRACE(id);
        quorvane_test::expect_one_text_in_both_forms(message_text(id));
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
            EXPECT_EQ(quorvane_test::converted(bytes, "CP932", "UTF-8"), utf8)
                << "the UTF-8 form is not the Shift-JIS text";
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
