// Texts to numbers, for the checks that meet every key or anchor of a file:
// no allocation per text, as the texts are views that outlive the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::harness {

class TextTable {
 public:
  // The number under (scope, text); a missing one is added as `fresh`.
  // Second: whether it was added.
  std::pair<std::uint32_t*, bool> emplace(std::uint64_t scope, std::string_view text, std::uint32_t fresh) {
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow();
    const auto h = static_cast<std::uint32_t>(hash(scope, text));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0) {
        entries_.push_back({scope, text.data(), static_cast<std::uint32_t>(text.size()), h, fresh});
        slots_[s] = static_cast<std::uint32_t>(entries_.size());
        return {&entries_.back().value, true};
      }
      Entry& e = entries_[slots_[s] - 1];
      if (e.hash == h && e.scope == scope && e.len == text.size() &&
          std::string_view(e.data, e.len) == text)
        return {&e.value, false};
    }
  }

  std::size_t size() const { return entries_.size(); }

  // Room for n texts without growing.
  void reserve(std::size_t n) {
    entries_.reserve(n);
    std::size_t slots = 64;
    while (slots * 3 < (n + 1) * 4) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
  }

 private:
  struct Entry {
    std::uint64_t scope;
    const char* data;
    std::uint32_t len, hash, value;
  };

  static std::uint64_t hash(std::uint64_t scope, std::string_view text) {
    std::uint64_t h = std::hash<std::string_view>{}(text) ^ (scope * 0x9E3779B97F4A7C15ULL);
    return h ^ (h >> 29);
  }

  void grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }

  void rehash(std::size_t count) {
    std::vector<std::uint32_t> slots(count);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      std::size_t s = entries_[i].hash & mask;
      while (slots[s] != 0) s = (s + 1) & mask;
      slots[s] = i + 1;
    }
    slots_ = std::move(slots);
  }

  std::vector<std::uint32_t> slots_;  // entry index + 1, or 0 for free
  std::vector<Entry> entries_;
};

}  // namespace qm::harness
