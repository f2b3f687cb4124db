// The page buffer: growth in 4096-byte steps with one spare byte, Detach,
// Reset, and the context's insertion of absent and empty texts.
#include "host/page_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "host/request_context.h"

namespace vesk {
namespace {

TEST(PageStream, GrowsInStepsKeepingASpareByte) {
  struct {
    uint32_t bytes;
    uint32_t capacity;
  } cases[] = {{1, 4096}, {4095, 4096}, {4096, 8192}, {8191, 8192}, {8192, 12288}};
  for (auto c : cases) {
    CPageStream stream;
    stream << std::string(c.bytes, 'x');
    EXPECT_EQ(stream.capacity(), c.capacity) << c.bytes;
    EXPECT_EQ(stream.length(), c.bytes);
    EXPECT_EQ(stream.position(), c.bytes);
  }
}

TEST(PageStream, GrowsAcrossManySmallWritesKeepingContent) {
  CPageStream stream;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    std::string piece = std::to_string(i) + ",";
    stream << piece;
    expected += piece;
  }
  EXPECT_EQ(stream.view(), expected);
  EXPECT_EQ(stream.capacity() % CPageStream::kGrowBy, 0u);
  EXPECT_GT(stream.capacity(), stream.length());
}

TEST(PageStream, DetachHandsOverATerminatedBufferAndEmpties) {
  CPageStream stream;
  stream << std::string(4095, 'a');
  DetachedPage page = stream.Detach();
  ASSERT_TRUE(page.data);
  EXPECT_EQ(page.length, 4095u);
  EXPECT_EQ(page.data.get()[4095], '\0');
  EXPECT_EQ(stream.data(), nullptr);
  EXPECT_EQ(stream.length(), 0u);
  EXPECT_EQ(stream.capacity(), 0u);
  EXPECT_FALSE(stream.Detach().data) << "nothing left to detach";
}

// A sent page of the common size gives its buffer to a next page that
// grows to that size; a page of another size gets one of its own.
TEST(PageStream, ASentPagesBufferServesANextPageOfItsSize) {
  CPageStream earlier[4];  // hold whatever earlier pages left kept
  for (CPageStream& stream : earlier) stream.Reserve(6000);
  CPageStream sent;
  sent << std::string(5000, 'a');
  DetachedPage page = sent.Detach();
  ASSERT_EQ(page.capacity, CPageStream::kKeptCapacity);
  const char* buffer = page.data.get();
  CPageStream::Recycle(std::move(page));

  CPageStream small;
  small << "b";
  EXPECT_NE(small.data(), buffer);
  CPageStream next;
  next.Reserve(6000);
  EXPECT_EQ(next.data(), buffer);
  EXPECT_EQ(next.capacity(), CPageStream::kKeptCapacity);
  next << "c";
  EXPECT_EQ(next.view(), "c");
  CPageStream after;
  after.Reserve(6000);
  EXPECT_NE(after.data(), buffer) << "a kept buffer serves one page";
}

TEST(PageStream, ResetKeepsTheBuffer) {
  CPageStream stream;
  stream << "hello";
  const char* buffer = stream.data();
  stream.Reset();
  EXPECT_EQ(stream.length(), 0u);
  EXPECT_EQ(stream.data(), buffer);
  stream << "hi";
  EXPECT_EQ(stream.view(), "hi");
}

TEST(RequestContext, AbsentAndEmptyTextsChangeNothing) {
  EXTENSION_CONTROL_BLOCK ecb{};
  CRequestContext context(ecb);
  context << "no stream yet";  // ignored: the context has no stream
  context.stream = &context.page;
  const char* absent = nullptr;
  context << absent << "" << std::string();
  EXPECT_EQ(context.stream->data(), nullptr) << "empty texts allocate nothing";
  context << "a" << 42 << std::string_view("b") << int64_t{-7};
  EXPECT_EQ(context.stream->view(), "a42b-7");
}

TEST(RequestContext, WriteHeaderMarksTheHeaderPart) {
  EXTENSION_CONTROL_BLOCK ecb{};
  CRequestContext context(ecb);
  context.stream = &context.page;
  EXPECT_EQ(context.headerEnd, 0u);
  context.WriteHeader("Content-Type: text/html\r\n");
  context << "<p>";
  EXPECT_EQ(context.headerEnd, 25u);
}

}  // namespace
}  // namespace vesk
