// solver/output_sink.hpp — where the solver's text goes. A `TextSink` is a destination of text
// chunks (the process's standard output, an in-memory string, later Python's sys.stdout); an
// `OutputSink` is the line-buffered writer a solver holds in front of one. Nothing here formats
// text or interprets it: chunks are passed on byte for byte, whatever their length.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace quorix::solver {

// Why a write did not reach its destination.
struct WriteError {
  std::string message;
};
using WriteResult = Expected<void, WriteError>;

// A destination of text. Implementations may report failure by returning false or by throwing;
// the writers below turn either into a WriteError.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // Hands `chunk` on whole; false when it could not be written.
  virtual bool write(std::string_view chunk) = 0;
  // Pushes on whatever the destination itself buffers; false on failure.
  virtual bool flush() { return true; }
};

// Writes `chunk` to `sink`, turning a false result or an exception into a WriteError.
WriteResult write_to(TextSink& sink, std::string_view chunk);
// Flushes `sink` likewise.
WriteResult flush_sink(TextSink& sink);

// The process's standard output (C stdio), not Python's sys.stdout.
class StdoutSink final : public TextSink {
 public:
  bool write(std::string_view chunk) override;
  bool flush() override;
};

// Collects text in memory, for tests. Thread-safe. Can be told to fail, to exercise the error paths.
class StringSink final : public TextSink {
 public:
  enum class FailMode { ReturnFalse, Throw };

  bool write(std::string_view chunk) override;
  bool flush() override;

  std::string text() const;          // everything written so far
  std::size_t write_count() const;   // chunks received (failed ones included)
  std::size_t flush_count() const;   // successful flushes
  void clear();
  // Every write after the next `ok_writes` successful ones fails (returns false or throws
  // std::runtime_error "StringSink: write refused"); flushes fail alike once failing.
  void fail_after(std::size_t ok_writes, FailMode mode = FailMode::ReturnFalse);
  void stop_failing();

 private:
  bool refuse_locked();
  mutable std::mutex mutex_;
  std::string text_;
  std::size_t writes_ = 0;
  std::size_t flushes_ = 0;
  bool failing_armed_ = false;
  std::size_t ok_left_ = 0;
  FailMode mode_ = FailMode::ReturnFalse;
};

// Line-buffered writer in front of a TextSink: text is held until a newline arrives (or the held
// text reaches kCapacity bytes) and then passed on in one chunk that ends at the last newline.
// Long lines are passed on whole, never cut. Copies share the destination and start empty.
class OutputSink {
 public:
  static constexpr std::size_t kCapacity = 1024;

  OutputSink();  // the process's standard output
  explicit OutputSink(std::shared_ptr<TextSink> sink);
  OutputSink(const OutputSink& other);
  OutputSink& operator=(const OutputSink& other);
  OutputSink(OutputSink&&) noexcept = default;
  OutputSink& operator=(OutputSink&&) noexcept = default;

  // Replaces the destination; text still held for the old one is dropped.
  void set_sink(std::shared_ptr<TextSink> sink);
  const std::shared_ptr<TextSink>& sink() const { return sink_; }

  // Appends `text`; passes every complete line on. On failure the held text is dropped.
  WriteResult write(std::string_view text);
  // Passes everything held on, then flushes the destination.
  WriteResult flush();
  // Bytes held back waiting for a newline.
  std::size_t pending() const { return buffer_.size(); }

 private:
  WriteResult pass_on(std::string_view chunk);
  std::shared_ptr<TextSink> sink_;
  std::string buffer_;
};

}  // namespace quorix::solver
