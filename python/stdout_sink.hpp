// python/stdout_sink.hpp — write_python_stdout: the text sink that hands the solver's output to
// Python's sys.stdout, taking the interpreter lock for each write (the solve itself runs without
// it). Chunks are written verbatim; a flush calls sys.stdout.flush() directly.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "solver/output_sink.hpp"

namespace quorix::python {

class PythonStdoutSink final : public solver::TextSink {
 public:
  PythonStdoutSink() = default;
  ~PythonStdoutSink() override;
  PythonStdoutSink(const PythonStdoutSink&) = delete;
  PythonStdoutSink& operator=(const PythonStdoutSink&) = delete;

  bool write(std::string_view chunk) override;
  bool flush() override;

  // With the interpreter lock held: if a write or flush raised a Python exception since the last
  // call, makes the first one the pending Python error and returns true. Later ones are dropped.
  bool restore_first_error();
  // With the interpreter lock held: forgets any stored exception.
  void clear_error();

 private:
  void keep_error();  // lock held, Python error pending
  std::mutex mutex_;  // guards the three references below (never held while taking the interpreter lock)
  void* type_ = nullptr;
  void* value_ = nullptr;
  void* traceback_ = nullptr;
};

// Writes `text` to sys.stdout verbatim (interpreter lock taken here); false if the write raised
// (the exception is printed as unraisable).
bool write_python_stdout(std::string_view text);

}  // namespace quorix::python
