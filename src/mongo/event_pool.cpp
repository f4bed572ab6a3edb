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
//
// The state lives as long as a pool handle or an event's shared-pointer block does: it
// counts both itself. Each event's deleter and block allocator refer to it without a
// shared pointer of their own: copying those took four atomic updates of one shared count
// when an event was made and four more when it went, on a line that the decoding thread
// and the threads letting go of events took from each other's caches every time.
struct EventPool::State {
  explicit State(std::size_t keep) : events(keep), blocks(keep) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    events.drain([](PooledEvent* e) { delete e; });
    blocks.drain([](void* b) { ::operator delete(b); });
  }

  void retain() { holders.fetch_add(1, std::memory_order_relaxed); }
  // The last holder frees the state, after everything it did with it.
  void release() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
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
    // Every block has the size of the first one given back (one type of shared pointer).
    // Read first: once it is known, which is at once, the line is only read. A block
    // given back at the same time on another thread may set it first; a failed exchange
    // reads what it set.
    std::size_t size = blockBytes.load(std::memory_order_relaxed);
    if (size == 0 && blockBytes.compare_exchange_strong(size, bytes, std::memory_order_relaxed))
      size = bytes;
    if (size == bytes && blocks.put(b)) return;
    ::operator delete(b);
  }

  IdleStack<PooledEvent, nextEvent> events;
  IdleStack<void, nextBlock> blocks;
  std::atomic<std::size_t> blockBytes{0};
  std::mutex takeMu;  // serialises take() on both stacks
  // Pool handles and shared-pointer blocks of events not yet gone; on a line of its own.
  alignas(64) std::atomic<std::size_t> holders{1};
};

namespace {

// Gives the event back to the pool instead of deleting it. The block it belongs to holds
// the state (see BlockAlloc), and goes after it.
struct Recycle {
  EventPool::State* state;
  void operator()(MongoQueryEvent* e) const { state->putEvent(static_cast<PooledEvent*>(e)); }
};

// Allocates the shared pointer's block: the idle block Take found, else a new one; gives
// it back to the pool when the block goes. A block holds the state from its allocation
// to its deallocation, the last thing done with an event.
template <typename T>
struct BlockAlloc {
  using value_type = T;
  BlockAlloc(EventPool::State* s, void* idle) : state(s), idle(idle) {}
  template <typename U>
  BlockAlloc(const BlockAlloc<U>& other) : state(other.state), idle(other.idle) {}  // NOLINT
  T* allocate(std::size_t n) {
    void* b = idle;
    idle = nullptr;
    // Every block the pool keeps has the size of this one allocation (see putBlock).
    if (b == nullptr) b = ::operator new(n * sizeof(T));
    state->retain();
    return static_cast<T*>(b);
  }
  void deallocate(T* p, std::size_t n) {
    state->putBlock(p, n * sizeof(T));
    state->release();
  }
  template <typename U>
  bool operator==(const BlockAlloc<U>& other) const {
    return state == other.state;
  }

  EventPool::State* state;
  void* idle = nullptr;
};

}  // namespace

EventPool::EventPool(std::size_t keep) : state_(new State(keep)) {}

EventPool::EventPool(const EventPool& other) : state_(other.state_) {
  state_->retain();
}

EventPool& EventPool::operator=(const EventPool& other) {
  other.state_->retain();
  state_->release();
  state_ = other.state_;
  return *this;
}

EventPool::~EventPool() {
  state_->release();
}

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
