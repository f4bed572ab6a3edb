/*
 * Keeps one process-wide table of task statuses and posts it to the API about once a minute. Tasks
 * report through handles or scopes, and both end in Update, which writes the task's entry;
 * SendLoop, driven by ticks, has Send copy the table and post it. Setup must run before the first
 * Send, or that check-in is skipped with a warning. A handle's lock is taken before the table's,
 * never the other way round, and the table's is released before the network call.
 */
#include "api/checkin.h"

#include <fmt/chrono.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "output/telemetry.h"

namespace qv::checkin {

namespace {

// The process record, the task table and what the sends need; one lock for all of it.
struct Table {
  std::mutex mu;
  api::AgentStatus proc;
  std::map<std::string, api::AgentTaskStatus, std::less<>> tasks;
  std::shared_ptr<api::Client> client;
  std::string agentName;
  std::string lastOutcome;  // of the last check-in posted
};

// Allocated once and never freed, so detached watchdog threads and destructors that run during
// process exit still find a live table.
Table& table() {
  static auto* t = new Table;
  return *t;
}

void setOutcome(std::string outcome) {
  Table& t = table();
  std::lock_guard l(t.mu);
  t.lastOutcome = std::move(outcome);
}

std::array<unsigned char, 16> md5(std::string_view data) {
  std::array<unsigned char, 16> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

// Big-endian read. Each byte is widened to uint32_t first, since a byte of 128 or more shifted by
// 24 would not fit a signed int. 00 00 01 02 gives 258.
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Rewrites only kExited, so that the exit status tells how the task stood before: kExitedWarn
// after kWarn, plain kExited after kError, kTimeout or kUnfinished. The exited forms are tested
// too, so a second exit under the same name keeps the first result.
std::string refine(std::string_view previous, std::string_view status) {
  if (status != kExited) return std::string(status);
  if (previous.empty() || previous == kOK || previous == kStarted || previous == kExitedOK)
    return std::string(kExitedOK);
  if (previous == kWarn || previous == kExitedWarn) return std::string(kExitedWarn);
  return std::string(kExited);
}

// One task's handle. mu_ is held while the callback runs, so a callback that calls its own handle,
// other than Name, would deadlock.
class checkinState final : public State, public std::enable_shared_from_this<checkinState> {
 public:
  explicit checkinState(std::string name) : name_(std::move(name)) {}

  void CondOk() override {
    std::lock_guard l(mu_);
    std::string cur = lastStored_;
    // These states last until a report other than CondOk replaces them. Returning here also leaves
    // lastTs_ alone, so CondOk does not count as activity for the watchdog.
    if (cur == kWarn || cur == kError || cur == kTimeout || cur == kUnfinished) return;
    changeLocked(kOK, "");
  }
  void Error(std::string_view m) override { change(kError, m); }
  // A task that faults reaches Exit through ExitOnReturn, which stores "Error" first.
  void Exit() override { change(kExited, ""); }
  std::string Get() const override {
    std::lock_guard l(mu_);
    return lastStored_;
  }
  std::string Name() const override { return name_; }
  void Ok() override { change(kOK, ""); }
  void Subscribe(Callback cb) override {
    std::lock_guard l(mu_);
    cb_ = std::move(cb);
  }
  void Unfinished(std::string_view m) override { change(kUnfinished, m); }
  void Warn(std::string_view m) override { change(kWarn, m); }

  void started() {
    std::lock_guard l(mu_);
    lastStored_ = Update(name_, kStarted, "");
  }

  // The watchdog of a handle with a time limit: "Timeout" once per quiet period.
  void watch(std::chrono::nanoseconds limit) {
    {
      std::lock_guard l(mu_);
      // A non-zero lastTs_ marks the handle as watched; changeLocked refreshes it only then.
      lastTs_ = std::chrono::steady_clock::now();
    }
    // The thread shares ownership, so the handle lives on until a wake-up finds exited_ set. A
    // handle that never exits keeps its thread running.
    std::thread([self = shared_from_this(), limit] {
      std::chrono::nanoseconds sleep = limit;
      std::chrono::steady_clock::time_point lastWarning{};
      bool warnedOnce = false;
      for (;;) {
        std::this_thread::sleep_for(sleep);
        std::unique_lock l(self->mu_);
        if (self->exited_) return;
        auto now = std::chrono::steady_clock::now();
        auto quiet = now - self->lastTs_;
        if (quiet >= limit) {
          if (!self->timedOut_) {
            self->timedOut_ = true;
            // Goes to Update directly, because changeLocked would refresh lastTs_ and clear
            // timedOut_, as if the task had reported.
            self->lastStored_ = Update(self->name_, kTimeout, "");
            if (self->cb_) self->cb_(self->lastStored_);
          }
          if (!warnedOnce || now - lastWarning > std::chrono::seconds(60)) {
            log::Warnf("checkin timeout for {}", self->name_);
            lastWarning = now;
            warnedOnce = true;
          }
          sleep = limit;
        } else {
          // Sleeps only until the limit could be reached: with a limit of 60 s and the last change
          // 40 s ago, 20 s.
          sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - quiet);
        }
      }
    }).detach();
  }

 private:
  void change(std::string_view status, std::string_view event) {
    std::lock_guard l(mu_);
    changeLocked(status, event);
  }
  void changeLocked(std::string_view status, std::string_view event) {
    // Exit is final: a later report, even a second Exit, throws before it can touch the task's
    // entry.
    if (exited_) throw std::logic_error("checkin " + std::string(status) + " for exited " + name_);
    lastStored_ = Update(name_, status, event);
    if (lastTs_ != std::chrono::steady_clock::time_point{}) {
      lastTs_ = std::chrono::steady_clock::now();
      timedOut_ = false;
    }
    if (status == kExited) exited_ = true;
    if (cb_) cb_(lastStored_);
  }

  const std::string name_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point lastTs_{};
  bool timedOut_ = false;
  Callback cb_;
  bool exited_ = false;
  std::string lastStored_;
};

}  // namespace

// Replaces the task's whole entry, or adds one for a new name, and returns the status as stored,
// which refine may have changed.
std::string Update(std::string_view task, std::string_view status, std::string_view event) {
  Table& t = table();
  std::lock_guard l(t.mu);
  auto it = t.tasks.find(task);
  std::string previous = it == t.tasks.end() ? std::string() : it->second.Status;
  std::string stored = refine(previous, status);
  api::AgentTaskStatus entry{std::string(task), stored, std::string(event), Ts::Now().Seconds};
  if (it == t.tasks.end()) {
    t.tasks.emplace(std::string(task), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
  return stored;
}

StatePtr StartWithTimeout(std::string name, std::chrono::nanoseconds limit) {
  log::Debugf("checkin start for {}", name);
  auto s = std::make_shared<checkinState>(std::move(name));
  s->started();
  if (limit.count() > 0) s->watch(limit);
  return s;
}

// More uncaught exceptions than uncaught_ holds means the scope is being left by a throw. If the
// task already called Exit, the handle throws here; the catch keeps that inside the destructor,
// where an escaping exception would end the process.
ExitOnReturn::~ExitOnReturn() {
  if (!state_) return;
  try {
    if (std::uncaught_exceptions() > uncaught_) state_->Error("fault");
    state_->Exit();
  } catch (const std::exception& e) {
    log::Warnf("{}", e.what());
  }
}

TaskScope::TaskScope(std::string name) : name_(std::move(name)) {
  Update(name_, kStarted, "");
}
TaskScope::~TaskScope() {
  Update(name_, kExited, "");
}

namespace {

class ScopeReport : public TaskReport {
 public:
  explicit ScopeReport(std::string name) : scope_(std::move(name)) {}

 private:
  TaskScope scope_;
};

class HandleReport : public TaskReport {
 public:
  // state_ is declared before exit_, so it copies the pointer before the move empties it.
  // Destruction runs in reverse, so exit_ reports the exit first.
  explicit HandleReport(StatePtr state) : state_(state), exit_(std::move(state)) {}
  void Ok() override { state_->Ok(); }

 private:
  StatePtr state_;
  ExitOnReturn exit_;
};

}  // namespace

TaskReporter Reporter() {
  TaskReporter r;
  r.Scope = [](const std::string& name) -> std::unique_ptr<TaskReport> {
    return std::make_unique<ScopeReport>(name);
  };
  r.Handle = [](const std::string& name) -> std::unique_ptr<TaskReport> {
    return std::make_unique<HandleReport>(StartWithTimeout(name, std::chrono::nanoseconds(0)));
  };
  return r;
}

void Setup(std::string agentName, std::string version, std::string_view buildVersion,
           std::shared_ptr<api::Client> client) {
  Table& t = table();
  std::lock_guard l(t.mu);
  t.proc.Pid = static_cast<int>(::getpid());
  t.proc.Version = std::move(version);
  t.proc.Started = Ts::Now().Seconds;
  t.proc.Ts = t.proc.Started;
  // The sha is the build text's last blank-separated word, when it has a blank after the
  // first character.
  t.proc.Sha.clear();
  // "v1 abc" gives "abc"; " abc" has its only blank at position 0 and leaves the sha empty.
  auto blank = buildVersion.size() > 1 ? buildVersion.rfind(' ') : std::string_view::npos;
  if (blank != std::string_view::npos && blank >= 1) t.proc.Sha = buildVersion.substr(blank + 1);
  t.client = std::move(client);
  t.agentName = std::move(agentName);
}

api::AgentStatus Snapshot() {
  Table& t = table();
  std::lock_guard l(t.mu);
  api::AgentStatus s = t.proc;
  s.Ts = Ts::Now().Seconds;
  s.Tasks.clear();
  for (const auto& [_, e] : t.tasks) s.Tasks.push_back(e);
  return s;
}

void Send(uint64_t host) {
  std::shared_ptr<api::Client> client;
  std::string agent;
  api::AgentStatus status;
  {
    Table& t = table();
    std::lock_guard l(t.mu);
    t.proc.Ts = Ts::Now().Seconds;
    t.proc.Tasks.clear();
    for (const auto& [_, e] : t.tasks) t.proc.Tasks.push_back(e);
    // Copies everything the request needs, so the lock is free during the call and a slow API does
    // not hold up tasks that report through Update.
    status = t.proc;
    client = t.client;
    agent = t.agentName;
  }
  if (!client) {
    log::Warnf("checkin failed: not set up");
    return;
  }
  auto r = client->Agents.CheckIn(host, agent, status);
  if (!r) {
    log::Warnf("checkin failed: {}", r.error());
    setOutcome(fmt::format("failed: {}", r.error()));
  } else if (r->StatusCode != 200) {
    log::Warnf("checkin failed with http status {} {}", r->StatusCode, r->Status);
    setOutcome(fmt::format("failed with http status {} {}", r->StatusCode, r->Status));
  } else {
    log::Printf("checkin OK for process {}", status.Pid);
    setOutcome("ok");
  }
}

std::string LastOutcome() {
  Table& t = table();
  std::lock_guard l(t.mu);
  return t.lastOutcome;
}

// Takes digest bytes 4 to 7 of "token:host". The same pair gives the same value after a restart,
// while different hosts spread out.
uint32_t SpreadValue(std::string_view token, uint64_t host) {
  auto d = md5(std::string(token) + ":" + std::to_string(host));
  return be32(d.data() + 4);
}

// Picks a repeatable second from minute to minute + window - 1 by hashing the sum; window must not
// be 0. Wrap-around in the sum is harmless, as it only feeds the digest.
uint32_t RandomlyWithinNext(uint32_t minute, uint32_t window, uint32_t spread) {
  uint32_t v = minute + spread;
  unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  auto d = md5(std::string_view(reinterpret_cast<const char*>(b), 4));
  return minute + be32(d.data()) % window;
}

// Rounds up to a full minute, then adds 0 to 59 s: 61 becomes 120, so the result lies in 120 to
// 179. An exact 120 stays 120.
uint32_t NextCheckin(uint32_t now, uint32_t spread) {
  uint32_t m = (now + 59) / 60 * 60;
  return RandomlyWithinNext(m, 60, spread);
}

void SendLoop(std::string_view token, uint64_t host, Chan<TickTime>& ticks) {
  const uint32_t spread = SpreadValue(token, host);
  uint32_t next = 0;
  while (auto tick = ticks.recv()) {
    uint32_t t = Ts::FromTime(*tick).Seconds;
    // next is 0 until the first send, so the first tick posts at once. The loop ends when recv
    // yields no tick.
    if (next != 0 && t < next) continue;
    Send(host);
    next = NextCheckin(Ts::Now().Seconds, spread);
    log::Debugf("\tCheckin done! Go again at {:%Y-%m-%d %H:%M:%S}", Ts{next}.Time());
  }
}

void SendStartupEvent(api::Client& client, uint64_t host, std::string_view agentName,
                      std::string_view version) {
  auto e = api::NewEvent(host, "Agent Startup", "info",
                         fmt::format("{} starting version {}", agentName, version));
  if (auto r = client.Events.Create(std::move(e)); r) {
    log::Printf("sent agent startup event to API");
  } else {
    log::Printf("could not send agent startup event to API: {}", r.error());
  }
}

void SendShutdownEvent(api::Client& client, uint64_t host, const std::string& message) {
  log::Printf("sending shutdown event");
  auto e = api::NewEvent(host, "Agent Shutdown", "info", message);
  if (auto r = client.Events.Create(std::move(e)); !r)
    log::Warnf("could not send shutdown event: {}", r.error());
}

void ResetForTest() {
  Table& t = table();
  std::lock_guard l(t.mu);
  t.tasks.clear();
  t.proc = {};
  t.client.reset();
  t.agentName.clear();
}

}  // namespace qv::checkin
