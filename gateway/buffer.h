// A byte buffer with one owner: bytes are appended at the end and consumed
// from the front. Its owner gives the storage back (ReleaseIfEmpty) once
// the bytes have moved on, so that an idle connection holds no buffer memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace lumarkin::gateway {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { std::free(data_); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  const std::uint8_t* Data() const { return data_ + begin_; }
  std::uint8_t* Data() { return data_ + begin_; }
  std::size_t Size() const { return end_ - begin_; }
  bool Empty() const { return end_ == begin_; }
  std::string_view View() const { return {reinterpret_cast<const char*>(Data()), Size()}; }

  // Room for at least `size` more bytes at the end; returns where they go.
  // Commit(n) then makes n of them part of the buffer.
  std::uint8_t* Reserve(std::size_t size) {
    if (capacity_ - end_ >= size) return data_ + end_;
    std::size_t used = Size();
    if (begin_ > 0 && capacity_ - used >= size && begin_ >= used) {
      std::memmove(data_, data_ + begin_, used);
    } else {
      std::size_t capacity = capacity_ == 0 ? 4096 : capacity_;
      while (capacity - used < size) capacity *= 2;
      auto* grown = static_cast<std::uint8_t*>(std::malloc(capacity));
      if (grown == nullptr) throw std::bad_alloc();
      if (used > 0) std::memcpy(grown, data_ + begin_, used);
      std::free(data_);
      data_ = grown;
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = used;
    return data_ + end_;
  }
  void Commit(std::size_t size) { end_ += size; }

  void Append(const void* bytes, std::size_t size) {
    if (size == 0) return;
    std::memcpy(Reserve(size), bytes, size);
    end_ += size;
  }
  void Append(std::string_view text) { Append(text.data(), text.size()); }

  void Consume(std::size_t size) {
    begin_ += size;
    if (begin_ >= end_) begin_ = end_ = 0;
  }
  void ReleaseIfEmpty() {
    if (Empty() && data_ != nullptr) Clear();
  }
  // Empties the buffer and gives its storage back.
  void Clear() {
    std::free(data_);
    data_ = nullptr;
    capacity_ = begin_ = end_ = 0;
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace lumarkin::gateway
