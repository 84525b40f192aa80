#include "scheduler.h"

#include <cctype>
#include <charconv>
#include <ctime>
#include <sstream>

#include <fmt/format.h>

#include "tasks.h"

namespace ombrix {
namespace {

struct Bounds {
  int min, max;
  const char* const* names;  // lower-case names, index = value - min, or null
};

constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSeconds{0, 59, nullptr};
constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonth{1, 12, kMonths};
constexpr Bounds kDow{0, 6, kDays};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

Result<int> parseValue(const std::string& text, const Bounds& b) {
  if (b.names) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i <= b.max - b.min; ++i) {
      if (lower == b.names[i]) return b.min + i;
    }
  }
  if (text.empty() || text.size() > 4) return Error::New(fmt::format("valor inválido {:?}", text));
  int v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return Error::New(fmt::format("valor inválido {:?}", text));
    v = v * 10 + (c - '0');
  }
  return v;
}

// Parses one field ("*", "5", "1-5", "*/15", "10-40/10", lists of these) into a bit set.
Result<uint64_t> parseField(const std::string& field, const Bounds& b, bool* star) {
  uint64_t bits = 0;
  if (star) *star = false;
  for (const auto& part : split(field, ',')) {
    std::string range = part;
    int step = 1;
    if (auto slash = part.find('/'); slash != std::string::npos) {
      range = part.substr(0, slash);
      auto s = parseValue(part.substr(slash + 1), {0, 0, nullptr});
      if (!s.ok() || s.value() <= 0) return Error::New(fmt::format("passo inválido em {:?}", part));
      step = s.value();
    }
    int lo, hi;
    if (range == "*" || range == "?") {
      lo = b.min;
      hi = b.max;
      if (star && step == 1) *star = true;
    } else if (auto dash = range.find('-'); dash != std::string::npos) {
      auto l = parseValue(range.substr(0, dash), b);
      auto h = parseValue(range.substr(dash + 1), b);
      if (!l.ok()) return l.error();
      if (!h.ok()) return h.error();
      lo = l.value();
      hi = h.value();
    } else {
      auto v = parseValue(range, b);
      if (!v.ok()) return v.error();
      lo = v.value();
      hi = part.find('/') != std::string::npos ? b.max : lo;
    }
    if (lo < b.min || hi > b.max || lo > hi) {
      return Error::New(fmt::format("valor fora do intervalo em {:?}", part));
    }
    for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  }
  if (bits == 0) return Error::New(fmt::format("campo vazio {:?}", field));
  return bits;
}

bool has(uint64_t bits, int v) {
  return (bits >> v) & 1;
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  using namespace std::chrono;
  if (text.empty()) return Error::New("duração inválida \"\"");
  double total_ms = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.'))
      ++j;
    // One number: "." or "1.2.3" is none (stod would throw on the first, cut the second).
    double number = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, number);
    if (j == i || ec != std::errc() || end != text.data() + j) {
      return Error::New(fmt::format("duração inválida {:?}", text));
    }
    size_t k = j;
    while (k < text.size() && std::isalpha(static_cast<unsigned char>(text[k]))) ++k;
    const std::string unit = text.substr(j, k - j);
    double factor;
    if (unit == "h")
      factor = 3600000;
    else if (unit == "m")
      factor = 60000;
    else if (unit == "s")
      factor = 1000;
    else if (unit == "ms")
      factor = 1;
    else
      return Error::New(fmt::format("duração inválida {:?}", text));
    total_ms += number * factor;
    i = k;
  }
  return milliseconds(static_cast<long long>(total_ms));
}

Result<Schedule> Schedule::Parse(const std::string& spec) {
  Schedule s;
  std::string text = spec;
  if (text.rfind("@every ", 0) == 0) {
    auto d = ParseDuration(text.substr(7));
    if (!d.ok()) return d.error();
    // Intervals below a second would spin; they run once a second.
    s.every_ = std::max(d.value(), std::chrono::milliseconds(1000));
    return s;
  }
  if (text == "@yearly" || text == "@annually")
    text = "0 0 0 1 1 *";
  else if (text == "@monthly")
    text = "0 0 0 1 * *";
  else if (text == "@weekly")
    text = "0 0 0 * * 0";
  else if (text == "@daily" || text == "@midnight")
    text = "0 0 0 * * *";
  else if (text == "@hourly")
    text = "0 0 * * * *";
  std::vector<std::string> fields;
  std::istringstream in(text);
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() == 5) fields.push_back("*");
  if (fields.size() != 6) {
    return Error::New(
        fmt::format("esperados 5 ou 6 campos, encontrados {}: {}", fields.size(), spec));
  }
  auto sec = parseField(fields[0], kSeconds, nullptr);
  auto min = parseField(fields[1], kMinutes, nullptr);
  auto hour = parseField(fields[2], kHours, nullptr);
  auto dom = parseField(fields[3], kDom, &s.domStar_);
  auto mon = parseField(fields[4], kMonth, nullptr);
  auto dow = parseField(fields[5], kDow, &s.dowStar_);
  for (const Error& e :
       {sec.error(), min.error(), hour.error(), dom.error(), mon.error(), dow.error()}) {
    if (!e.ok()) return Error::New(fmt::format("{}: {}", spec, e.Text()));
  }
  s.second_ = sec.value();
  s.minute_ = min.value();
  s.hour_ = hour.value();
  s.dom_ = dom.value();
  s.month_ = mon.value();
  s.dow_ = dow.value();
  return s;
}

SysTime Schedule::Next(SysTime after) const {
  using namespace std::chrono;
  if (every_.count() > 0) {
    // One interval later, on a whole second.
    return time_point_cast<seconds>(after + every_);
  }
  time_t t = system_clock::to_time_t(time_point_cast<seconds>(after)) + 1;
  tm c{};
  localtime_r(&t, &c);
  const int year_limit = c.tm_year + 5;
  auto normalise = [&c] {
    c.tm_isdst = -1;
    time_t n = mktime(&c);
    localtime_r(&n, &c);
  };
  auto dayMatches = [this](const tm& d) {
    const bool dm = has(dom_, d.tm_mday), wm = has(dow_, d.tm_wday);
    return (domStar_ || dowStar_) ? (dm && wm) : (dm || wm);
  };
  while (c.tm_year <= year_limit) {
    if (!has(month_, c.tm_mon + 1)) {
      c.tm_mon += 1;
      c.tm_mday = 1;
      c.tm_hour = c.tm_min = c.tm_sec = 0;
      normalise();
      continue;
    }
    if (!dayMatches(c)) {
      c.tm_mday += 1;
      c.tm_hour = c.tm_min = c.tm_sec = 0;
      normalise();
      continue;
    }
    if (!has(hour_, c.tm_hour)) {
      c.tm_hour += 1;
      c.tm_min = c.tm_sec = 0;
      normalise();
      continue;
    }
    if (!has(minute_, c.tm_min)) {
      c.tm_min += 1;
      c.tm_sec = 0;
      normalise();
      continue;
    }
    if (!has(second_, c.tm_sec)) {
      c.tm_sec += 1;
      normalise();
      continue;
    }
    c.tm_isdst = -1;
    return system_clock::from_time_t(mktime(&c));
  }
  return SysTime::max();  // never (e.g. 30 February)
}

Scheduler::Scheduler() = default;

Scheduler::~Scheduler() {
  Stop();
}

Error Scheduler::AddFunc(const std::string& spec, std::string name, std::function<void()> job) {
  auto s = Schedule::Parse(spec);
  if (!s.ok()) return s.error();
  std::lock_guard lock(mu_);
  Entry e{s.value(), std::move(name), std::move(job), SysTime::max()};
  if (running_) e.next = e.schedule.Next(std::chrono::system_clock::now());
  entries_.push_back(std::move(e));
  cv_.notify_all();
  return {};
}

void Scheduler::Start() {
  std::lock_guard control(control_);
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  ++generation_;
  const auto now = std::chrono::system_clock::now();
  for (auto& e : entries_) e.next = e.schedule.Next(now);
  if (liveness_) {
    heartbeat_ = liveness_->Join(watchName_, [this] {
      // Never waits for the loop, which holds the lock for the whole of a turn: taken, the loop
      // is in a turn it beat at the start of, or stuck, and then the watchdog must go on alone.
      const std::unique_lock wake(mu_, std::try_to_lock);
      if (wake.owns_lock()) cv_.notify_all();
    });
  }
  thread_ = std::thread([this] { loop(); });
}

void Scheduler::Watch(Liveness& liveness, std::string name) {
  std::lock_guard control(control_);
  liveness_ = &liveness;
  watchName_ = std::move(name);
}

void Scheduler::Stop() {
  std::lock_guard control(control_);
  {
    std::lock_guard lock(mu_);
    running_ = false;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  // A stopped scheduler (paused while the broker is away) is not a stuck one.
  heartbeat_ = Heartbeat();
}

bool Scheduler::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Scheduler::loop() {
  std::unique_lock lock(mu_);
  const uint64_t generation = generation_;
  while (running_ && generation == generation_) {
    heartbeat_.Beat();
    SysTime earliest = SysTime::max();
    for (const auto& e : entries_) earliest = std::min(earliest, e.next);
    if (earliest == SysTime::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, earliest);
    }
    if (!running_ || generation != generation_) break;
    const auto now = std::chrono::system_clock::now();
    for (auto& e : entries_) {
      if (e.next > now) continue;
      // Starting the run can fail too (no thread to be had, a job that cannot be copied): that
      // activation is logged and lost, the loop and the other jobs go on.
      RunGuarded(e.name, [&] { Go(e.name, e.job); });
      e.next = e.schedule.Next(now);
    }
  }
}

}  // namespace ombrix
