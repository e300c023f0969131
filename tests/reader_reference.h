// The C library's own reading of patch data, the reference that the tool's
// reader is held to: lines as fgets hands them from a text stream, fields as
// sscanf "%8s:%2s" fills them, numbers as strtoul reads them in base 16.
// Shared by the differential test and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/file_image.h"

namespace reference {

// Kept apart from the tool's constant on purpose.
constexpr std::int32_t OFFSET_LIMIT = 152807257;

// sscanf(line, "%8s:%2s", address, value) up to the line's first zero byte,
// with EOF (no non-blank character) counted as no field filled. Fields not
// filled keep what they held.
int scan_line(const std::string& line, char (&address)[9], char (&value)[3]);

// strtoul(text, nullptr, 16) taken modulo 2^32 and used as signed 32-bit.
std::int32_t parse_field(const char* text);

struct Store {
    std::int32_t offset;
    unsigned char value;
};

struct StreamReading {
    std::vector<std::string> pieces;  // what each fgets call returned
    std::vector<Store> stores;        // in input order
    std::int32_t count = 0;
};

// Reads `input` as a text stream hands it over (every carriage return
// dropped, Ctrl-Z ends it), after a UTF-8 byte-order mark that opens it, with fgets into a 256-byte buffer. A piece that
// fills both fields and names an offset below OFFSET_LIMIT is a store; a piece
// that fills fewer is skipped, the tool's one intended difference from a
// program that would store the fields an earlier line left behind.
StreamReading read_stream(const std::string& input);

// Holds one line against the tool's scan_patch_line, parse_hex and
// apply_patch_line (whose store lands in `image` and is undone). Returns an
// empty text when both agree, else what differs.
std::string compare_line(quorvane::FileImage& image, const std::string& line);

// Feeds `input` to the tool's stream reader in pieces of `chunk` bytes (0: all
// at once) and compares the applied count and every stored byte with
// read_stream; the stored bytes are set back to zero afterwards. Returns an
// empty text when both agree, else what differs.
std::string compare_stream(quorvane::FileImage& image, const std::string& input, std::size_t chunk);

// Feeds `input` to the tool's reader twice: into `fast` as the tool reads it,
// in blocks that end at each of `cuts` (ascending, each copied to a buffer of
// its own size so that a read past a block's end is caught under
// AddressSanitizer), and into `general` whole with the fast path off, every
// line then taking the general scan. Compares the applied counts, the maps
// of named bytes and pages, and every byte of each page named on either
// side, then sets both back to zero. Returns an empty text when both agree,
// else what differs.
std::string compare_fast_path(quorvane::FileImage& fast, quorvane::FileImage& general, const std::string& input,
                              const std::vector<std::size_t>& cuts);

// Feeds `input` to the reader's listener sink (the one quorvane-list reads
// lists through) in blocks that end at each of `cuts`, each copied to a
// buffer of its own size, and compares what the listener is handed with
// read_stream: every piece, in order (each line taken and each piece passed
// over, carriage returns aside), the stores in order and the count. Returns
// an empty text when they agree, else what differs.
std::string compare_listener(const std::string& input, const std::vector<std::size_t>& cuts);

}  // namespace reference
