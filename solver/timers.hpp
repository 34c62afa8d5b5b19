// solver/timers.hpp — the solver's tree of named stopwatches ("setup" > "presolve", "solve" >
// "IP iteration" > "kkt solve", ...). Timers nest by the order in which they are started; a reading
// shows the time accumulated up to the last stop or pause. Printing pauses every running timer so
// that writing text is not counted. Also the duration notation shared with the closing report.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "solver/output_sink.hpp"

namespace quorix::solver {

using Nanoseconds = std::chrono::nanoseconds;  // int64: ~292 years before the overflow check fires
using MonotonicClock = std::chrono::steady_clock;

// ---- Duration notation: "1.5s", "12.345678ms", "3µs", "850ns", "0ns". ----

// The largest unit among s, ms, µs (U+00B5) and ns in which the value is at least 1 (ns for zero),
// with the fractional digits down to the nanosecond and trailing zeros dropped.
std::string format_duration(std::uint64_t seconds, std::uint32_t nanos);
std::string format_duration(Nanoseconds d);  // negative durations print as 0ns
// Seconds as a float, rounded to whole nanoseconds (ties to even), printed as above. NaN and
// negative values print as "0ns"; values beyond the range saturate.
std::string format_duration_seconds(double seconds);

// ---- The timer tree ----

class SolverTimers {
 public:
  using NowFn = MonotonicClock::time_point (*)();

  // One stopwatch. Children keep the order in which they were first started.
  struct Timer {
    std::string name;
    Nanoseconds elapsed{0};
    std::optional<MonotonicClock::time_point> start;  // set while the timer runs
    bool present = true;  // false once discarded by a reset (kept for reuse, never shown)
    std::vector<std::unique_ptr<Timer>> children;

    const Timer* child(std::string_view child_name) const;  // present child or nullptr
  };

  explicit SolverTimers(NowFn now = &MonotonicClock::now);
  // Copies are deep: the copy has its own tree, with the same timers running.
  SolverTimers(const SolverTimers& other);
  SolverTimers& operator=(const SolverTimers& other);
  SolverTimers(SolverTimers&&) noexcept = default;
  SolverTimers& operator=(SolverTimers&&) noexcept = default;

  // Starts `name` inside the innermost running timer (at the root when none runs), creating it
  // with zero time if needed, and makes it the innermost running timer.
  void start_timer(std::string_view name);
  // Stops the innermost running timer, adding its running interval. Stops the call when no
  // timer runs. While paused, the interval up to the pause has been counted already.
  void stop_timer();
  // Accumulated time of the root timer `name`; nothing when there is none. A running interval
  // is included only up to the last pause.
  std::optional<Nanoseconds> timer_elapsed(std::string_view name) const;
  // The same in seconds, 0 when the timer does not exist.
  double timer_elapsed_seconds(std::string_view name) const;

  // Brings every running timer up to date and holds it until resume_running_timers; a pair is
  // always used around writing text. A second pause before the resume changes nothing.
  void pause_running_timers();
  void resume_running_timers();
  bool paused() const { return paused_; }

  // Makes the root timer `name` zero and childless (creating it if absent); it must not be running.
  void reset_root_timer(std::string_view name);

  // Stops every running timer (innermost first) and leaves the tree idle and unpaused. For
  // recovery after a solve was abandoned half-way; balanced use never needs it.
  void stop_all_timers();

  // Names of the running timers, outermost first.
  std::vector<std::string_view> running_path() const;
  std::size_t running_depth() const { return stack_.size(); }

  // Root timers in the order first started (discarded ones included; check `present`).
  const std::vector<std::unique_ptr<Timer>>& roots() const { return root_.children; }
  const Timer* root_timer(std::string_view name) const { return root_.child(name); }

 private:
  friend class ScopedTimer;
  Timer* start_timer_node(std::string_view name);
  void stop_innermost(MonotonicClock::time_point now);
  // Stops `node` and everything started inside it, if it is running; never throws.
  void stop_through(const Timer* node) noexcept;

  NowFn now_;
  Timer root_;
  std::vector<Timer*> stack_;  // running timers, outermost first
  bool paused_ = false;
};

// Runs the timer `name` for the lifetime of the guard, also when the scope is left by an
// exception; the timer must still be running when the guard ends (otherwise nothing happens).
class ScopedTimer {
 public:
  ScopedTimer(SolverTimers& timers, std::string_view name);
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  // Stops the timer now instead of at the end of the scope.
  void stop();

 private:
  SolverTimers* timers_;
  const SolverTimers::Timer* node_;
};

// Pauses every running timer for the lifetime of the guard (put it around writing text).
class PausedTimers {
 public:
  explicit PausedTimers(SolverTimers& timers);
  ~PausedTimers();
  PausedTimers(const PausedTimers&) = delete;
  PausedTimers& operator=(const PausedTimers&) = delete;

 private:
  SolverTimers* timers_;
  bool paused_here_;
};

// One line "{4·depth spaces}{name} : {duration}\n" per timer, each followed by its children at
// depth + 1, starting from the root timers at depth 0.
std::string timer_tree_text(const SolverTimers& timers);
WriteResult print_timer_tree(const SolverTimers& timers, TextSink& sink);
// The tree, or "no timers enabled\n" when the solver holds no timers.
WriteResult print_timers(const SolverTimers* timers, TextSink& sink);

}  // namespace quorix::solver
