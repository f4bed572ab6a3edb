#include "mongo/event_pool.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

namespace qv::mongo {

namespace {

// A pooled event knows the next idle one.
struct PooledEvent : MongoQueryEvent {
  PooledEvent* next = nullptr;
};

// An idle block holds the address of the next idle one in its first bytes.
void*& nextBlock(void* block) {
  return *static_cast<void**>(block);
}

// Pushes onto a stack that any thread may push to and a taker empties all at once (which
// cannot be fooled by a node that left and came back, as a single pop could).
template <typename T, typename Next>
void pushIdle(std::atomic<T*>& head, T* node, Next next) {
  next(node) = head.load(std::memory_order_relaxed);
  while (!head.compare_exchange_weak(next(node), node, std::memory_order_release,
                                     std::memory_order_relaxed)) {
  }
}

}  // namespace

// Idle events and blocks come back from the threads that let go of them without waiting
// (a push onto a lock-free stack); a taker moves the whole stack to its own list when
// that list runs out, under a lock only takers share (one in the usual synchronous
// capture, a sniffer's workers in asynchronous mode).
struct EventPool::State {
  explicit State(std::size_t keep) : keep(keep) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    auto freeEvents = [](PooledEvent* e) {
      while (e != nullptr) delete std::exchange(e, e->next);
    };
    auto freeBlocks = [](void* b) {
      while (b != nullptr) ::operator delete(std::exchange(b, nextBlock(b)));
    };
    freeEvents(events);
    freeEvents(returnedEvents.load());
    freeBlocks(blocks);
    freeBlocks(returnedBlocks.load());
  }

  // An idle event (or a new one), and an idle block for its shared pointer or null.
  PooledEvent* take(void*& block) {
    PooledEvent* e = nullptr;
    {
      std::lock_guard lock(takeMu);
      if (events == nullptr) events = returnedEvents.exchange(nullptr, std::memory_order_acquire);
      if (blocks == nullptr) blocks = returnedBlocks.exchange(nullptr, std::memory_order_acquire);
      if (events != nullptr) e = std::exchange(events, events->next);
      block = blocks;
      if (blocks != nullptr) blocks = nextBlock(blocks);
    }
    if (e != nullptr) idleEvents.fetch_sub(1, std::memory_order_relaxed);
    if (block != nullptr) idleBlocks.fetch_sub(1, std::memory_order_relaxed);
    if (e == nullptr) {
      try {
        e = new PooledEvent();
      } catch (...) {
        ::operator delete(block);
        throw;
      }
    }
    e->next = nullptr;
    return e;
  }

  // Called by the last holder, on its thread: the event is cleared there, where its
  // memory was just read, and the decoder that takes it next finds it ready.
  void putEvent(PooledEvent* e) {
    if (e->RetainedBytes() <= kKeptEventBytes && reserve(idleEvents)) {
      e->Reset();
      pushIdle(returnedEvents, e, [](PooledEvent* n) -> PooledEvent*& { return n->next; });
      return;
    }
    delete e;
  }

  void putBlock(void* b, std::size_t bytes) {
    std::size_t size = 0;
    // Every block has the size of the first one given back (one type of shared pointer).
    const bool sized =
        blockBytes.compare_exchange_strong(size, bytes, std::memory_order_relaxed) || size == bytes;
    if (sized && reserve(idleBlocks)) {
      pushIdle(returnedBlocks, b, nextBlock);
      return;
    }
    ::operator delete(b);
  }

  // Counts one more idle thing unless `keep` are idle already.
  bool reserve(std::atomic<std::size_t>& idle) const {
    if (idle.fetch_add(1, std::memory_order_relaxed) < keep) return true;
    idle.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  const std::size_t keep;
  std::atomic<std::size_t> idleEvents{0};
  std::atomic<std::size_t> idleBlocks{0};
  std::atomic<std::size_t> blockBytes{0};
  std::atomic<PooledEvent*> returnedEvents{nullptr};
  std::atomic<void*> returnedBlocks{nullptr};
  std::mutex takeMu;
  PooledEvent* events = nullptr;  // under takeMu
  void* blocks = nullptr;         // under takeMu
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
  return state_->idleEvents.load(std::memory_order_relaxed);
}

}  // namespace qv::mongo
