// The command's operator new and delete. Each thread keeps the small blocks that it frees, up
// to a bound for each size, and hands them out again before it asks malloc.
//
// A call in flight holds a dozen small blocks (its id, its request line, its entries in the
// tables of calls), and with many calls in flight, blocks of one size are taken and given
// back in bursts of dozens. malloc's own cache keeps seven blocks of each size a thread, so
// every block of a burst past the seventh took its slower path, and a call cost a fifth more.
//
// Only the executable links this file, and only when it is not built with a sanitizer, which
// has operators of its own to watch.
#include <malloc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

/// The step between kept sizes: malloc's alignment, which every block keeps.
constexpr std::size_t kGranule = 16;
/// Blocks asked for up to this size are kept; larger ones go back to malloc at once.
constexpr std::size_t kLargestKept = 1024;
constexpr std::size_t kSizes = kLargestKept / kGranule;
/// How many bytes of each size a thread keeps at most.
constexpr std::size_t kKeptBytes = 64 * 1024;

/// The shelf of blocks for sizes up to `size`: a block on shelf i holds (i + 1) * kGranule
/// bytes at least.
constexpr std::size_t shelfFor(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGranule; }
constexpr std::size_t shelfBytes(std::size_t shelf) { return (shelf + 1) * kGranule; }

/// How many blocks each shelf keeps at most, worked out once instead of divided for each block.
constexpr auto kKeptCounts = [] {
  std::array<std::uint32_t, kSizes> counts{};
  for (std::size_t shelf = 0; shelf < kSizes; ++shelf)
    counts[shelf] = static_cast<std::uint32_t>(kKeptBytes / shelfBytes(shelf));
  return counts;
}();

struct FreeBlock {
  FreeBlock* next;
};

struct Shelf {
  FreeBlock* top;
  std::uint32_t count;
};

/// A thread's kept blocks. Trivially destructible, so that reaching it costs no check; the
/// Releaser gives its blocks back when the thread ends.
struct Cache {
  Shelf shelves[kSizes];
  bool releaserArmed;
  bool closed;  ///< the thread is ending: freed blocks go straight back to malloc
};

constinit thread_local Cache cache{};

struct Releaser {
  ~Releaser() {
    cache.closed = true;
    for (Shelf& shelf : cache.shelves) {
      while (FreeBlock* block = shelf.top) {
        shelf.top = block->next;
        std::free(block);
      }
      shelf.count = 0;
    }
  }
};

/// Given back at the end of each thread that kept a block; declared apart from the cache, so
/// that only the first block kept pays for registering it.
thread_local Releaser releaser;

void* allocate(std::size_t size) {
  for (;;) {
    if (void* block = std::malloc(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

/// Out of line and cold: it runs once a thread, and keeps its call out of the short path that
/// keeping a block takes.
[[gnu::noinline, gnu::cold]] void armReleaser() {
  cache.releaserArmed = true;
  static_cast<void>(&releaser);  // its first use on a thread has it run at the thread's end
}

/// Keeps `block` on `shelf` if there is room; false when it is to go back to malloc. Inlined
/// into both deletes: it runs for nearly every block freed.
[[gnu::always_inline]] inline bool keep(void* block, std::size_t shelf) {
  Shelf& kept = cache.shelves[shelf];
  if (kept.count >= kKeptCounts[shelf] || cache.closed) return false;
  if (!cache.releaserArmed) [[unlikely]]
    armReleaser();
  kept.top = new (block) FreeBlock{kept.top};
  ++kept.count;
  return true;
}

}  // namespace

void* operator new(std::size_t size) {
  if (size > kLargestKept) return allocate(size);
  const std::size_t shelf = shelfFor(size);
  Shelf& kept = cache.shelves[shelf];
  if (FreeBlock* block = kept.top) {
    kept.top = block->next;
    --kept.count;
    return block;
  }
  // Rounded up to the shelf's size, so that the block can go back on its shelf.
  return allocate(shelfBytes(shelf));
}

void operator delete(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size > kLargestKept || !keep(block, shelfFor(size))) std::free(block);
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  // Without the size asked for, the block's own size tells the shelf: the largest size that
  // it holds.
  const std::size_t usable = malloc_usable_size(block);
  if (usable < kGranule || usable >= kLargestKept + kGranule ||
      !keep(block, usable / kGranule - 1)) {
    std::free(block);
  }
}
