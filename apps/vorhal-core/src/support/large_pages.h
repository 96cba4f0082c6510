// Memory for what a long run keeps to the end of the command (its evidence). Allocations of
// kLargeBlockBytes and more are mapped on their own and asked to be backed by large pages:
// filling one then costs a handful of page faults instead of one per 4 KiB. On this kind of
// machine a page fault costs microseconds, and a long run's evidence takes tens of thousands of
// pages; smaller allocations use the ordinary heap.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>

namespace vorhal {

inline constexpr std::size_t kLargeBlockBytes = std::size_t{2} << 20;

// `size` bytes rounded up to whole kLargeBlockBytes, aligned to it; throws std::bad_alloc.
// `rounded` receives the size to give release_large.
void* allocate_large(std::size_t size, std::size_t& rounded);
void release_large(void* data, std::size_t rounded) noexcept;

// Asks the kernel to back [data, data + size) with memory now, in one call, instead of one page
// fault at a time as it is first written: for a large buffer about to be filled. Advice only.
void prefault(void* data, std::size_t size) noexcept;

// An allocator for the containers of a long run: large requests go to allocate_large.
template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBlockBytes) return static_cast<T*>(::operator new(bytes));
    std::size_t rounded = 0;
    return static_cast<T*>(allocate_large(bytes, rounded));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBlockBytes) {
      ::operator delete(p);
    } else {
      release_large(p, (bytes + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1));
    }
  }
  friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) { return true; }
};

// A fixed-capacity block of bytes that only grows at its end: the unit of a text store.
class TextBlock {
 public:
  explicit TextBlock(std::size_t capacity);
  TextBlock(const TextBlock& other);
  TextBlock& operator=(const TextBlock& other);
  TextBlock(TextBlock&& other) noexcept;
  TextBlock& operator=(TextBlock&& other) noexcept;
  ~TextBlock();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t room() const { return capacity_ - size_; }
  // The caller checks room() first.
  void append(std::string_view text);

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mapped_ = 0;  // bytes mapped for a large block; 0 when data_ came from new[]
};

}  // namespace vorhal
