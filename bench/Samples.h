// Timing a measured operation and its peer the same way in the same run,
// for the C++ benchmarks (the Java ones have Samples.java, which works the
// same way): each side is warmed with the same number of calls; then
// kSamples samples of each are taken in turn, the order reversed every
// other sample (A B B A, so that a drift of the machine falls on all
// sides), each sample one steady clock around a batch of calls; the
// figures are the median and the minimum of the samples' times per call,
// in microseconds. A ratio for bench/run.sh's last table is a line
// "RATIO<tab>what<tab>ratio<tab>peer<tab>limit<tab>met".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

inline constexpr int kSamples = 9;

struct Timing {
  double median = 0, min = 0;  // microseconds per call
};

inline Timing timingOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front()};
}

// One Timing per side, in the order given.
inline std::vector<Timing> alternate(int warm, int calls, const std::vector<std::function<void()>>& sides) {
  using Clock = std::chrono::steady_clock;
  for (const auto& side : sides)
    for (int i = 0; i < warm; ++i) side();
  const std::size_t n = sides.size();
  std::vector<std::vector<double>> perCall(n);
  for (int s = 0; s < kSamples; ++s) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t side = s % 2 == 0 ? k : n - 1 - k;
      const auto start = Clock::now();
      for (int i = 0; i < calls; ++i) sides[side]();
      perCall[side].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
    }
  }
  std::vector<Timing> out;
  for (auto& values : perCall) out.push_back(timingOf(std::move(values)));
  return out;
}

inline void ratio(const std::string& what, double value, const std::string& peer, const std::string& limit,
                  std::optional<bool> met) {
  std::printf("RATIO\t%s\t%.3f\t%s\t%s\t%s\n", what.c_str(), value, peer.c_str(), limit.c_str(),
              !met ? "-" : *met ? "met" : "NOT MET");
}

// "median min" in microseconds, or in milliseconds with a scale of 1e3.
inline std::string text(const Timing& t, double scale = 1) {
  char out[48];
  std::snprintf(out, sizeof out, "%9.2f %9.2f", t.median / scale, t.min / scale);
  return out;
}

}  // namespace bench
