#pragma once
// Work over a range cut into stretches that run at once.
#include <cstddef>
#include <thread>
#include <vector>

namespace zephyn {

// Calls work(k, from, to) for each of `parts` consecutive stretches [from, to) of [0, total),
// as equal as whole numbers allow: stretch 0 on the calling thread, every other on a thread of
// its own. Returns once every stretch has ended.
template <class Work>
void forEachStretch(std::size_t total, std::size_t parts, Work work) {
  if (parts == 0) return;
  const auto stretch = [&](std::size_t k) { work(k, total * k / parts, total * (k + 1) / parts); };
  std::vector<std::jthread> others;
  others.reserve(parts - 1);
  for (std::size_t k = 1; k < parts; ++k) others.emplace_back(stretch, k);
  stretch(0);
}

}  // namespace zephyn
