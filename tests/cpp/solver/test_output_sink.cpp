// The line-buffered writer and its sinks: what reaches the destination when, long lines passed
// whole, text passed verbatim, and failures (false or thrown) reported as write errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "solver/output_sink.hpp"

namespace quorix::solver {
namespace {

// Keeps its own pointer to the StringSink so each test can read the destination's text, its write
// and flush counts, and switch its failures on and off, while the writer holds the same sink.
struct Fixture {
  std::shared_ptr<StringSink> sink = std::make_shared<StringSink>();
  OutputSink out{sink};
};

TEST(OutputSink, HoldsPartialLinesAndPassesCompleteOnesInOneChunk) {
  Fixture f;
  ASSERT_TRUE(f.out.write("iter  ").has_value());
  ASSERT_TRUE(f.out.write("pcost").has_value());
  EXPECT_EQ(f.sink->text(), "");
  EXPECT_EQ(f.out.pending(), 11u);
  // Everything up to the last newline leaves as one write: the 11 held bytes and "\nline two\n"
  // form a single chunk, and "three" (5 bytes) stays held until flush.
  ASSERT_TRUE(f.out.write("\nline two\nthree").has_value());
  EXPECT_EQ(f.sink->text(), "iter  pcost\nline two\n");
  EXPECT_EQ(f.sink->write_count(), 1u);
  EXPECT_EQ(f.out.pending(), 5u);
  ASSERT_TRUE(f.out.flush().has_value());
  EXPECT_EQ(f.sink->text(), "iter  pcost\nline two\nthree");
  EXPECT_EQ(f.sink->flush_count(), 1u);
  EXPECT_EQ(f.out.pending(), 0u);
}

TEST(OutputSink, LongTextIsPassedWholeNeverCut) {
  Fixture f;
  const std::string long_line(5000, 'x');
  ASSERT_TRUE(f.out.write(long_line + "\n").has_value());
  EXPECT_EQ(f.sink->text(), long_line + "\n");

  // Without a newline the held text is passed on once it reaches the capacity.
  f.sink->clear();
  // With no newline, the held text is not cut at the capacity: the whole run of capacity plus 10
  // bytes goes out in one piece and nothing stays held.
  const std::string no_newline(OutputSink::kCapacity + 10, 'y');
  ASSERT_TRUE(f.out.write(no_newline).has_value());
  EXPECT_EQ(f.sink->text(), no_newline);
  EXPECT_EQ(f.out.pending(), 0u);
}

TEST(OutputSink, TextIsPassedVerbatim) {
  Fixture f;
  const std::string tricky = "100% done %s %n %x {} {:>8} \\n \xe2\x94\x80 \t";
  ASSERT_TRUE(f.out.write(tricky).has_value());
  // The string_view keeps the embedded NUL that would end a C-string literal; the first write has
  // no newline, so it is held and leaves together with this line.
  ASSERT_TRUE(f.out.write(std::string_view("\0zero\n", 6)).has_value());
  EXPECT_EQ(f.sink->text(), tricky + std::string("\0zero\n", 6));
}

TEST(OutputSink, RefusedWriteIsAnErrorAndDropsHeldText) {
  Fixture f;
  ASSERT_TRUE(f.out.write("held ").has_value());
  // The next write to the destination is refused; the held "held " goes down with it, so pending
  // is 0 and it never shows up after recovery.
  f.sink->fail_after(0);
  const WriteResult r = f.out.write("line\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to write output");
  EXPECT_EQ(f.out.pending(), 0u);

  // The writer keeps working once the destination does.
  f.sink->stop_failing();
  ASSERT_TRUE(f.out.write("next\n").has_value());
  EXPECT_EQ(f.sink->text(), "next\n");
}

TEST(OutputSink, ThrowingSinkBecomesAWriteError) {
  Fixture f;
  // After one good write the sink throws; the writer appends the exception's text to the error
  // message, and flush errors use their own prefix.
  f.sink->fail_after(1, StringSink::FailMode::Throw);
  ASSERT_TRUE(f.out.write("one\n").has_value());
  const WriteResult r = f.out.write("two\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to write output: StringSink: write refused");

  const WriteResult fl = f.out.flush();
  ASSERT_FALSE(fl.has_value());
  EXPECT_EQ(fl.error().message, "failed to flush output: StringSink: flush refused");
  EXPECT_EQ(f.sink->text(), "one\n");
}

TEST(OutputSink, CopiesShareTheDestinationButNotHeldText) {
  Fixture f;
  ASSERT_TRUE(f.out.write("held").has_value());
  // The copy starts with nothing held, so the original's "held" never reaches the destination
  // ahead of the copy's line.
  OutputSink copy = f.out;
  EXPECT_EQ(copy.pending(), 0u);
  EXPECT_EQ(copy.sink(), f.out.sink());
  ASSERT_TRUE(copy.write("copy\n").has_value());
  EXPECT_EQ(f.sink->text(), "copy\n");
}

TEST(OutputSink, SetSinkRedirectsAndRejectsNull) {
  Fixture f;
  auto other = std::make_shared<StringSink>();
  ASSERT_TRUE(f.out.write("dropped").has_value());
  // Redirecting discards the held "dropped" instead of sending it to either sink; a null sink is
  // rejected both here and at construction.
  f.out.set_sink(other);
  ASSERT_TRUE(f.out.write("to other\n").has_value());
  EXPECT_EQ(other->text(), "to other\n");
  EXPECT_EQ(f.sink->text(), "");
  EXPECT_ANY_THROW(f.out.set_sink(nullptr));
  EXPECT_ANY_THROW(OutputSink{std::shared_ptr<TextSink>()});
}

}  // namespace
}  // namespace quorix::solver
