// SPDX-License-Identifier: MIT
// Where inflated output goes, for the parallel inflater and random access:
// len bytes at offset of the item's data.
//
// A sink returns 0 to go on, or -1 to stop; a callable that returns nothing
// always goes on. An empty sink takes nothing: only the decision is wanted.
#ifndef PAK_INFLATE_SINK_H
#define PAK_INFLATE_SINK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

class PakDataSink {
 public:
  PakDataSink() = default;
  PakDataSink(std::nullptr_t) {}
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PakDataSink> &&
                                        !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
  PakDataSink(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, uint64_t, const uint8_t*, size_t>>)
      take_ = [f = std::move(f)](uint64_t offset, const uint8_t* data, size_t len) mutable {
        f(offset, data, len);
        return 0;
      };
    else
      take_ = std::move(f);
  }

  explicit operator bool() const { return static_cast<bool>(take_); }
  int operator()(uint64_t offset, const uint8_t* data, size_t len) const {
    return take_(offset, data, len);
  }

 private:
  std::function<int(uint64_t offset, const uint8_t* data, size_t len)> take_;
};

#endif  // PAK_INFLATE_SINK_H
