// The payload coders over plain memory of chosen geometry, and the scrambling.
#include "payload.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

// The geometry the helpers code over: plain memory, width * 3 colour bytes a row, rows
// width * channels bytes apart.
PixelCursor geometry;

// Sizes data as a picture of that geometry (channels bytes a pixel) and returns its start.
uint8_t *plain_image(uint32_t width, uint32_t height, uint8_t channels, Bytes *data) {
    data->resize(size_t{width} * height * channels);
    geometry = {data->data(), 0, width * 3, uint64_t{width} * channels};
    return data->data();
}

// A cursor of that geometry at (row, x).
PixelCursor at(uint8_t *row, uint32_t x) {
    PixelCursor cursor = geometry;
    cursor.row = row;
    cursor.x = x;
    return cursor;
}

// The byte road, a callback a byte.
uint8_t *embed(const Bytes &bytes, uint8_t *row, uint32_t *x, const Bytes &password = Bytes()) {
    PixelCursor cursor = at(row, *x);
    embed_stream(source_from_memory, const_cast<uint8_t *>(bytes.data()),
                 static_cast<uint32_t>(bytes.size()), &cursor,
                 password.empty() ? nullptr : password.data(),
                 static_cast<uint32_t>(password.size()));
    *x = cursor.x;
    return cursor.row;
}

Bytes extract(size_t count, uint8_t **row, uint32_t *x, const Bytes &password = Bytes()) {
    Bytes out(count);
    PixelCursor cursor = at(*row, *x);
    extract_stream(sink_to_memory, out.data(), static_cast<uint32_t>(count), &cursor,
                   password.empty() ? nullptr : password.data(),
                   static_cast<uint32_t>(password.size()));
    *row = cursor.row;
    *x = cursor.x;
    return out;
}

TEST(Coders, WorkedExampleWritesPairsLowFirst) {
    Bytes pixels = {0x7F, 0x80, 0x33, 0xFE, 0x11, 0x22};
    uint8_t *data = plain_image(2, 1, 3, &pixels);
    uint32_t x = 0;
    embed({0xB4}, data, &x);
    EXPECT_EQ(Bytes(data, data + 6), (Bytes{0x7C, 0x81, 0x33, 0xFE, 0x11, 0x22}));
    x = 0;
    uint8_t *row = data;
    EXPECT_EQ(extract(1, &row, &x), Bytes{0xB4});
}

TEST(Coders, HeaderOfA300ByteFileWithA5ByteName) {
    // Eleven pixels: the two fields' 32 colour bytes in one row.
    Bytes pixels(11 * 3, 0xFF);
    uint8_t *data = plain_image(11, 1, 3, &pixels);
    uint32_t x = 0;
    uint32_t file_length = 300, name_length = 5;
    uint8_t *row = embed(Bytes(reinterpret_cast<uint8_t *>(&file_length),
                               reinterpret_cast<uint8_t *>(&file_length) + 4),
                         data, &x);
    embed(Bytes(reinterpret_cast<uint8_t *>(&name_length),
                reinterpret_cast<uint8_t *>(&name_length) + 4),
          row, &x);
    const uint8_t expected_pairs[20] = {0, 3, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0};
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(data[i] & 3, expected_pairs[i]) << "colour byte " << i;
        EXPECT_EQ(data[i] & 0xFC, 0xFC);
    }
    EXPECT_EQ(payload_bytes(Bytes(data, data + 32), 8),
              (Bytes{0x2C, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}));
}

TEST(Coders, CursorCrossesAndEndsRowsAsTheGeometrySays) {
    // Width 3 (9 colour bytes a row): payload byte 2 spans the row end.
    Bytes pixels(3 * 4 * 3, 0);
    uint8_t *data = plain_image(3, 4, 3, &pixels);
    uint32_t x = 0;
    uint8_t *row = embed({0x00, 0x00, 0xFF}, data, &x);
    EXPECT_EQ(row, data + 9);
    EXPECT_EQ(x, 3u);
    EXPECT_EQ(data[8] & 3, 3);
    EXPECT_EQ(data[9] & 3, 3);
    EXPECT_EQ(data[11] & 3, 3);
    EXPECT_EQ(data[12] & 3, 0);

    // Width 4 (12 colour bytes): three bytes from a row start end on the next row.
    Bytes wider(4 * 3 * 3, 0);
    data = plain_image(4, 3, 3, &wider);
    x = 0;
    row = embed({1, 2, 3}, data, &x);
    EXPECT_EQ(row, data + 12);
    EXPECT_EQ(x, 0u);
    row = embed({4}, row, &x);
    EXPECT_EQ(x, 4u);
    uint8_t *back = data;
    x = 0;
    EXPECT_EQ(extract(4, &back, &x), (Bytes{1, 2, 3, 4}));
}

// These counters show whether the coder ran a callback at all. They are never reset, so the check
// for 0 relies on no other test using these two callbacks.
int source_calls = 0;
uint8_t counting_source(void *) {
    source_calls++;
    return 0xFF;
}
int sink_calls = 0;
void counting_sink(void *, uint8_t) {
    sink_calls++;
}

TEST(Coders, CountZeroTouchesNothing) {
    Bytes pixels(12, 0x55);
    uint8_t *data = plain_image(2, 2, 3, &pixels);
    PixelCursor cursor = at(data + 6, 5);
    embed_stream(counting_source, nullptr, 0, &cursor, nullptr, 0);
    extract_stream(counting_sink, nullptr, 0, &cursor, nullptr, 0);
    embed_from_memory(nullptr, 0, &cursor, nullptr, 0);
    extract_to_memory(nullptr, 0, &cursor, nullptr, 0);
    EXPECT_EQ(cursor.row, data + 6);
    EXPECT_EQ(cursor.x, 5u);
    EXPECT_EQ(source_calls + sink_calls, 0);
    EXPECT_EQ(Bytes(data, data + 12), Bytes(12, 0x55));
}

// A sink that keeps what it is handed, a byte a call.
void keeping_sink(void *context, uint8_t byte) {
    // The coder hands a callback the address of its context pointer, not the pointer itself, so
    // one more dereference is needed to reach the vector.
    static_cast<Bytes *>(*static_cast<void **>(context))->push_back(byte);
}

TEST(Coders, ByteRoadAndMemoryRoadGiveTheSameBytes) {
    // Rows of 21 and of 120 colour bytes (RGB), and the same a row apart with the rest
    // unused (RGBA): groups that cross rows at every column of the narrow rows and at the
    // columns around the wide steps' ends in the wide ones, with passwords of every kind
    // of length.
    for (uint32_t width : {7u, 40u}) {
        std::vector<uint32_t> columns;
        for (uint32_t column = 0; column < 16; column++) {
            columns.push_back(column);
        }
        if (width == 40) {
            columns.insert(columns.end(), {52, 55, 56, 57, 63, 64, 65, 103, 104, 105, 119});
        }
        for (int channel_count : {3, 4}) {
            uint8_t channels = static_cast<uint8_t>(channel_count);
            for (uint32_t column : columns) {
                for (uint32_t password_length : {0u, 1u, 3u, 255u}) {
                    SCOPED_TRACE(testing::Message()
                                 << width << " wide, " << channels << " channels, column " << column
                                 << ", password " << password_length);
                    Rgb noise = noisy_rgb(width, 30, column + 7 * password_length);
                    Bytes pixels = noise.pixels;
                    pixels.resize(size_t{width} * 30 * channels, 0x5A);
                    uint8_t *data = plain_image(width, 30, channels, &pixels);
                    Bytes password = random_bytes(password_length, column);
                    const uint8_t *key = password_length > 0 ? password.data() : nullptr;
                    const uint32_t count = 130;
                    Bytes handed;
                    PixelCursor by_byte = at(data, column), in_bulk = at(data, column);
                    extract_stream(keeping_sink, &handed, count, &by_byte, key, password_length);
                    Bytes made(count);
                    extract_to_memory(made.data(), count, &in_bulk, key, password_length);
                    EXPECT_EQ(handed, made);
                    EXPECT_EQ(by_byte.row, in_bulk.row);
                    EXPECT_EQ(by_byte.x, in_bulk.x);
                    // Embedding: the same colour bytes by either road.
                    Bytes file = random_bytes(count, column + 1);
                    Bytes bulk_pixels = pixels;
                    by_byte = at(data, column);
                    embed_stream(source_from_memory, file.data(), count, &by_byte, key,
                                 password_length);
                    in_bulk = at(bulk_pixels.data(), column);
                    embed_from_memory(file.data(), count, &in_bulk, key, password_length);
                    EXPECT_EQ(pixels, bulk_pixels);
                    EXPECT_EQ(by_byte.row - data, in_bulk.row - bulk_pixels.data());
                    EXPECT_EQ(by_byte.x, in_bulk.x);
                }
            }
        }
    }
}

TEST(Coders, FieldsInFourCallsLandWhereOneCallPutsThem) {
    Bytes payload = {9, 0, 0, 0, 3, 0, 0, 0, 'a', '/', 'b', 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Rgb noise = noisy_rgb(7, 5, 3);
    Bytes one = noise.pixels, four = noise.pixels;
    uint32_t x = 0;
    embed(payload, plain_image(7, 5, 3, &one), &x);

    uint8_t *row = plain_image(7, 5, 3, &four);
    x = 0;
    for (auto [from, to] : {std::pair{0, 4}, {4, 8}, {8, 11}, {11, 20}}) {
        row = embed(Bytes(payload.begin() + from, payload.begin() + to), row, &x);
    }
    EXPECT_EQ(four, one);
}

TEST(Coders, EveryValueAtEveryGroupPositionKeepsTheUpperBits) {
    Rgb noise = noisy_rgb(23, 17, 8); // 1173 colour bytes: room for 4 lead bytes and 0..255
    for (size_t lead = 0; lead < 4; lead++) {
        Bytes pixels = noise.pixels;
        uint8_t *data = plain_image(23, 17, 3, &pixels);
        Bytes payload(lead, 0xA5);
        for (int v = 0; v < 256; v++) {
            payload.push_back(static_cast<uint8_t>(v));
        }
        // Fewer than the image holds, so that bytes after the payload can be checked.
        uint32_t x = 0;
        embed(payload, data, &x);
        for (size_t i = 0; i < pixels.size(); i++) {
            ASSERT_EQ(data[i] & 0xFC, noise.pixels[i] & 0xFC) << "colour byte " << i;
            if (i >= payload.size() * 4) {
                ASSERT_EQ(data[i], noise.pixels[i]) << "after the payload " << i;
            }
        }
        uint8_t *row = data;
        x = 0;
        EXPECT_EQ(extract(payload.size(), &row, &x), payload);
    }
}

TEST(Coders, WiderRowStepUsesOnlyTheFirstWidthTimesThreeBytes) {
    // RGBA: rows 16 bytes apart, 12 used; the alpha-side bytes keep their values.
    Bytes pixels(4 * 4 * 3, 0xEE);
    uint8_t *data = plain_image(4, 3, 4, &pixels);
    Bytes payload = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint32_t x = 0;
    uint8_t *end = embed(payload, data, &x);
    EXPECT_EQ(end, data + 32);
    EXPECT_EQ(x, 8u);
    for (int r = 0; r < 3; r++) {
        for (int i = 0; i < 16; i++) {
            uint8_t expected = (r * 12 + i < 32 && i < 12) ? 0xEC : 0xEE;
            EXPECT_EQ(data[r * 16 + i], expected) << "row " << r << " byte " << i;
        }
    }
}

TEST(Scrambling, Rotations) {
    // The count works modulo 8: 8 leaves the byte alone, 12 acts as 4 and swaps the halves of
    // 0x12, and 255 acts as 7, so a left turn of 0xF0 equals a right turn by one, 0x78.
    EXPECT_EQ(rotl8(0x81, 1), 0x03);
    EXPECT_EQ(rotr8(0x81, 1), 0xC0);
    EXPECT_EQ(rotl8(0x12, 8), 0x12);
    EXPECT_EQ(rotr8(0x12, 12), 0x21);
    EXPECT_EQ(rotl8(0xF0, 255), 0x78);
}

// Stored bytes of payload scrambled with password, read raw.
Bytes stored_bytes(const Bytes &payload, const Bytes &password, bool null_password = false) {
    Bytes pixels(payload.size() * 4, 0);
    uint8_t *data = plain_image(static_cast<uint32_t>(payload.size() * 4 / 3 + 1), 1, 3, &pixels);
    PixelCursor cursor = at(data, 0);
    embed_stream(source_from_memory, const_cast<uint8_t *>(payload.data()),
                 static_cast<uint32_t>(payload.size()), &cursor,
                 null_password ? nullptr : password.data(), static_cast<uint32_t>(password.size()));
    return payload_bytes(Bytes(data, data + payload.size() * 4), payload.size());
}

TEST(Scrambling, UnscrambleUndoesScrambleForEveryLengthAndValue) {
    Bytes values;
    for (int v = 0; v < 256; v++) {
        values.push_back(static_cast<uint8_t>(v));
    }
    for (uint32_t length = 1; length <= 255; length++) {
        Bytes password;
        for (uint32_t i = 0; i < length; i++) {
            password.push_back(static_cast<uint8_t>(i * 37 + length));
        }
        Bytes pixels(values.size() * 4, 0);
        uint8_t *data = plain_image(256 * 4 / 3 + 1, 1, 3, &pixels);
        uint32_t x = 0;
        embed(values, data, &x, password);
        uint8_t *row = data;
        x = 0;
        ASSERT_EQ(extract(values.size(), &row, &x, password), values) << "length " << length;
    }
}

TEST(Scrambling, WhatTheStoredBytesAre) {
    Bytes file = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x5A, 0x33, 0xC4, 0x10, 0x20};
    // Length a multiple of 8: XOR only, the password used again after 8 bytes; a byte of
    // 0x80 and more inverts bit 7.
    Bytes eight = {0x80, 1, 2, 3, 4, 5, 6, 0xFF};
    Bytes stored = stored_bytes(file, eight);
    for (size_t i = 0; i < file.size(); i++) {
        EXPECT_EQ(stored[i], file[i] ^ eight[i % 8]) << i;
    }
    // One byte: XOR, then a right rotation by one.
    stored = stored_bytes(file, {0x3C});
    for (size_t i = 0; i < file.size(); i++) {
        EXPECT_EQ(stored[i], rotr8(static_cast<uint8_t>(file[i] ^ 0x3C), 1)) << i;
    }
    // A password whose first byte is zero has length 0 and changes nothing.
    EXPECT_EQ(stored_bytes(file, {}, true), file);
    Bytes zero_first = {0x00};
    Bytes pixels(file.size() * 4, 0);
    uint8_t *data = plain_image(static_cast<uint32_t>(file.size() * 4 / 3 + 1), 1, 3, &pixels);
    PixelCursor cursor = at(data, 0);
    embed_stream(source_from_memory, file.data(), static_cast<uint32_t>(file.size()), &cursor,
                 zero_first.data(), 0);
    EXPECT_EQ(payload_bytes(Bytes(data, data + file.size() * 4), file.size()), file);
}

TEST(Scrambling, WrongPasswordsGiveDefinedWrongBytes) {
    Bytes file = {0x10, 0x92, 0xFF, 0x00, 0x41};
    Bytes right = {'a', 'b', 'c'}, same_length = {'x', 'y', 'z'}, longer = {'a', 'b', 'c', 'd'};
    Bytes pixels(file.size() * 4, 0);
    uint8_t *data = plain_image(static_cast<uint32_t>(file.size() * 4 / 3 + 1), 1, 3, &pixels);
    uint32_t x = 0;
    embed(file, data, &x, right);
    uint8_t *row = data;
    x = 0;
    Bytes got = extract(file.size(), &row, &x, same_length);
    for (size_t i = 0; i < file.size(); i++) {
        EXPECT_EQ(got[i], file[i] ^ right[i % 3] ^ same_length[i % 3]);
    }
    row = data;
    x = 0;
    got = extract(file.size(), &row, &x, longer);
    for (size_t i = 0; i < file.size(); i++) {
        uint8_t scrambled = rotr8(static_cast<uint8_t>(file[i] ^ right[i % 3]), 3);
        EXPECT_EQ(got[i], rotl8(scrambled, 4) ^ longer[i % 4]);
    }
}

} // namespace
