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

  // An idle event and, when one of the right size is idle too, a block for its shared
  // pointer: both under one lock.
  MongoQueryEvent* take(void*& block) {
    std::lock_guard lock(mu);
    block = nullptr;
    if (!blocks.empty()) {
      block = blocks.back();
      blocks.pop_back();
    }
    if (events.empty()) return nullptr;
    MongoQueryEvent* e = events.back();
    events.pop_back();
    return e;
  }

  // Called by the last holder, on its thread: the event is cleared there, where its
  // memory was just read, and the decoder that takes it next finds it ready.
  void putEvent(MongoQueryEvent* e) {
    if (e->RetainedBytes() <= kKeptEventBytes) {
      e->Reset();
      std::lock_guard lock(mu);
      if (events.size() < keep) {
        events.push_back(e);
        return;
      }
    }
    delete e;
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
  std::vector<MongoQueryEvent*> events;  // under mu, each cleared
  std::vector<void*> blocks;             // under mu, each of blockBytes
  std::size_t blockBytes = 0;            // under mu
};

namespace {

// Gives the event back to the pool instead of deleting it.
struct Recycle {
  std::shared_ptr<EventPool::State> state;
  void operator()(MongoQueryEvent* e) const { state->putEvent(e); }
};

// Allocates the shared pointer's block: the idle block Take found, else a new one; gives
// it back to the pool when the block goes.
template <typename T>
struct BlockAlloc {
  using value_type = T;
  BlockAlloc(std::shared_ptr<EventPool::State> s, void* idle) : state(std::move(s)), idle(idle) {}
  template <typename U>
  BlockAlloc(const BlockAlloc<U>& other) : state(other.state), idle(other.idle) {}  // NOLINT
  T* allocate(std::size_t n) {
    void* b = idle;
    idle = nullptr;
    // Every block the pool keeps has the size of this one allocation (see putBlock).
    if (b == nullptr) b = ::operator new(n * sizeof(T));
    return static_cast<T*>(b);
  }
  void deallocate(T* p, std::size_t n) { state->putBlock(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const BlockAlloc<U>& other) const {
    return state == other.state;
  }

  std::shared_ptr<EventPool::State> state;
  void* idle = nullptr;
};

}  // namespace

EventPool::EventPool(std::size_t keep) : state_(std::make_shared<State>(keep)) {}

std::shared_ptr<MongoQueryEvent> EventPool::Take() const {
  void* block = nullptr;
  MongoQueryEvent* e = state_->take(block);
  if (e == nullptr) {
    try {
      e = new MongoQueryEvent();
    } catch (...) {
      ::operator delete(block);
      throw;
    }
  }
  return std::shared_ptr<MongoQueryEvent>(e, Recycle{state_},
                                          BlockAlloc<MongoQueryEvent>(state_, block));
}

std::size_t EventPool::Idle() const {
  std::lock_guard lock(state_->mu);
  return state_->events.size();
}

}  // namespace qv::mongo
