#include "mongo/event_pool.h"

#include <mutex>
#include <new>
#include <vector>

namespace qv::mongo {

struct EventPool::State {
  explicit State(std::size_t keep) : keep(keep) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (MongoQueryEvent* e : events) delete e;
    for (void* b : blocks) ::operator delete(b);
  }

  MongoQueryEvent* takeEvent() {
    {
      std::lock_guard lock(mu);
      if (!events.empty()) {
        MongoQueryEvent* e = events.back();
        events.pop_back();
        return e;
      }
    }
    return nullptr;
  }

  void putEvent(MongoQueryEvent* e) {
    if (e->RetainedBytes() <= kKeptEventBytes) {
      std::lock_guard lock(mu);
      if (events.size() < keep) {
        events.push_back(e);
        return;
      }
    }
    delete e;
  }

  // The shared-pointer blocks, all of one size (one event type, one deleter, one
  // allocator type).
  void* takeBlock(std::size_t bytes) {
    {
      std::lock_guard lock(mu);
      if (bytes == blockBytes && !blocks.empty()) {
        void* b = blocks.back();
        blocks.pop_back();
        return b;
      }
    }
    return ::operator new(bytes);
  }

  void putBlock(void* b, std::size_t bytes) {
    {
      std::lock_guard lock(mu);
      if (blockBytes == 0) blockBytes = bytes;
      if (bytes == blockBytes && blocks.size() < keep) {
        blocks.push_back(b);
        return;
      }
    }
    ::operator delete(b);
  }

  const std::size_t keep;
  std::mutex mu;
  std::vector<MongoQueryEvent*> events;  // under mu
  std::vector<void*> blocks;             // under mu
  std::size_t blockBytes = 0;            // under mu
};

namespace {

// Gives the event back to the pool instead of deleting it.
struct Recycle {
  std::shared_ptr<EventPool::State> state;
  void operator()(MongoQueryEvent* e) const { state->putEvent(e); }
};

// Allocates the shared-pointer block from the pool.
template <typename T>
struct BlockAlloc {
  using value_type = T;
  explicit BlockAlloc(std::shared_ptr<EventPool::State> s) : state(std::move(s)) {}
  template <typename U>
  BlockAlloc(const BlockAlloc<U>& other) : state(other.state) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(state->takeBlock(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { state->putBlock(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const BlockAlloc<U>& other) const {
    return state == other.state;
  }

  std::shared_ptr<EventPool::State> state;
};

}  // namespace

EventPool::EventPool(std::size_t keep) : state_(std::make_shared<State>(keep)) {}

std::shared_ptr<MongoQueryEvent> EventPool::Take() const {
  MongoQueryEvent* e = state_->takeEvent();
  if (e != nullptr) {
    e->Reset();
  } else {
    e = new MongoQueryEvent();
  }
  return std::shared_ptr<MongoQueryEvent>(e, Recycle{state_}, BlockAlloc<MongoQueryEvent>(state_));
}

std::size_t EventPool::Idle() const {
  std::lock_guard lock(state_->mu);
  return state_->events.size();
}

}  // namespace qv::mongo
