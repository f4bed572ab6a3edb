#include "mongo/event_pool.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

namespace qv::mongo {

namespace {

// A pooled event knows the next idle one.
struct PooledEvent : MongoQueryEvent {
  PooledEvent* next = nullptr;
};

PooledEvent*& nextEvent(PooledEvent* e) {
  return e->next;
}

// An idle block holds the address of the next idle one in its first bytes.
void*& nextBlock(void* block) {
  return *static_cast<void**>(block);
}

// Things let go of on any thread and handed out again, linked through Next. A thread
// that lets go pushes onto a lock-free stack without waiting; a taker moves the whole
// stack to its own list when that list runs out (taking all at once cannot be fooled by
// a node that left and came back, as a single pop could). At most `keep` are idle.
template <typename T, T*& (*Next)(T*)>
class IdleStack {
 public:
  explicit IdleStack(std::size_t keep) : keep_(keep) {}
  IdleStack(const IdleStack&) = delete;
  IdleStack& operator=(const IdleStack&) = delete;

  // False when `keep` are idle already: the caller frees `node` itself.
  bool put(T* node) {
    if (idle_.fetch_add(1, std::memory_order_relaxed) >= keep_) {
      idle_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    Next(node) = returned_.load(std::memory_order_relaxed);
    while (!returned_.compare_exchange_weak(Next(node), node, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
    return true;
  }

  // An idle one or null. Takers must not call this at the same time (their shared lock).
  T* take() {
    if (list_ == nullptr) list_ = returned_.exchange(nullptr, std::memory_order_acquire);
    if (list_ == nullptr) return nullptr;
    idle_.fetch_sub(1, std::memory_order_relaxed);
    return std::exchange(list_, Next(list_));
  }

  std::size_t idle() const { return idle_.load(std::memory_order_relaxed); }

  // Frees every idle one with free(T*); once nobody puts or takes any more.
  template <typename Free>
  void drain(Free free) {
    for (T* n : {list_, returned_.load()})
      while (n != nullptr) free(std::exchange(n, Next(n)));
  }

 private:
  const std::size_t keep_;
  std::atomic<std::size_t> idle_{0};
  std::atomic<T*> returned_{nullptr};
  T* list_ = nullptr;
};

}  // namespace

// Idle events and blocks come back from the threads that let go of them without waiting;
// takers (one in the usual synchronous capture, a sniffer's workers in asynchronous mode)
// share one lock.
struct EventPool::State {
  explicit State(std::size_t keep) : events(keep), blocks(keep) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    events.drain([](PooledEvent* e) { delete e; });
    blocks.drain([](void* b) { ::operator delete(b); });
  }

  // An idle event (or a new one), and an idle block for its shared pointer or null.
  PooledEvent* take(void*& block) {
    PooledEvent* e = nullptr;
    {
      std::lock_guard lock(takeMu);
      e = events.take();
      block = blocks.take();
    }
    if (e == nullptr) {
      try {
        e = new PooledEvent();
      } catch (...) {
        ::operator delete(block);
        throw;
      }
    } else {
      // Cleared here rather than by the thread that let go of it: the decoder writes the
      // event next, and clearing it on that thread moves each of its cache lines between
      // the cores once instead of twice.
      e->Reset();
    }
    e->next = nullptr;
    return e;
  }

  // Called by the last holder, on its thread.
  void putEvent(PooledEvent* e) {
    if (e->RetainedBytes() <= kKeptEventBytes && events.put(e)) return;
    delete e;
  }

  void putBlock(void* b, std::size_t bytes) {
    std::size_t size = 0;
    // Every block has the size of the first one given back (one type of shared pointer).
    const bool sized =
        blockBytes.compare_exchange_strong(size, bytes, std::memory_order_relaxed) || size == bytes;
    if (sized && blocks.put(b)) return;
    ::operator delete(b);
  }

  IdleStack<PooledEvent, nextEvent> events;
  IdleStack<void, nextBlock> blocks;
  std::atomic<std::size_t> blockBytes{0};
  std::mutex takeMu;  // serialises take() on both stacks
};

namespace {

// Gives the event back to the pool instead of deleting it.
struct Recycle {
  std::shared_ptr<EventPool::State> state;
  void operator()(MongoQueryEvent* e) const { state->putEvent(static_cast<PooledEvent*>(e)); }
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
  return std::shared_ptr<MongoQueryEvent>(e, Recycle{state_},
                                          BlockAlloc<MongoQueryEvent>(state_, block));
}

std::size_t EventPool::Idle() const {
  return state_->events.idle();
}

}  // namespace qv::mongo
