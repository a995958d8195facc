/*
 * Pins the exact bytes of the low-level MessagePack writers. Paired cases sit on both sides of
 * each size-class limit, so each value and header is checked for its smallest form. It also checks
 * that ext_header_bytes fills a fixed array with the same header write_ext_header appends, and
 * that ByteBuffer grows, erases, moves and appends short pieces without touching neighbouring
 * bytes. Results are compared as uppercase hex pairs joined by spaces.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/msgpack_write.h"

namespace vemo::msgpack {
namespace {

// For example, bytes 0xCD 0x01 0x00 become "CD 01 00", and an empty buffer gives "".
std::string hex(const ByteBuffer& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += digits[b.data()[i] >> 4];
        out += digits[b.data()[i] & 15];
    }
    return out;
}

struct Case {
    const char* name;
    std::function<void(ByteBuffer&)> write;
    std::string expected;  // hex
};

// Neighbouring cases straddle limits. -32 is a negative fixint (E0) but -33 needs int8 "D0 DF"
// (0xDF = 256 − 33). Arrays switch from fixarray 9F to "DC 00 10" at 16. Ext lengths 1, 2, 4, 8
// and 16 use fixext, so 3 and 0 fall back to ext8, written as C7, length, then type. For 70000 =
// 0x11170 ext32 gives "C9 00 01 11 70" and type -1 as FF.
TEST(MsgpackWrite, MostCompactForms) {
    const std::vector<Case> cases = {
        {"nil", [](ByteBuffer& b) { write_nil(b); }, "C0"},
        {"true", [](ByteBuffer& b) { write_bool(b, true); }, "C3"},
        {"0", [](ByteBuffer& b) { write_int(b, 0); }, "00"},
        {"127", [](ByteBuffer& b) { write_int(b, 127); }, "7F"},
        {"128", [](ByteBuffer& b) { write_int(b, 128); }, "CC 80"},
        {"255", [](ByteBuffer& b) { write_int(b, 255); }, "CC FF"},
        {"256", [](ByteBuffer& b) { write_int(b, 256); }, "CD 01 00"},
        {"65536", [](ByteBuffer& b) { write_int(b, 65536); }, "CE 00 01 00 00"},
        {"2^32", [](ByteBuffer& b) { write_uint(b, 1ull << 32); }, "CF 00 00 00 01 00 00 00 00"},
        {"-1", [](ByteBuffer& b) { write_int(b, -1); }, "FF"},
        {"-32", [](ByteBuffer& b) { write_int(b, -32); }, "E0"},
        {"-33", [](ByteBuffer& b) { write_int(b, -33); }, "D0 DF"},
        {"-128", [](ByteBuffer& b) { write_int(b, -128); }, "D0 80"},
        {"-129", [](ByteBuffer& b) { write_int(b, -129); }, "D1 FF 7F"},
        {"-32769", [](ByteBuffer& b) { write_int(b, -32769); }, "D2 FF FF 7F FF"},
        {"int64 min", [](ByteBuffer& b) { write_int(b, INT64_MIN); }, "D3 80 00 00 00 00 00 00 00"},
        {"1.5", [](ByteBuffer& b) { write_float64(b, 1.5); }, "CB 3F F8 00 00 00 00 00 00"},
        {"str 'a'", [](ByteBuffer& b) { write_str(b, "a"); }, "A1 61"},
        {"str 31", [](ByteBuffer& b) { write_str_header(b, 31); }, "BF"},
        {"str 32", [](ByteBuffer& b) { write_str_header(b, 32); }, "D9 20"},
        {"str 256", [](ByteBuffer& b) { write_str_header(b, 256); }, "DA 01 00"},
        {"str 65536", [](ByteBuffer& b) { write_str_header(b, 65536); }, "DB 00 01 00 00"},
        {"bin 0", [](ByteBuffer& b) { write_bin_header(b, 0); }, "C4 00"},
        {"bin 256", [](ByteBuffer& b) { write_bin_header(b, 256); }, "C5 01 00"},
        {"array 15", [](ByteBuffer& b) { write_array_header(b, 15); }, "9F"},
        {"array 16", [](ByteBuffer& b) { write_array_header(b, 16); }, "DC 00 10"},
        {"array 65536", [](ByteBuffer& b) { write_array_header(b, 65536); }, "DD 00 01 00 00"},
        {"map 15", [](ByteBuffer& b) { write_map_header(b, 15); }, "8F"},
        {"map 16", [](ByteBuffer& b) { write_map_header(b, 16); }, "DE 00 10"},
        {"ext 1", [](ByteBuffer& b) { write_ext_header(b, 6, 1); }, "D4 06"},
        {"ext 3", [](ByteBuffer& b) { write_ext_header(b, 6, 3); }, "C7 03 06"},
        {"ext 16", [](ByteBuffer& b) { write_ext_header(b, 4, 16); }, "D8 04"},
        {"ext 0", [](ByteBuffer& b) { write_ext_header(b, 4, 0); }, "C7 00 04"},
        {"ext 256", [](ByteBuffer& b) { write_ext_header(b, 127, 256); }, "C8 01 00 7F"},
        {"ext 70000", [](ByteBuffer& b) { write_ext_header(b, -1, 70000); }, "C9 00 01 11 70 FF"},
    };
    for (const Case& c : cases) {
        ByteBuffer b;
        c.write(b);
        EXPECT_EQ(hex(b), c.expected) << c.name;
    }
}

// The header filled in place (for payloads written before their length is
// known) is the one write_ext_header appends.
TEST(MsgpackWrite, ExtHeaderInPlaceMatchesAppended) {
    // The lengths cover every fixext size, their neighbours, and each ext8/ext16/ext32 boundary up
    // to the uint32 maximum.
    for (std::uint32_t len : {0u, 1u, 2u, 3u, 4u, 8u, 15u, 16u, 17u, 255u, 256u, 65535u, 65536u, 0xffffffffu}) {
        ByteBuffer appended;
        write_ext_header(appended, 6, len);
        // Six bytes hold the longest header: the ext32 marker, four length bytes and the type.
        std::uint8_t in_place[6] = {};
        std::size_t n = ext_header_bytes(in_place, 6, len);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(in_place), n), appended.view()) << len;
    }
}

TEST(ByteBuffer, GrowsAndEdits) {
    // A capacity of 4 makes the 1000 pushes grow the buffer repeatedly. erase(1, 998) drops 998
    // bytes from index 1, leaving the bytes pushed for 0 and 999. Moving empties the source, and
    // truncate(1) keeps only the 0 byte.
    ByteBuffer b(4);
    for (int i = 0; i < 1000; ++i) {
        b.push(static_cast<std::uint8_t>(i));
    }
    ASSERT_EQ(b.size(), 1000u);
    EXPECT_EQ(b.data()[999], static_cast<std::uint8_t>(999));
    b.erase(1, 998);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b.data()[1], static_cast<std::uint8_t>(999));
    ByteBuffer moved = std::move(b);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(moved.size(), 2u);
    moved.truncate(1);
    EXPECT_EQ(moved.view(), std::string_view("\0", 1));
}

// Short pieces of every length, each appended where the buffer is full, has
// exactly room for it, or has room to spare: the bytes held are the pieces,
// nothing around them is touched, and a full buffer grows.
TEST(ByteBuffer, AppendShortCopiesExactly) {
    const std::string source = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t n = 0; n <= 20; ++n) {
        for (std::size_t room : {std::size_t{0}, n, n + 16}) {
            ByteBuffer out(8 + room);
            out.append("########", 8);
            // The spare capacity is exactly room: 0 means the buffer is full, n an exact fit, and
            // n + 16 slack. The trailing "!" shows no byte past the piece was written or lost.
            ASSERT_EQ(out.capacity() - out.size(), room);
            out.append_short(source.data() + 3, n);
            out.append("!", 1);
            EXPECT_EQ(out.view(), "########" + source.substr(3, n) + "!") << "length " << n << ", room " << room;
        }
    }
}

}  // namespace
}  // namespace vemo::msgpack
