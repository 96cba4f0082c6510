/*
 * Maps large blocks straight from the kernel and builds a movable text buffer on them.
 * allocate_large rounds a request up to whole blocks, and release_large must get that rounded size
 * back. TextBlock picks the mapping or new[] by capacity and keeps the choice in mapped_, which
 * release() reads to free the memory the matching way.
 */
#include "support/large_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace vorhal {
namespace {

// Maps `size` bytes (a multiple of kLargeBlockBytes) aligned to kLargeBlockBytes, so the kernel can
// back the whole range with large pages. Returns nullptr when the mapping fails.
char* map_aligned(std::size_t size) {
  // One extra block leaves room for an aligned start. With 2 MiB wanted and a mapping at 3 to 7
  // MiB, the block is 4 to 6 MiB and both ends are unmapped, so unmapping size bytes later frees
  // it all.
  const std::size_t span = size + kLargeBlockBytes;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  // Advice only: without large pages the block still works, page by page.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

void prefault(void* data, std::size_t size) noexcept {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it, which is fine
#endif
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::size_t kWorthIt = 64 * 1024;
  if (size < kWorthIt) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Rounding inwards touches only whole pages inside the buffer: start 5000 and size 70000 give
  // 8192 to 73728.
  const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (start + size) & ~(kPage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

void* allocate_large(std::size_t size, std::size_t& rounded) {
  rounded = (size + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1);
  char* data = map_aligned(rounded);
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

void release_large(void* data, std::size_t rounded) noexcept {
  if (data != nullptr) ::munmap(data, rounded);
}

TextBlock::TextBlock(std::size_t capacity) : capacity_(capacity) {
  if (capacity >= kLargeBlockBytes) {
    data_ = static_cast<char*>(allocate_large(capacity, mapped_));
    // The rounding becomes usable room: a request for 3 MiB gives a capacity of 4 MiB.
    capacity_ = mapped_;
  } else {
    data_ = new char[capacity];
  }
}

TextBlock::TextBlock(const TextBlock& other) : TextBlock(other.capacity_) {
  std::memcpy(data_, other.data_, other.size_);
  size_ = other.size_;
}

TextBlock& TextBlock::operator=(const TextBlock& other) {
  if (this != &other) {
    // Copying first means a failed allocation leaves this block as it was.
    TextBlock copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TextBlock::TextBlock(TextBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

TextBlock& TextBlock::operator=(TextBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

TextBlock::~TextBlock() {
  release();
}

// Resets data_ alone: the move assignment overwrites the other fields and the destructor needs
// them no more.
void TextBlock::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_ != 0) {
    release_large(data_, mapped_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

// Storage never moves here, so pointers into earlier text stay valid.
void TextBlock::append(std::string_view text) {
  if (!text.empty()) std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

}  // namespace vorhal
