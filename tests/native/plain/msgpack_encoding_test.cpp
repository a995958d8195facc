// The fixed-key writers of frame records and the record clock.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/internal_error.h"
#include "base/msgpack_encoding.h"
#include "base/wall_clock.h"

namespace vemo::msgpack {
namespace {

// Bytes as text: printable ASCII kept, everything else as <XX>.
std::string shown(const ByteBuffer& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::uint8_t c = b.data()[i];
        // '<' is escaped as well, so a literal '<' in the payload can't be read as the start of an
        // escape: "<string>" shows as "<3C>string>".
        if (c >= 0x20 && c < 0x7f && c != '<') {
            out += static_cast<char>(c);
        } else {
            out += '<';
            out += digits[c >> 4];
            out += digits[c & 15];
            out += '>';
        }
    }
    return out;
}

// A full-length frame id. Its 30 bytes give the fixstr header <BE> (0xA0 | 30) in the call-site
// cases.
const std::string ID = "frm_01HZZZZZZZZZZZZZZZZZZZZZZZ";

struct Case {
    const char* name;
    std::function<void(ByteBuffer&)> write;
    std::string expected;
};

TEST(MsgpackEncoding, KeyValuePairs) {
    // With 27 bytes, the formatted "path:line" lands at 31 bytes with ":123" (fixstr <BF>) or 32
    // bytes with ":1234". At 32 it is written as <D9> and then the length byte 0x20, which shown
    // prints as a space.
    const std::string path27(27, 'p');
    const std::vector<Case> cases = {
        {"str", [](ByteBuffer& b) { write_str_pair(b, "co_name", "f"); }, "<A7>co_name<A1>f"},
        {"str none", [](ByteBuffer& b) { write_str_pair(b, "qualname", std::nullopt); }, "<A8>qualname<C0>"},
        {"str empty", [](ByteBuffer& b) { write_str_pair(b, "k", ""); }, "<A1>k<A0>"},
        {"f64", [](ByteBuffer& b) { write_f64_pair(b, "timestamp", 1.5); },
         "<A9>timestamp<CB>?<F8><00><00><00><00><00><00>"},
        {"int small", [](ByteBuffer& b) { write_int_pair(b, "n", 5); }, "<A1>n<05>"},
        {"int 128", [](ByteBuffer& b) { write_int_pair(b, "n", 128); }, "<A1>n<CC><80>"},
        {"int 2^32", [](ByteBuffer& b) { write_int_pair(b, "n", 1ull << 32); },
         "<A1>n<CF><00><00><00><01><00><00><00><00>"},
        {"int none", [](ByteBuffer& b) { write_int_pair(b, "n", std::nullopt); }, "<A1>n<C0>"},
        {"path", [](ByteBuffer& b) { write_frame_path_pair(b, "app/views.py", 42); }, "<A4>path<AF>app/views.py:42"},
        {"path no line", [](ByteBuffer& b) { write_frame_path_pair(b, "<string>", std::nullopt); },
         "<A4>path<AD><3C>string>:None"},
        {"path line 0", [](ByteBuffer& b) { write_frame_path_pair(b, "", 0); }, "<A4>path<A2>:0"},
        {"path int32 max", [](ByteBuffer& b) { write_frame_path_pair(b, "a", INT32_MAX); },
         "<A4>path<AC>a:2147483647"},
        // 27 + ":" + 4 digits = 32 bytes: the first length that needs str 8.
        {"path str8", [&](ByteBuffer& b) { write_frame_path_pair(b, path27, 1234); },
         "<A4>path<D9> " + path27 + ":1234"},
        {"path 31", [&](ByteBuffer& b) { write_frame_path_pair(b, path27, 123); }, "<A4>path<BF>" + path27 + ":123"},
        {"qualname", [](ByteBuffer& b) { write_frame_qualname_pair(b, "app.views", "Index.get"); },
         "<A8>qualname<B3>app.views.Index.get"},
        {"qualname empty", [](ByteBuffer& b) { write_frame_qualname_pair(b, "", ""); }, "<A8>qualname<A1>."},
        {"no call site", [](ByteBuffer& b) { write_user_code_call_site(b, std::nullopt); },
         "<B3>user_code_call_site<C0>"},
        {"call site", [](ByteBuffer& b) { write_user_code_call_site(b, CallSite{ID, 7}); },
         "<B3>user_code_call_site<82><AD>call_frame_id<BE>" + ID + "<AB>line_number<07>"},
        {"call site no line", [](ByteBuffer& b) { write_user_code_call_site(b, CallSite{ID, std::nullopt}); },
         "<B3>user_code_call_site<82><AD>call_frame_id<BE>" + ID + "<AB>line_number<C0>"},
        {"call site line 300", [](ByteBuffer& b) { write_user_code_call_site(b, CallSite{ID, 300}); },
         "<B3>user_code_call_site<82><AD>call_frame_id<BE>" + ID + "<AB>line_number<CD><01>,"},
        {"call site negative line", [](ByteBuffer& b) { write_user_code_call_site(b, CallSite{ID, -40}); },
         "<B3>user_code_call_site<82><AD>call_frame_id<BE>" + ID + "<AB>line_number<D0><D8>"},
    };
    for (const Case& c : cases) {
        ByteBuffer b;
        b.push(0x90);  // the pair is appended after what the buffer holds
        c.write(b);
        // The expected bytes follow the leading 0x90, showing the writers append to the buffer
        // instead of resetting it.
        EXPECT_EQ(shown(b), "<90>" + c.expected) << c.name;
    }
}

TEST(MsgpackEncoding, CallSiteIdMustBeAFullId) {
    ByteBuffer b;
    // A call frame id shorter than the full length is rejected with InternalError instead of being
    // written.
    EXPECT_THROW(write_user_code_call_site(b, CallSite{"frm_short", 1}), InternalError);
}

TEST(WallClock, TimestampIsSecondsSinceTheEpoch) {
    // std::time may read the kernel's coarse clock, which lags the real-time
    // clock by up to a tick: bound the stamp with the same clock it reads.
    auto whole_seconds = [] {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<double>(now.tv_sec);
    };
    double before = whole_seconds();
    double stamp = timestamp();
    // The +1 admits the fraction of a second the stamp may carry beyond the whole seconds read
    // afterwards.
    double after = whole_seconds() + 1;
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    UnixTime now = unix_time();
    // unix_time splits the time into seconds and nanoseconds, and the nanosecond part must stay
    // below one second.
    EXPECT_LT(now.nanoseconds, 1000000000u);
}

}  // namespace
}  // namespace vemo::msgpack
