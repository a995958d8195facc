#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ulid.h"

namespace vemo {
namespace {

constexpr std::string_view ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::uint64_t decode_millis(std::string_view ulid) {
    std::uint64_t value = 0;
    for (char c : ulid.substr(0, 10)) {
        value = value << 5 | ALPHABET.find(c);
    }
    return value;
}

TEST(Ulid, KnownEncodings) {
    struct Case {
        std::uint64_t millis;
        Random80 random;
        const char* text;
    };
    const Case cases[] = {
        {0, {}, "00000000000000000000000000"},
        {0xFFFFFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
        {1, {}, "00000000010000000000000000"},
        {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 31}, "0000000000000000000000000Z"},
        // The random part starts right after the 48 clock bits.
        {0, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0000000000G000000000000000"},
        {1469918176385, {}, "01ARYZ6S41" "0000000000000000"},
        // Every digit differs, across both halves of the random part.
        {0x0123456789AB, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xAB, 0xCD}, "014D2PF2DB" "ZVEBN63PAGS11AYD"},
    };
    for (const Case& c : cases) {
        char out[ULID_TEXT_LENGTH];
        encode_ulid(c.millis, c.random, out);
        EXPECT_EQ(std::string_view(out, ULID_TEXT_LENGTH), c.text);
    }
}

TEST(Ulid, IdsHavePrefixAlphabetAndClock) {
    std::uint64_t before = unix_millis();
    FrameId frame = FrameId::make();
    std::string trace = trace_id();
    std::uint64_t after = unix_millis();
    for (std::string_view id : {frame.text(), std::string_view(trace)}) {
        ASSERT_EQ(id.size(), ID_TEXT_LENGTH);
        for (char c : id.substr(ID_PREFIX_LENGTH)) {
            EXPECT_NE(ALPHABET.find(c), std::string_view::npos) << id;
        }
        EXPECT_LE(id[ID_PREFIX_LENGTH], '7');
        std::uint64_t millis = decode_millis(id.substr(ID_PREFIX_LENGTH));
        EXPECT_GE(millis, before);
        EXPECT_LE(millis, after);
    }
    EXPECT_EQ(frame.text().substr(0, 4), "frm_");
    EXPECT_EQ(trace.substr(0, 4), "trc_");
}

// An id made at a given clock reading carries that millisecond, also when
// the thread's last id was of another millisecond (the clock digits it
// keeps are then stale) and when the reading is beyond 48 bits (its low 48
// bits are kept).
TEST(Ulid, IdOfGivenMillisecond) {
    struct Case {
        std::uint64_t millis;
        std::uint64_t encoded;
    };
    const Case cases[] = {
        {1'700'000'000'123, 1'700'000'000'123},
        {1'700'000'000'124, 1'700'000'000'124},
        {1'700'000'000'124, 1'700'000'000'124},
        {0, 0},
        {0xFFFFFFFFFFFF, 0xFFFFFFFFFFFF},
        {0x1000000000005, 5},
    };
    for (const Case& c : cases) {
        char out[ID_TEXT_LENGTH];
        make_id("frm_", out, c.millis);
        const std::string_view id(out, ID_TEXT_LENGTH);
        EXPECT_EQ(id.substr(0, 4), "frm_");
        EXPECT_EQ(decode_millis(id.substr(ID_PREFIX_LENGTH)), c.encoded) << c.millis;
    }
    const ClockReading reading{1'700'000'000, 999'999'999};
    EXPECT_EQ(reading.millis(), 1'700'000'000'999u);
    EXPECT_DOUBLE_EQ(reading.timestamp(), 1'700'000'000.999999999);
}

// Every position of the random part takes every digit of the alphabet, and
// nothing else: a digit mapped wrongly shows up as a foreign character or as
// a digit that never appears.
TEST(Ulid, RandomDigitsCoverTheAlphabet) {
    constexpr std::size_t RANDOM_DIGITS = 16;
    std::set<char> seen[RANDOM_DIGITS];
    for (int i = 0; i < 4000; ++i) {
        FrameId id = FrameId::make();
        std::string_view random = id.text().substr(ID_PREFIX_LENGTH + 10);
        ASSERT_EQ(random.size(), RANDOM_DIGITS);
        for (std::size_t d = 0; d < RANDOM_DIGITS; ++d) {
            ASSERT_NE(ALPHABET.find(random[d]), std::string_view::npos) << id.text();
            seen[d].insert(random[d]);
        }
    }
    for (std::size_t d = 0; d < RANDOM_DIGITS; ++d) {
        EXPECT_EQ(seen[d].size(), ALPHABET.size()) << "position " << d;
    }
}

// Ids made one after another across several milliseconds (the clock digits
// are reused within one) each carry the clock of their own making.
TEST(Ulid, ClockDigitsFollowTheClock) {
    std::uint64_t start = unix_millis();
    int checked = 0;
    while (unix_millis() < start + 5) {
        std::uint64_t before = unix_millis();
        FrameId id = FrameId::make();
        std::uint64_t after = unix_millis();
        std::uint64_t millis = decode_millis(id.text().substr(ID_PREFIX_LENGTH));
        ASSERT_GE(millis, before);
        ASSERT_LE(millis, after);
        ++checked;
    }
    EXPECT_GT(checked, 1);
}

// Ids compare equal only when all 30 characters are: a difference at any
// position, prefix and clock digits included, makes them unequal.
TEST(Ulid, FrameIdsDifferingAtAnyPositionAreUnequal) {
    static_assert(sizeof(FrameId) == ID_TEXT_LENGTH);
    const FrameId id = FrameId::make();
    FrameId same = id;
    EXPECT_TRUE(same == id);
    for (std::size_t i = 0; i < ID_TEXT_LENGTH; ++i) {
        FrameId other = id;
        reinterpret_cast<char*>(&other)[i] ^= 1;
        EXPECT_FALSE(other == id) << "position " << i;
        EXPECT_FALSE(id == other) << "position " << i;
    }
}

TEST(Ulid, UniqueAcrossThreads) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 20000;
    std::vector<std::vector<std::string>> made(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                made[t].emplace_back(FrameId::make().text());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> all;
    for (auto& ids : made) {
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

// The random part of a forked child's next id differs from the parent's.
TEST(Ulid, ForkedChildDoesNotRepeatTheParentsSequence) {
    (void)FrameId::make();  // seed this thread's generator before forking
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FrameId id = FrameId::make();
        ssize_t n = write(fds[1], id.data(), ID_TEXT_LENGTH);
        _exit(n == static_cast<ssize_t>(ID_TEXT_LENGTH) ? 0 : 1);
    }
    close(fds[1]);
    std::string parent(FrameId::make().text());
    char buffer[ID_TEXT_LENGTH];
    ASSERT_EQ(read(fds[0], buffer, sizeof buffer), static_cast<ssize_t>(ID_TEXT_LENGTH));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(std::string_view(buffer, ID_TEXT_LENGTH).substr(14), std::string_view(parent).substr(14));
}

}  // namespace
}  // namespace vemo
