// The messages taken apart for their stream: every text's bytes, its stream,
// and which bytes are the file name, the one piece that a console must read
// in the code page of the argument vector rather than as Shift-JIS.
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

// UTF-8 text in CP932, converted here so that nothing is taken from the catalogue.
std::string sjis(const std::string& utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert UTF-8 to CP932 here";
        return {};
    }
    std::string in = utf8;
    std::string out(in.size() * 2, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t src_left = in.size();
    std::size_t dst_left = out.size();
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
        ADD_FAILURE() << "cannot convert " << utf8;
    }
    iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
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

TEST(ComposeMessage, GivesEveryTextItsBytesAndTheNameAsItCame) {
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
        std::string whole;
        std::string from_arguments;
        for (std::size_t i = 0; i < message.count; ++i) {
            std::string piece(message.pieces[i].bytes, message.pieces[i].size);
            whole += piece;
            if (message.pieces[i].source == TextSource::ARGUMENT) {
                from_arguments += piece;
            }
        }
        EXPECT_EQ(whole, sjis(c.before) + (c.has_name ? NAME : "") + sjis(c.after));
        EXPECT_EQ(from_arguments, c.has_name ? NAME : "") << "only the name comes from the argument vector";
    }
}

TEST(ComposeMessage, WritesNumbersInTheirShortestForm) {
    const std::pair<std::int32_t, const char*> numbers[] = {
        {0, "0"}, {7, "7"}, {10, "10"}, {-1, "-1"}, {2147483647, "2147483647"}, {NUMBER, "-2147483648"}};
    for (const auto& [number, digits] : numbers) {
        ComposedMessage message;
        compose_message(MSG_REWRITE_COUNT, "", number, message);
        std::string whole;
        for (std::size_t i = 0; i < message.count; ++i) {
            whole.append(message.pieces[i].bytes, message.pieces[i].size);
        }
        EXPECT_EQ(whole, sjis("書き換え箇所:") + digits + "\n");
    }
}

}  // namespace
