// The solver's timer tree on a hand-driven clock: nesting, readings, pause around printing,
// resets between solves, recovery after an abandoned solve, and the printed tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/panic.hpp"
#include "solver/output_sink.hpp"
#include "solver/timers.hpp"
#include "support/param_name.hpp"

namespace quorix::solver {
namespace {

using std::chrono::milliseconds;

// A clock that moves only when the test says so.
std::int64_t g_now_ns = 0;
// Every reading of the fixture's timers comes from g_now_ns, so each duration in these tests is
// exactly the sum of the advance calls between a start and a stop.
MonotonicClock::time_point fake_now() { return MonotonicClock::time_point(Nanoseconds(g_now_ns)); }
void advance(Nanoseconds d) { g_now_ns += d.count(); }

// Each test gets a fresh SolverTimers built on fake_now; g_now_ns is global, so SetUp puts it back
// at one second, whatever an earlier test left there.
class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override { g_now_ns = 1'000'000'000; }
  SolverTimers timers{&fake_now};
};

// The construction phases of a solver: "setup" with three children.
void run_setup(SolverTimers& t) {
  // "setup" runs 1ms on its own, then its children add 5 + 7 + 2.5, giving the 15.5ms the printed
  // trees expect.
  ScopedTimer setup(t, "setup");
  advance(milliseconds(1));
  {
    ScopedTimer presolve(t, "presolve");
    advance(milliseconds(5));
  }
  {
    ScopedTimer equil(t, "equilibration");
    advance(milliseconds(7));
  }
  {
    ScopedTimer kkt(t, "kktinit");
    advance(Nanoseconds(2'500'000));
  }
}

// One solve: pause around the log writes, two iterations with their step timers, post-processing.
void run_solve(SolverTimers& t, bool warm_start) {
  // Resetting "solve" first drops the previous solve's subtree; a later solve without "default
  // start" therefore shows no such child.
  t.reset_root_timer("solve");
  {
    ScopedTimer solve(t, "solve");
    if (!warm_start) {
      ScopedTimer start(t, "default start");
      advance(milliseconds(3));
    }
    // "IP iteration" stays open across both loop passes: 2 × (1 + 2 + 1 + 1) = 10ms, and "solve"
    // is 3 + 10 = 13ms when the default start runs.
    ScopedTimer ip(t, "IP iteration");
    for (int it = 0; it < 2; ++it) {
      {
        // The 100ms spent while paused is left out of every running timer, which is why none of
        // the expected totals include it.
        PausedTimers printing(t);
        advance(milliseconds(100));  // writing a log line is not counted
      }
      { ScopedTimer s(t, "scale cones"); advance(milliseconds(1)); }
      { ScopedTimer s(t, "kkt update"); advance(milliseconds(2)); }
      { ScopedTimer s(t, "kkt solve"); advance(milliseconds(1)); }
      { ScopedTimer s(t, "kkt solve"); advance(milliseconds(1)); }
    }
  }
  // "post-process" opens after the "solve" scope closes, so it is a root timer. It is not reset by
  // reset_root_timer("solve"), so a second run shows 2 × 850ns = 1.7µs.
  ScopedTimer post(t, "post-process");
  advance(Nanoseconds(850));
}

// Siblings have no defined order, so a solve that follows an abandoned one is checked line by line.
void expect_solve_subtree(const std::string& text) {
  // Each needle starts with a newline and carries four spaces per nesting level, so it matches
  // only a whole line at the right depth.
  for (const char* line : {"\nsolve : 13ms\n", "\n    default start : 3ms\n", "\n    IP iteration : 10ms\n",
                           "\n        scale cones : 2ms\n", "\n        kkt update : 4ms\n",
                           "\n        kkt solve : 4ms\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing " << line << "in\n" << text;
  }
}

TEST_F(TimersTest, ConstructionTreePrintsWithDepthAndDurations) {
  run_setup(timers);
  // All ScopedTimers have been destroyed when run_setup returns, so nothing may still be running.
  EXPECT_EQ(timers.running_depth(), 0u);
  EXPECT_EQ(timer_tree_text(timers),
            "setup : 15.5ms\n"
            "    presolve : 5ms\n"
            "    equilibration : 7ms\n"
            "    kktinit : 2.5ms\n");
}

TEST_F(TimersTest, SolveTreeExcludesPrintingAndResetsBetweenSolves) {
  run_setup(timers);
  run_solve(timers, /*warm_start=*/false);
  const std::string first =
      "setup : 15.5ms\n"
      "    presolve : 5ms\n"
      "    equilibration : 7ms\n"
      "    kktinit : 2.5ms\n"
      "solve : 13ms\n"
      "    default start : 3ms\n"
      "    IP iteration : 10ms\n"
      "        scale cones : 2ms\n"
      "        kkt update : 4ms\n"
      "        kkt solve : 4ms\n"
      "post-process : 850ns\n";
  EXPECT_EQ(timer_tree_text(timers), first);

  // A warm-started solve drops the last solve's "default start"; "post-process" accumulates.
  run_solve(timers, /*warm_start=*/true);
  EXPECT_EQ(timer_tree_text(timers),
            "setup : 15.5ms\n"
            "    presolve : 5ms\n"
            "    equilibration : 7ms\n"
            "    kktinit : 2.5ms\n"
            "solve : 10ms\n"
            "    IP iteration : 10ms\n"
            "        scale cones : 2ms\n"
            "        kkt update : 4ms\n"
            "        kkt solve : 4ms\n"
            "post-process : 1.7\u00b5s\n");
  // 10ms rather than 23ms: the reset discarded the first solve's 13ms, and the warm start skipped
  // the 3ms default start.
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(milliseconds(10)));
}

TEST_F(TimersTest, ElapsedReadsRootTimersOnly) {
  run_setup(timers);
  run_solve(timers, false);
  EXPECT_EQ(timers.timer_elapsed("setup"), Nanoseconds(15'500'000));
  // Only root timers answer by name; nested timers and unknown names give an empty optional.
  EXPECT_FALSE(timers.timer_elapsed("IP iteration").has_value());
  EXPECT_FALSE(timers.timer_elapsed("presolve").has_value());
  EXPECT_FALSE(timers.timer_elapsed("nothing").has_value());
  EXPECT_DOUBLE_EQ(timers.timer_elapsed_seconds("setup"), 0.0155);
  // The seconds form gives 0.0 where the optional form would give nothing.
  EXPECT_EQ(timers.timer_elapsed_seconds("nothing"), 0.0);
}

TEST_F(TimersTest, RunningTimerReadsUpToItsLastPause) {
  timers.reset_root_timer("solve");
  timers.start_timer("solve");
  advance(milliseconds(4));
  // A running timer adds its open interval only when paused or stopped, so the 4ms is not visible
  // yet.
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(0));  // running interval not yet counted
  timers.pause_running_timers();
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(milliseconds(4)));
  advance(milliseconds(50));
  // A second pause must not start a new interval: the 50ms since the first pause is never counted.
  timers.pause_running_timers();  // a second pause changes nothing
  timers.resume_running_timers();
  advance(milliseconds(6));
  // After the resume the new 6ms interval is open again and uncounted until stop_timer, which
  // brings the total to 4 + 6.
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(milliseconds(4)));
  timers.stop_timer();
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(milliseconds(10)));
}

TEST_F(TimersTest, StoppingWhilePausedCountsOnlyUpToThePause) {
  timers.start_timer("solve");
  advance(milliseconds(2));
  timers.pause_running_timers();
  advance(milliseconds(30));
  // Stopping while paused closes at the pause point: the 30ms after it is not added.
  timers.stop_timer();
  timers.resume_running_timers();
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(milliseconds(2)));
  EXPECT_FALSE(timers.paused());
}

// Unwinding destroys the PausedTimers, then "IP iteration", then "solve". The timers must come out
// idle and unpaused, and "solve" keeps only the 1ms before the pause, not the 9ms inside it.
TEST_F(TimersTest, ExceptionInsideScopedTimersLeavesTreeIdleAndUnpaused) {
  run_setup(timers);
  try {
    timers.reset_root_timer("solve");
    ScopedTimer solve(timers, "solve");
    ScopedTimer ip(timers, "IP iteration");
    advance(milliseconds(1));
    PausedTimers printing(timers);
    advance(milliseconds(9));
    throw std::runtime_error("write failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(timers.running_depth(), 0u);
  EXPECT_FALSE(timers.paused());
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(milliseconds(1)));

  // The next solve is measured from scratch and nests where it should.
  run_solve(timers, false);
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(milliseconds(13)));
  expect_solve_subtree(timer_tree_text(timers));
}

// Two timers are left running and paused, as if a solve were abandoned mid-print. The reset inside
// run_solve must clear both the open path and the pause.
TEST_F(TimersTest, ResetRecoversFromTimersLeftRunningByAnAbandonedSolve) {
  run_setup(timers);
  timers.reset_root_timer("solve");
  timers.start_timer("solve");
  timers.start_timer("IP iteration");
  timers.pause_running_timers();  // abandoned while printing: never stopped, never resumed
  ASSERT_EQ(timers.running_depth(), 2u);

  run_solve(timers, false);
  EXPECT_EQ(timers.running_depth(), 0u);
  EXPECT_FALSE(timers.paused());
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(milliseconds(13)));
  const std::string text = timer_tree_text(timers);
  expect_solve_subtree(text);
  // Eight spaces before "solve" would mean it was nested two levels deep, under the stale "solve"
  // and "IP iteration".
  EXPECT_EQ(text.find("        solve"), std::string::npos) << text;  // not nested under stale timers
}

TEST_F(TimersTest, StopAllTimersEndsEveryRunningTimer) {
  timers.start_timer("post-process");
  timers.start_timer("inner");
  advance(milliseconds(3));
  // Both timers are closed at the same clock reading, so parent and child both show 3ms.
  timers.stop_all_timers();
  EXPECT_EQ(timers.running_depth(), 0u);
  EXPECT_EQ(timers.timer_elapsed("post-process"), Nanoseconds(milliseconds(3)));
  EXPECT_EQ(timer_tree_text(timers), "post-process : 3ms\n    inner : 3ms\n");
}

TEST_F(TimersTest, RunningPathListsOutermostFirst) {
  timers.start_timer("solve");
  timers.start_timer("IP iteration");
  timers.start_timer("kkt solve");
  // stop_all_timers at the end leaves the fixture idle whatever the assertions found.
  const auto path = timers.running_path();
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[0], "solve");
  EXPECT_EQ(path[1], "IP iteration");
  EXPECT_EQ(path[2], "kkt solve");
  timers.stop_all_timers();
}

// "x" under "a" and "x" under "b" keep separate totals of 1ms and 2ms rather than sharing one 3ms
// entry.
TEST_F(TimersTest, SameNameUnderDifferentParentsAreDifferentTimers) {
  { ScopedTimer a(timers, "a"); ScopedTimer x(timers, "x"); advance(milliseconds(1)); }
  { ScopedTimer b(timers, "b"); ScopedTimer x(timers, "x"); advance(milliseconds(2)); }
  EXPECT_EQ(timer_tree_text(timers), "a : 1ms\n    x : 1ms\nb : 2ms\n    x : 2ms\n");
}

TEST_F(TimersTest, ScopedTimerStoppedEarlyIsNotStoppedTwice) {
  ScopedTimer outer(timers, "solve");
  {
    ScopedTimer inner(timers, "default start");
    advance(milliseconds(1));
    // After an explicit stop, the destructor must not stop again. If it did, it would close
    // "outer", and the depth would be 0 instead of 1.
    inner.stop();
    advance(milliseconds(1));
  }
  EXPECT_EQ(timers.running_depth(), 1u);
  outer.stop();
  // "solve" spans both 1ms steps, the one inside the early-stopped child and the one after it.
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(milliseconds(2)));
}

TEST_F(TimersTest, CopyIsDeepAndKeepsTheRunningPath) {
  run_setup(timers);
  timers.start_timer("solve");
  timers.start_timer("IP iteration");
  advance(milliseconds(2));
  // The copy carries its own running path. Stopping twice closes "IP iteration" and "solve" in the
  // copy alone, with 2 + 3 = 5ms, while the original still has both open.
  SolverTimers copy = timers;
  advance(milliseconds(3));
  copy.stop_timer();
  copy.stop_timer();
  EXPECT_EQ(copy.timer_elapsed("solve"), Nanoseconds(milliseconds(5)));
  EXPECT_EQ(timers.running_depth(), 2u);  // the original is untouched
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(0));
  timers.stop_all_timers();
  // The original is stopped at the same clock reading, so both trees print the same durations.
  EXPECT_EQ(timer_tree_text(copy), timer_tree_text(timers));
}

TEST_F(TimersTest, StopWithoutRunningTimerStopsTheCall) {
  EXPECT_THROW(timers.stop_timer(), Panic);
}

// The first interval stores the largest int64 count of nanoseconds. Adding a second interval of
// 10ns overflows, and stop_timer must panic with that message rather than wrap.
TEST_F(TimersTest, OverflowingSumStopsTheCall) {
  g_now_ns = 0;
  timers.start_timer("long");
  g_now_ns = std::numeric_limits<std::int64_t>::max();
  timers.stop_timer();
  g_now_ns = 0;
  timers.start_timer("long");
  g_now_ns = 10;
  try {
    timers.stop_timer();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "overflow when adding durations");
  }
}

TEST_F(TimersTest, ClockReadingEarlierThanStartAddsNothing) {
  timers.start_timer("solve");
  // A clock reading that is 500ns earlier than the start gives a negative interval, which adds
  // nothing instead of subtracting.
  g_now_ns -= 500;
  timers.stop_timer();
  EXPECT_EQ(timers.timer_elapsed("solve"), Nanoseconds(0));
}

TEST(TimersPrint, NoTimersAndTreeGoToTheSink) {
  StringSink sink;
  // A null timer set prints a fixed notice instead of a tree.
  ASSERT_TRUE(print_timers(nullptr, sink).has_value());
  EXPECT_EQ(sink.text(), "no timers enabled\n");

  // Plain TESTs have no SetUp, so the shared clock is set here explicitly.
  g_now_ns = 0;
  SolverTimers t(&fake_now);
  run_setup(t);
  sink.clear();
  // The printed text equals timer_tree_text, and the sink is flushed exactly once.
  ASSERT_TRUE(print_timers(&t, sink).has_value());
  EXPECT_EQ(sink.text(), timer_tree_text(t));
  EXPECT_EQ(sink.flush_count(), 1u);

  StringSink broken;
  broken.fail_after(0);
  // A sink that fails on its first write turns into an error result carrying a fixed message, not
  // an exception.
  const WriteResult r = print_timers(&t, broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to write output");
}

TEST(TimersPrint, EmptyTreePrintsNothing) {
  SolverTimers t(&fake_now);
  // With no timer ever started, the tree prints as an empty string, with no trailing newline.
  EXPECT_EQ(timer_tree_text(t), "");
}

// ---- Duration notation ----

struct DurationCase {
  std::uint64_t seconds;
  // nanos may exceed one second; 2'000'000'001 carries over into the seconds and prints as
  // 2.000000001s.
  std::uint32_t nanos;
  const char* text;
};

class DurationText : public ::testing::TestWithParam<DurationCase> {};

// The unit is the largest one whose value is at least 1, with the remaining nanosecond digits kept
// and trailing zeros dropped. For example, 12'345'678ns becomes 12.345678ms and 1500ns becomes
// 1.5µs.
TEST_P(DurationText, LargestUnitWithAllNanosecondDigits) {
  EXPECT_EQ(format_duration(GetParam().seconds, GetParam().nanos), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Units, DurationText,
                         ::testing::Values(DurationCase{0, 0, "0ns"}, DurationCase{0, 1, "1ns"},
                                           DurationCase{0, 850, "850ns"}, DurationCase{0, 999, "999ns"},
                                           DurationCase{0, 1000, "1\u00b5s"}, DurationCase{0, 1500, "1.5\u00b5s"},
                                           DurationCase{0, 1001, "1.001\u00b5s"},
                                           DurationCase{0, 999'999, "999.999\u00b5s"},
                                           DurationCase{0, 1'000'000, "1ms"},
                                           DurationCase{0, 12'345'678, "12.345678ms"},
                                           DurationCase{0, 120'000'000, "120ms"}, DurationCase{1, 500'000'000, "1.5s"},
                                           DurationCase{2, 0, "2s"}, DurationCase{1, 1, "1.000000001s"},
                                           DurationCase{3600, 250'000'000, "3600.25s"},
                                           DurationCase{0, 2'000'000'001, "2.000000001s"}),
                         [](const auto& p) { return quorix::testing::param_name(p.param.text); });

struct SecondsCase {
  double seconds;
  const char* text;
};

class DurationFromSeconds : public ::testing::TestWithParam<SecondsCase> {};

// Conversion rounds to whole nanoseconds, with halves going to the even neighbour: 4e-10 gives 0ns
// and 6e-10 gives 1ns. Negative and NaN inputs print as 0ns, and infinity saturates to the largest
// seconds count plus 999999999ns.
TEST_P(DurationFromSeconds, RoundsToNearestNanosecondTiesToEven) {
  EXPECT_EQ(format_duration_seconds(GetParam().seconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DurationFromSeconds,
    ::testing::Values(SecondsCase{0.0, "0ns"}, SecondsCase{1.5, "1.5s"}, SecondsCase{0.012345678, "12.345678ms"},
                      SecondsCase{850e-9, "850ns"}, SecondsCase{1e-10, "0ns"}, SecondsCase{4e-10, "0ns"},
                      SecondsCase{6e-10, "1ns"},
                      // 1/1024 s = 976562.5 ns exactly: the tie goes to the even 976562.
                      SecondsCase{1.0 / 1024.0, "976.562\u00b5s"},
                      // 3/1024 s = 2929687.5 ns exactly: the tie goes to the even 2929688.
                      SecondsCase{3.0 / 1024.0, "2.929688ms"},
                      SecondsCase{0.9999999999, "1s"},  // rounds up into the next second
                      SecondsCase{2.25, "2.25s"}, SecondsCase{-1.0, "0ns"},
                      SecondsCase{std::numeric_limits<double>::quiet_NaN(), "0ns"},
                      SecondsCase{std::numeric_limits<double>::infinity(), "18446744073709551615.999999999s"}),
    [](const auto& p) { return quorix::testing::param_name(p.param.seconds); });

TEST(DurationNanoseconds, NegativePrintsAsZero) {
  // A negative Nanoseconds count is clamped to zero before formatting, and 1.5e9ns is shown in
  // seconds.
  EXPECT_EQ(format_duration(Nanoseconds(-5)), "0ns");
  EXPECT_EQ(format_duration(Nanoseconds(1'500'000'000)), "1.5s");
}

}  // namespace
}  // namespace quorix::solver
