// Interpreter-free helpers of the value encoder: UTF-8 validation (which
// decides whether a C name can be used as text) and the inline stack.

#include <gtest/gtest.h>

#include <string>

#include "base/inline_stack.h"
#include "base/utf8.h"

namespace vemo {
namespace {

TEST(Utf8, AcceptsWhatTheInterpretersDecoderAccepts) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},          // U+20AC
        {"\xf0\x9f\x98\x80", true},      // U+1F600
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\xc3", false},                 // truncated
        {"\xc0\xaf", false},             // overlong
        {"\xe0\x80\xaf", false},         // overlong
        {"\xed\xa0\x80", false},         // surrogate
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\xff", false},
        {"ok\x80", false},               // stray continuation
        {"\xe2\x82", false},             // truncated at the end
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(is_valid_utf8(text), valid) << text;
    }
}

TEST(InlineStack, GrowsPastItsInlineSlotsKeepingOrder) {
    InlineStack<int, 4> stack;
    for (int i = 0; i < 100; ++i) {
        stack.push(i);
    }
    ASSERT_EQ(stack.size(), 100u);
    EXPECT_TRUE(stack.contains(63));
    EXPECT_FALSE(stack.contains(100));
    EXPECT_EQ(stack.pop(), 99);
    stack.shrink_to(10);
    EXPECT_EQ(stack.size(), 10u);
    EXPECT_EQ(stack.back(), 9);
    int sum = 0;
    for (int v : stack) {
        sum += v;
    }
    EXPECT_EQ(sum, 45);
}

}  // namespace
}  // namespace vemo
