// NSObject's reference count, the live-object census and the per-thread
// autorelease pool stacks.
//
// Each thread keeps one vector of autoreleased objects and a stack of pools,
// each pool remembering where its objects begin. Releasing a pool pops the
// pools above it too and releases their objects, newest first; objects
// autoreleased while a pool drains land above its mark and are drained in
// the same pass. When a thread ends, whatever its pools still hold is
// released, so a thread that forgot a pool leaks nothing.
#include <platform/Foundation.h>

#include <cstdio>
#include <typeinfo>

namespace {

std::atomic<long> g_live{0};

struct PoolStack {
  std::uint64_t generation = 0;
  std::vector<id> objects;
  std::vector<std::pair<NSAutoreleasePool*, std::size_t>> pools;  // pool, first object

  // Releases objects down to `mark`, newest first.
  void drainTo(std::size_t mark) {
    while (objects.size() > mark) {
      id object = objects.back();
      objects.pop_back();
      object->release();
    }
  }

  ~PoolStack() {
    // Pools left open when the thread ends: release their objects, then
    // the pool objects themselves, innermost first.
    drainTo(0);
    while (!pools.empty()) {
      NSAutoreleasePool* pool = pools.back().first;
      pools.pop_back();
      pool->NSObject::dealloc();
    }
  }
};

// Not inlined: the compiler would look up the address of a thread_local
// again after every call its caller makes, where a returned reference
// stays in a register.
[[gnu::noinline]] PoolStack& poolStack() {
  thread_local PoolStack stack;
  return stack;
}

}  // namespace

NSObject::NSObject() noexcept { g_live.fetch_add(1, std::memory_order_relaxed); }

NSObject::~NSObject() {
  if (!isImmortal()) g_live.fetch_sub(1, std::memory_order_relaxed);
}

NSObject* NSObject::alloc() { return new NSObject(); }

id NSObject::retain() {
  if (!isImmortal()) refs_.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void NSObject::release() {
  if (isImmortal()) return;
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) dealloc();
}

id NSObject::autorelease() {
  if (!isImmortal()) NSAutoreleasePool::addObject(this);
  return this;
}

NSUInteger NSObject::retainCount() const {
  std::uint32_t refs = refs_.load(std::memory_order_relaxed);
  return refs >= kImmortal ? ~NSUInteger{0} : refs;
}

void NSObject::makeImmortal() {
  if (isImmortal()) return;
  refs_.store(kImmortal, std::memory_order_relaxed);
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

NSUInteger NSObject::hash() const { return reinterpret_cast<std::uintptr_t>(this) >> 4; }

BOOL NSObject::isEqual(id other) const { return other == this ? YES : NO; }

NSString* NSObject::description() const {
  char text[96];
  std::snprintf(text, sizeof text, "<%s: %p>", className(), static_cast<const void*>(this));
  return NSString::withValidUTF8(text);
}

void NSObject::dealloc() { delete this; }

long vostrel::liveObjectCount() { return g_live.load(std::memory_order_relaxed); }

std::uint64_t vostrel::autoreleasePoolGeneration() {
  PoolStack& stack = poolStack();
  return stack.pools.empty() ? 0 : stack.generation;
}

// ---------------------------------------------------------------------------

NSAutoreleasePool* NSAutoreleasePool::alloc() { return new NSAutoreleasePool(); }

NSAutoreleasePool* NSAutoreleasePool::init() {
  PoolStack& stack = poolStack();
  stack.pools.emplace_back(this, stack.objects.size());
  ++stack.generation;
  pushed_ = true;
  return this;
}

void NSAutoreleasePool::addObject(id object) {
  if (!object) return;
  PoolStack& stack = poolStack();
  if (stack.pools.empty()) {
    NSLog(CFSTR("*** autorelease: object %p of class %s autoreleased with no pool in place - just leaking"),
          static_cast<void*>(object), object->className());
    return;
  }
  stack.objects.push_back(object);
}

void NSAutoreleasePool::dealloc() {
  if (pushed_) {
    PoolStack& stack = poolStack();
    // Find this pool; a pool released on another thread than its own, or
    // twice, is not on this stack and drains nothing.
    std::size_t index = stack.pools.size();
    while (index > 0 && stack.pools[index - 1].first != this) --index;
    if (index == 0) {
      NSLog(CFSTR("*** autorelease pool %p released on a thread that does not hold it"), static_cast<void*>(this));
    } else {
      ++stack.generation;
      // Pools above this one go with it, each drained from the top.
      while (stack.pools.size() >= index) {
        auto [pool, mark] = stack.pools.back();
        stack.drainTo(mark);
        stack.pools.pop_back();
        if (pool != this) pool->NSObject::dealloc();
      }
    }
  }
  NSObject::dealloc();
}
