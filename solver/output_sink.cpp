/*
 * Turns sink outcomes into WriteResults and implements three writers: standard output, an
 * in-memory string that can be set to fail, and the line-buffering OutputSink. OutputSink::write
 * splits each text at its last newline. It joins the complete lines to any held text and hands
 * that to the shared TextSink through pass_on and write_to, keeping the tail until a later
 * newline, kCapacity held bytes or flush. StringSink guards all its state with one mutex, and
 * refuse_locked must be called with it held.
 */
#include "solver/output_sink.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/panic.hpp"

namespace quorix::solver {

namespace {

Unexpected<WriteError> write_error(std::string message) { return Unexpected(WriteError{std::move(message)}); }

}  // namespace

// Every exception is caught, so a throwing sink reaches the caller as an error value; a false
// return and a throw differ only in the message.
WriteResult write_to(TextSink& sink, std::string_view chunk) {
  try {
    if (!sink.write(chunk)) return write_error("failed to write output");
  } catch (const std::exception& e) {
    return write_error(std::string("failed to write output: ") + e.what());
  } catch (...) {
    return write_error("failed to write output: unknown error");
  }
  return {};
}

WriteResult flush_sink(TextSink& sink) {
  try {
    if (!sink.flush()) return write_error("failed to flush output");
  } catch (const std::exception& e) {
    return write_error(std::string("failed to flush output: ") + e.what());
  } catch (...) {
    return write_error("failed to flush output: unknown error");
  }
  return {};
}

// ---- StdoutSink ----

bool StdoutSink::write(std::string_view chunk) {
  if (chunk.empty()) return true;
  // A short count from fwrite is reported as failure; bytes already written are not taken back.
  return std::fwrite(chunk.data(), 1, chunk.size(), stdout) == chunk.size();
}

bool StdoutSink::flush() { return std::fflush(stdout) == 0; }

// ---- StringSink ----

bool StringSink::refuse_locked() {
  // Each call while armed uses up one allowance: after fail_after(2), the first two calls pass and
  // every later one refuses.
  if (!failing_armed_) return false;
  if (ok_left_ > 0) {
    --ok_left_;
    return false;
  }
  return true;
}

bool StringSink::write(std::string_view chunk) {
  std::unique_lock lock(mutex_);
  // Counted before the refusal check, so refused writes are included in write_count.
  ++writes_;
  if (refuse_locked()) {
    if (mode_ == FailMode::Throw) throw std::runtime_error("StringSink: write refused");
    return false;
  }
  text_.append(chunk);
  return true;
}

bool StringSink::flush() {
  std::unique_lock lock(mutex_);
  // A flush uses up no allowance; it fails only once the allowances are gone, and a refused flush
  // is not counted.
  if (failing_armed_ && ok_left_ == 0) {
    if (mode_ == FailMode::Throw) throw std::runtime_error("StringSink: flush refused");
    return false;
  }
  ++flushes_;
  return true;
}

std::string StringSink::text() const {
  std::unique_lock lock(mutex_);
  return text_;
}

std::size_t StringSink::write_count() const {
  std::unique_lock lock(mutex_);
  return writes_;
}

std::size_t StringSink::flush_count() const {
  std::unique_lock lock(mutex_);
  return flushes_;
}

void StringSink::clear() {
  std::unique_lock lock(mutex_);
  text_.clear();
  writes_ = 0;
  flushes_ = 0;
}

void StringSink::fail_after(std::size_t ok_writes, FailMode mode) {
  std::unique_lock lock(mutex_);
  failing_armed_ = true;
  ok_left_ = ok_writes;
  mode_ = mode;
}

void StringSink::stop_failing() {
  std::unique_lock lock(mutex_);
  failing_armed_ = false;
}

// ---- OutputSink ----

OutputSink::OutputSink() : OutputSink(std::make_shared<StdoutSink>()) {}

OutputSink::OutputSink(std::shared_ptr<TextSink> sink) : sink_(std::move(sink)) {
  check(sink_ != nullptr, "OutputSink needs a destination");
  buffer_.reserve(kCapacity);
}

// The copy takes the destination but not the held text.
OutputSink::OutputSink(const OutputSink& other) : OutputSink(other.sink_) {}

OutputSink& OutputSink::operator=(const OutputSink& other) {
  if (this != &other) {
    sink_ = other.sink_;
    buffer_.clear();
  }
  return *this;
}

void OutputSink::set_sink(std::shared_ptr<TextSink> sink) {
  check(sink != nullptr, "OutputSink needs a destination");
  sink_ = std::move(sink);
  buffer_.clear();
}

WriteResult OutputSink::pass_on(std::string_view chunk) {
  check(sink_ != nullptr, "OutputSink used after being moved from");
  return write_to(*sink_, chunk);
}

WriteResult OutputSink::write(std::string_view text) {
  // Example: with "ab" held and text "c\nd\ne", the sink receives "abc\nd\n" in one chunk and "e"
  // stays held.
  const std::size_t last_newline = text.rfind('\n');
  if (last_newline != std::string_view::npos) {
    const std::string_view lines = text.substr(0, last_newline + 1);
    text.remove_prefix(last_newline + 1);
    WriteResult done;
    if (buffer_.empty()) {
      done = pass_on(lines);
    } else {
      buffer_.append(lines);
      done = pass_on(buffer_);
      buffer_.clear();
    }
    // On failure the held text was already cleared and the tail is not kept, so both are lost.
    if (!done) return done;
  }
  buffer_.append(text);
  // A line with no newline is passed on whole once the held text reaches 1024 bytes; it is never
  // split.
  if (buffer_.size() >= kCapacity) {
    WriteResult done = pass_on(buffer_);
    buffer_.clear();
    return done;
  }
  return {};
}

WriteResult OutputSink::flush() {
  if (!buffer_.empty()) {
    WriteResult done = pass_on(buffer_);
    buffer_.clear();
    if (!done) return done;
  }
  check(sink_ != nullptr, "OutputSink used after being moved from");
  return flush_sink(*sink_);
}

}  // namespace quorix::solver
