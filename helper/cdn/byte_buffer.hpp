#pragma once

// A growable byte buffer that never zero-fills: the relay writes every byte
// it adds (encrypted records, masked frames), so a fill first would be one
// more pass over the data.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace qb::helper {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    ByteBuffer gone(std::move(other));
    swap(gone);
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  void append(const void* from, std::size_t n) {
    if (n) std::memcpy(grow(n), from, n);
  }
  // `n` more bytes at the end, left for the caller to write.
  std::uint8_t* grow(std::size_t n) {
    if (_size + n > _capacity) _reallocate(std::max({_size + n, 2 * _capacity, std::size_t{65536}}));
    std::uint8_t* at = _data.get() + _size;
    _size += n;
    return at;
  }
  void reserve(std::size_t n) {
    if (n > _capacity) _reallocate(n);
  }
  bool empty() const noexcept { return _size == 0; }
  const std::uint8_t* data() const noexcept { return _data.get(); }
  std::size_t size() const noexcept { return _size; }
  std::size_t capacity() const noexcept { return _capacity; }
  void clear() noexcept { _size = 0; }
  void swap(ByteBuffer& other) noexcept {
    std::swap(_data, other._data);
    std::swap(_size, other._size);
    std::swap(_capacity, other._capacity);
  }

 private:
  void _reallocate(std::size_t capacity) {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (_size) std::memcpy(bigger.get(), _data.get(), _size);
    _data = std::move(bigger);
    _capacity = capacity;
  }

  std::unique_ptr<std::uint8_t[]> _data;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
};

}  // namespace qb::helper
