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
//
// What the putters write and what the taker alone uses lie on separate cache lines, and
// the taker settles its takes with the shared count in bulk: the decoding thread takes
// an event for every operation while other threads put them back, and a line both wrote
// every time moved between their caches every time.
template <typename T, T*& (*Next)(T*)>
class IdleStack {
 public:
  explicit IdleStack(std::size_t keep) : keep_(keep) {}
  IdleStack(const IdleStack&) = delete;
  IdleStack& operator=(const IdleStack&) = delete;

  // False when `keep` are idle already: the caller frees `node` itself. The count may
  // still include up to kSettleEvery the taker has taken, so the bound errs on the low side.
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
    if (list_ == nullptr) {
      settle();
      list_ = returned_.exchange(nullptr, std::memory_order_acquire);
      if (list_ == nullptr) return nullptr;
    }
    if (++taken_ == kSettleEvery) settle();
    return std::exchange(list_, Next(list_));
  }

  // Under the takers' lock.
  std::size_t idle() const { return idle_.load(std::memory_order_relaxed) - taken_; }

  // Frees every idle one with free(T*); once nobody puts or takes any more.
  template <typename Free>
  void drain(Free free) {
    for (T* n : {list_, returned_.load()})
      while (n != nullptr) free(std::exchange(n, Next(n)));
  }

 private:
  static constexpr std::size_t kSettleEvery = 64;
  void settle() {
    if (taken_ != 0) idle_.fetch_sub(std::exchange(taken_, 0), std::memory_order_relaxed);
  }

  const std::size_t keep_;
  alignas(64) std::atomic<std::size_t> idle_{0};  // put back and not yet settled as taken
  std::atomic<T*> returned_{nullptr};
  alignas(64) T* list_ = nullptr;
  std::size_t taken_ = 0;  // taken since the last settling
};

}  // namespace

// Idle events and blocks come back from the threads that let go of them without waiting;
// takers (one in the usual synchronous capture, a sniffer's workers in asynchronous mode)
// share one lock.
//
// The state lives as long as a pool handle or an event's shared-pointer block does; it
// counts them itself (`holders`: one for all the handles together, one per block). Each
// event's deleter and block allocator refer to it without a shared pointer of their own:
// copying those took four atomic updates of one shared count when an event was made and
// four more when it went, on a line that the decoding thread and the threads letting go
// of events took from each other's caches every time. The takers count their blocks in
// ahead, kCredit at a time, so that line is written by the threads letting go and only
// now and then by the taker.
struct EventPool::State {
  explicit State(std::size_t keep) : events(keep), blocks(keep) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    events.drain([](PooledEvent* e) { delete e; });
    blocks.drain([](void* b) { ::operator delete(b); });
  }

  void retainHandle() { handles.fetch_add(1, std::memory_order_relaxed); }
  // The last handle gives up the handles' share and the takers' unused credit; nobody
  // takes any more then.
  void releaseHandle() {
    if (handles.fetch_sub(1, std::memory_order_acq_rel) == 1) release(1 + credit);
  }
  // The last holder frees the state, after everything it did with it.
  void release(std::size_t n = 1) {
    if (holders.fetch_sub(n, std::memory_order_acq_rel) == n) delete this;
  }

  // An idle event (or a new one), and an idle block for its shared pointer or null; the
  // block is counted among the holders (the caller releases it if no block is made).
  PooledEvent* take(void*& block) {
    PooledEvent* e = nullptr;
    {
      std::lock_guard lock(takeMu);
      e = events.take();
      block = blocks.take();
      if (credit == 0) {
        holders.fetch_add(kCredit, std::memory_order_relaxed);
        credit = kCredit;
      }
      --credit;
    }
    if (e == nullptr) {
      try {
        e = new PooledEvent();
      } catch (...) {
        ::operator delete(block);
        release();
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
  std::size_t idle() {
    std::lock_guard lock(takeMu);
    return events.idle();
  }

  static constexpr std::size_t kCredit = 256;
  std::atomic<std::size_t> blockBytes{0};
  std::atomic<std::size_t> handles{1};
  std::mutex takeMu;       // serialises take() on both stacks
  std::size_t credit = 0;  // holders counted in ahead for blocks to come; under takeMu
  // The handles' share, blocks of events not yet gone and the credit; on a line of its own.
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
// it back to the pool when the block goes. A block holds the state (counted when Take
// found it) until its deallocation, the last thing done with an event.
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
  state_->retainHandle();
}

EventPool& EventPool::operator=(const EventPool& other) {
  other.state_->retainHandle();
  state_->releaseHandle();
  state_ = other.state_;
  return *this;
}

EventPool::~EventPool() {
  state_->releaseHandle();
}

std::shared_ptr<MongoQueryEvent> EventPool::Take() const {
  void* block = nullptr;
  MongoQueryEvent* e = state_->take(block);
  try {
    return std::shared_ptr<MongoQueryEvent>(e, Recycle{state_},
                                            BlockAlloc<MongoQueryEvent>(state_, block));
  } catch (...) {
    // No block was made (the event went back through the deleter): its count goes too.
    state_->release();
    throw;
  }
}

std::size_t EventPool::Idle() const {
  return state_->idle();
}

}  // namespace qv::mongo
