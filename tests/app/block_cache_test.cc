// The command's operator new and delete, linked into this test program as into the command.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

/// Bytes that malloc has handed out and not got back, the kept blocks included.
std::size_t bytesInUse() { return mallinfo2().uordblks; }

/// Fills or checks a block with bytes that tell its size and place apart from its neighbours'.
unsigned char patternByte(std::size_t size, std::size_t at) {
  return static_cast<unsigned char>(size * 31 + at * 7 + 1);
}

void fill(void* block, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(block);
  for (std::size_t at = 0; at < size; ++at) bytes[at] = patternByte(size, at);
}

bool intact(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t at = 0; at < size; ++at) {
    if (bytes[at] != patternByte(size, at)) return false;
  }
  return true;
}

TEST(BlockCache, AKeptBlockHoldsWhateverItIsHandedOutFor) {
  // Every size around and past the largest kept, freed with and without its size, then asked
  // for again and filled to its end while all are live: a block handed out smaller than asked
  // would overwrite a neighbour.
  constexpr std::size_t kLargest = 1100;
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> blocks;
    for (std::size_t size = 0; size <= kLargest; ++size) {
      blocks.push_back(::operator new(size));
      fill(blocks.back(), size);
    }
    for (std::size_t size = 0; size <= kLargest; ++size) {
      ASSERT_TRUE(intact(blocks[size], size)) << "size " << size;
      if (size % 2 == 0) {
        ::operator delete(blocks[size], size);
      } else {
        ::operator delete(blocks[size]);
      }
    }
  }
  // Freed without their sizes, blocks go back by the size that malloc gave them.
  std::vector<void*> arrays;
  for (std::size_t size = 1; size <= kLargest; size += 7) arrays.push_back(new char[size]);
  for (void* array : arrays) delete[] static_cast<char*>(array);
  std::vector<void*> again;
  for (std::size_t size = 1; size <= kLargest; size += 7) {
    again.push_back(::operator new(size));
    fill(again.back(), size);
  }
  std::size_t size = 1;
  for (void* block : again) {
    EXPECT_TRUE(intact(block, size)) << "size " << size;
    ::operator delete(block, size);
    size += 7;
  }
}

TEST(BlockCache, AThreadKeepsABoundedAmount) {
  const std::size_t before = bytesInUse();
  std::vector<void*> blocks(50'000);
  for (void*& block : blocks) block = ::operator new(32);
  for (void* block : blocks) ::operator delete(block, 32);
  // Of 2.4 MB freed, at most a small part stays kept.
  EXPECT_LT(bytesInUse(), before + 256 * 1024);
}

TEST(BlockCache, AnEndingThreadGivesItsBlocksBack) {
  const std::size_t before = bytesInUse();
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([] {
      std::vector<void*> blocks;
      for (std::size_t i = 0; i < 4000; ++i) blocks.push_back(::operator new(i % 1024));
      for (std::size_t i = 0; i < blocks.size(); ++i) ::operator delete(blocks[i], i % 1024);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each thread kept about 2 MB before it ended.
  EXPECT_LT(bytesInUse(), before + 512 * 1024);
}

TEST(BlockCache, BlocksMayBeFreedOnAnotherThread) {
  std::vector<void*> blocks(4000);
  std::thread([&] {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      blocks[i] = ::operator new(i % 300);
      fill(blocks[i], i % 300);
    }
  }).join();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(intact(blocks[i], i % 300));
    ::operator delete(blocks[i], i % 300);
  }
  std::vector<void*> again;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    again.push_back(::operator new(i % 300));
    fill(again.back(), i % 300);
  }
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_TRUE(intact(again[i], i % 300));
    ::operator delete(again[i], i % 300);
  }
}

}  // namespace
