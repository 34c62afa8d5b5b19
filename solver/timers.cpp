/*
 * Formats durations in the largest fitting unit with trimmed fraction digits, and keeps a tree of
 * named stopwatches. Starting a timer finds or creates a child of the innermost running timer and
 * pushes a pointer to it on `stack_`. Stopping pops the innermost timer and adds its interval
 * unless the tree is paused. Pausing folds running intervals into `elapsed`, and resuming moves
 * their starts to the current time, so paused time is never counted. A reset marks descendants
 * absent instead of freeing them, and lookups and printing skip absent nodes; the guard classes
 * tie stop and resume to object lifetimes.
 */
#include "solver/timers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/panic.hpp"

namespace quorix::solver {

// ---- Duration notation ----

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// A uint64 has at most 20 decimal digits, so the 24-byte buffer always holds it.
void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  check(ec == std::errc{}, "to_chars: integer does not fit");
  out.append(buf, end);
}

// `frac` as exactly `digits` decimal digits, then trailing zeros dropped; nothing (not even the
// point) when it is zero.
void append_fraction(std::string& out, std::uint32_t frac, int digits) {
  if (frac == 0) return;
  char buf[16];
  // Digits are written right to left with leading zeros. For example, frac 5000 with 6 digits
  // fills "005000", which is trimmed to "005" and appended as ".005".
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = digits;
  while (len > 0 && buf[len - 1] == '0') --len;
  out.push_back('.');
  out.append(buf, static_cast<std::size_t>(len));
}

Nanoseconds add_durations(Nanoseconds a, Nanoseconds b) {
  Nanoseconds::rep sum = 0;
  // The sum panics on signed overflow instead of wrapping; stop_through catches that panic.
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) panic("overflow when adding durations");
  return Nanoseconds(sum);
}

// now − start, or zero when the clock reads earlier than the start.
Nanoseconds interval(MonotonicClock::time_point start, MonotonicClock::time_point now) {
  if (now <= start) return Nanoseconds(0);
  return std::chrono::duration_cast<Nanoseconds>(now - start);
}

}  // namespace

std::string format_duration(std::uint64_t seconds, std::uint32_t nanos) {
  // For example, seconds 2 and nanos 1'500'000'000 give carry 1, nanos 500'000'000 and seconds 3,
  // so the result is "3.5s".
  if (nanos >= kNanosPerSecond) {  // normalise, saturating
    const std::uint64_t carry = nanos / kNanosPerSecond;
    nanos %= kNanosPerSecond;
    seconds = seconds > std::numeric_limits<std::uint64_t>::max() - carry ? std::numeric_limits<std::uint64_t>::max()
                                                                           : seconds + carry;
  }
  std::string out;
  // Seconds and nanos of zero fall through to the last branch and print "0ns". For example, nanos
  // 12'345'678 prints "12.345678ms", and 1'500 prints "1.5µs".
  if (seconds > 0) {
    append_uint(out, seconds);
    append_fraction(out, nanos, 9);
    out += "s";
  } else if (nanos >= 1'000'000) {
    append_uint(out, nanos / 1'000'000);
    append_fraction(out, nanos % 1'000'000, 6);
    out += "ms";
  } else if (nanos >= 1'000) {
    append_uint(out, nanos / 1'000);
    append_fraction(out, nanos % 1'000, 3);
    out += "\u00b5s";
  } else {
    append_uint(out, nanos);
    out += "ns";
  }
  return out;
}

std::string format_duration(Nanoseconds d) {
  const auto count = d.count();
  if (count <= 0) return format_duration(0, 0);
  const auto total = static_cast<std::uint64_t>(count);
  return format_duration(total / kNanosPerSecond, static_cast<std::uint32_t>(total % kNanosPerSecond));
}

std::string format_duration_seconds(double seconds) {
  if (!(seconds > 0.0)) return format_duration(0, 0);  // zero, negative and NaN
  // A double of 2^64 or more cannot convert to uint64, so the result saturates to the largest
  // seconds value and 999999999 ns.
  constexpr double kTwo64 = 18446744073709551616.0;
  if (seconds >= kTwo64) return format_duration(std::numeric_limits<std::uint64_t>::max(), kNanosPerSecond - 1);
  const double whole = std::floor(seconds);
  const double frac = seconds - whole;  // exact: both lie in the same binade or frac is tiny
  std::uint64_t secs = static_cast<std::uint64_t>(whole);
  std::uint32_t nanos = 0;
  if (frac > 0.0) {
    // frac = m·2^-shift exactly; round m·10^9 / 2^shift to the nearest integer, ties to even.
    int exp2 = 0;
    // For example, frac 0.5 gives mant 0.5, exp2 0, m = 2^52 and shift 53. Then q = 2^52·10^9 /
    // 2^53 = 500'000'000 with rem 0.
    const double mant = std::frexp(frac, &exp2);  // frac = mant·2^exp2, mant in [0.5, 1)
    const auto m = static_cast<std::uint64_t>(std::ldexp(mant, 53));
    const int shift = 53 - exp2;  // at least 54 because frac < 1
    // m·10^9 is below 2^83, so it fits in 128 bits. A shift of 128 or more cannot be applied to
    // __int128; such a frac is below 2^-75, so nanos stays 0, which is also its rounded value.
    if (shift < 128) {
      const unsigned __int128 num = static_cast<unsigned __int128>(m) * kNanosPerSecond;
      unsigned __int128 q = num >> shift;
      const unsigned __int128 rem = num - (q << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      // rem is compared with half of 2^shift. An exact tie rounds q up only when q is odd.
      if (rem > half || (rem == half && (q & 1) != 0)) ++q;
      nanos = static_cast<std::uint32_t>(q);  // at most 10^9
    }
  }
  // Rounding can reach 10^9 when frac is just below 1, and that carry moves into the seconds.
  if (nanos == kNanosPerSecond) {
    nanos = 0;
    if (secs == std::numeric_limits<std::uint64_t>::max()) return format_duration(secs, kNanosPerSecond - 1);
    ++secs;
  }
  return format_duration(secs, nanos);
}

// ---- SolverTimers ----

const SolverTimers::Timer* SolverTimers::Timer::child(std::string_view child_name) const {
  for (const auto& c : children) {
    // Absent nodes are skipped, so a timer discarded by a reset reads as missing.
    if (c->present && c->name == child_name) return c.get();
  }
  return nullptr;
}

SolverTimers::SolverTimers(NowFn now) : now_(now) {
  check(now_ != nullptr, "SolverTimers needs a clock");
  // The reserve lets nesting up to 16 deep push without reallocating.
  stack_.reserve(16);
}

namespace {

std::unique_ptr<SolverTimers::Timer> clone_timer(const SolverTimers::Timer& t) {
  auto copy = std::make_unique<SolverTimers::Timer>();
  copy->name = t.name;
  copy->elapsed = t.elapsed;
  // The start is copied as well, so a running timer keeps its start time in the copy.
  copy->start = t.start;
  copy->present = t.present;
  copy->children.reserve(t.children.size());
  for (const auto& c : t.children) copy->children.push_back(clone_timer(*c));
  return copy;
}

}  // namespace

SolverTimers::SolverTimers(const SolverTimers& other) : now_(other.now_), paused_(other.paused_) {
  for (const auto& c : other.root_.children) root_.children.push_back(clone_timer(*c));
  stack_.reserve(std::max<std::size_t>(16, other.stack_.size()));
  // Follow the running path by child position: the clone keeps the order of its original.
  const Timer* from = &other.root_;
  Timer* to = &root_;
  // Each running timer is located by its index in its parent, and the copy follows the same index.
  for (const Timer* running : other.stack_) {
    std::size_t i = 0;
    while (i < from->children.size() && from->children[i].get() != running) ++i;
    check(i < from->children.size(), "SolverTimers: running timer outside the tree");
    from = running;
    to = to->children[i].get();
    stack_.push_back(to);
  }
}

SolverTimers& SolverTimers::operator=(const SolverTimers& other) {
  // A temporary copy is built and then move-assigned; self-assignment is skipped.
  if (this != &other) *this = SolverTimers(other);
  return *this;
}

SolverTimers::Timer* SolverTimers::start_timer_node(std::string_view name) {
  // Nodes are heap-allocated and owned through unique_ptr, so the raw pointers in `stack_` stay
  // valid when a children vector grows.
  Timer& parent = stack_.empty() ? root_ : *stack_.back();
  Timer* node = nullptr;
  // The search also finds absent nodes, so a name discarded by a reset is revived rather than
  // duplicated.
  for (auto& c : parent.children) {
    if (c->name == name) {
      node = c.get();
      break;
    }
  }
  if (node == nullptr) {
    parent.children.push_back(std::make_unique<Timer>());
    node = parent.children.back().get();
    node->name = std::string(name);
  } else if (!node->present) {
    node->present = true;  // discarded by a reset: it comes back empty
    node->elapsed = Nanoseconds(0);
  }
  check(!node->start.has_value(), "start_timer: timer is already running");
  node->start = now_();
  stack_.push_back(node);
  return node;
}

void SolverTimers::start_timer(std::string_view name) { start_timer_node(name); }

// The time point is a parameter so that stop_through can stop several timers with one clock
// reading.
void SolverTimers::stop_innermost(MonotonicClock::time_point now) {
  check(!stack_.empty(), "stop_timer: no timer is running");
  Timer* node = stack_.back();
  check(node->start.has_value(), "stop_timer: timer has no start");
  // While paused, the interval up to the pause is already counted and the rest is not.
  if (!paused_) node->elapsed = add_durations(node->elapsed, interval(*node->start, now));
  node->start.reset();
  stack_.pop_back();
}

void SolverTimers::stop_timer() { stop_innermost(now_()); }

std::optional<Nanoseconds> SolverTimers::timer_elapsed(std::string_view name) const {
  // Only root-level names are searched; nested timers cannot be read by name here.
  const Timer* t = root_.child(name);
  if (t == nullptr) return std::nullopt;
  return t->elapsed;
}

double SolverTimers::timer_elapsed_seconds(std::string_view name) const {
  const auto d = timer_elapsed(name);
  if (!d) return 0.0;
  const auto count = d->count();
  // Seconds and remainder are converted separately, because converting the whole nanosecond count
  // to double loses precision above 2^53.
  return static_cast<double>(count / kNanosPerSecond) + static_cast<double>(count % kNanosPerSecond) / 1e9;
}

void SolverTimers::pause_running_timers() {
  if (paused_) return;
  const auto now = now_();
  // Only the timers on the running path can have a start.
  for (Timer* t : stack_) {
    if (t->start) t->elapsed = add_durations(t->elapsed, interval(*t->start, now));
  }
  paused_ = true;
}

void SolverTimers::resume_running_timers() {
  if (!paused_) return;
  const auto now = now_();
  for (Timer* t : stack_) {
    // Moving the start to now leaves out the paused interval, which pause_running_timers has
    // already folded in.
    if (t->start) t->start = now;
  }
  paused_ = false;
}

void SolverTimers::reset_root_timer(std::string_view name) {
  // Timers still running here were left behind by a call that was abandoned (an exception
  // between start and stop); a reset starts over at the root.
  if (!stack_.empty() || paused_) stop_all_timers();
  // Sibling names are unique because both creators look a name up before adding it, so which match
  // is taken does not matter.
  Timer* node = nullptr;
  for (auto& c : root_.children) {
    if (c->name == name) node = c.get();
  }
  // A new node is already present, zero and childless, so nothing more is needed.
  if (node == nullptr) {
    root_.children.push_back(std::make_unique<Timer>());
    node = root_.children.back().get();
    node->name = std::string(name);
    return;
  }
  node->present = true;
  node->elapsed = Nanoseconds(0);
  node->start.reset();
  // Keep the child nodes for reuse, so that a later solve does not allocate them again.
  std::vector<Timer*> pending;
  // The descendants are walked with an explicit stack rather than recursion, and each one is
  // marked absent, zeroed and stopped.
  for (auto& c : node->children) pending.push_back(c.get());
  while (!pending.empty()) {
    Timer* t = pending.back();
    pending.pop_back();
    t->present = false;
    t->elapsed = Nanoseconds(0);
    t->start.reset();
    for (auto& c : t->children) pending.push_back(c.get());
  }
}

void SolverTimers::stop_through(const Timer* node) noexcept {
  // A node that is not running leaves the tree unchanged. keep is its index, so the node and
  // everything deeper stop.
  const auto it = std::find(stack_.begin(), stack_.end(), node);
  if (it == stack_.end()) return;
  const auto keep = static_cast<std::size_t>(it - stack_.begin());
  try {
    const auto now = now_();
    while (stack_.size() > keep) stop_innermost(now);
  } catch (...) {
    // Only an overflowing sum can get here; drop the intervals rather than throw from a guard.
    while (stack_.size() > keep) {
      // On this path the starts are dropped without adding their intervals.
      stack_.back()->start.reset();
      stack_.pop_back();
    }
  }
}

void SolverTimers::stop_all_timers() {
  // The front entry is the outermost timer, so every running timer stops. paused_ is cleared even
  // when nothing runs.
  if (!stack_.empty()) stop_through(stack_.front());
  paused_ = false;
}

std::vector<std::string_view> SolverTimers::running_path() const {
  std::vector<std::string_view> path;
  path.reserve(stack_.size());
  // The views point into the timers' names and dangle once this SolverTimers is assigned or
  // destroyed.
  for (const Timer* t : stack_) path.emplace_back(t->name);
  return path;
}

// ---- Guards ----

ScopedTimer::ScopedTimer(SolverTimers& timers, std::string_view name)
    : timers_(&timers), node_(timers.start_timer_node(name)) {}

ScopedTimer::~ScopedTimer() { stop(); }

void ScopedTimer::stop() {
  // Clearing node_ makes a second stop, or the destructor after stop, do nothing.
  if (node_ == nullptr) return;
  timers_->stop_through(node_);
  node_ = nullptr;
}

// paused_here_ is true only for the guard that actually paused, so nested guards resume only at
// the outermost one.
PausedTimers::PausedTimers(SolverTimers& timers) : timers_(&timers), paused_here_(!timers.paused()) {
  timers_->pause_running_timers();
}

PausedTimers::~PausedTimers() {
  if (paused_here_) timers_->resume_running_timers();
}

// ---- Printing ----

namespace {

void append_tree(std::string& out, const std::vector<std::unique_ptr<SolverTimers::Timer>>& timers,
                 std::size_t depth) {
  for (const auto& t : timers) {
    // An absent node is skipped together with its whole subtree.
    if (!t->present) continue;
    out.append(4 * depth, ' ');
    out += t->name;
    out += " : ";
    out += format_duration(t->elapsed);
    out += '\n';
    append_tree(out, t->children, depth + 1);
  }
}

}  // namespace

std::string timer_tree_text(const SolverTimers& timers) {
  std::string out;
  append_tree(out, timers.roots(), 0);
  return out;
}

WriteResult print_timer_tree(const SolverTimers& timers, TextSink& sink) {
  const std::string text = timer_tree_text(timers);
  // Empty text skips the write but still flushes the sink.
  if (!text.empty()) {
    WriteResult done = write_to(sink, text);
    if (!done) return done;
  }
  return flush_sink(sink);
}

WriteResult print_timers(const SolverTimers* timers, TextSink& sink) {
  if (timers == nullptr) {
    WriteResult done = write_to(sink, "no timers enabled\n");
    if (!done) return done;
    return flush_sink(sink);
  }
  return print_timer_tree(*timers, sink);
}

}  // namespace quorix::solver
