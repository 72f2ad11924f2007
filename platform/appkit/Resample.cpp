// Pixels scaled to another size (Bitmap.h's resample): a separable filter,
// each direction on its own. Made smaller, an output pixel is the average of
// the source area it covers, partial pixels at its edges weighted by how
// much of them it covers (area averaging, the box filter); made larger, it
// is interpolated linearly between the two nearest source pixels. Colours
// are weighted by their alpha (averaged premultiplied), so the colour of a
// transparent pixel bleeds into no edge.
//
// Works a row at a time: each output row gathers the source rows it covers,
// each filtered across first, so what it takes beyond the output is two
// rows of sums, however large the source.
#include "Bitmap.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace vostrel::images {

namespace {

// One output index's share of the source: the indices and their weights,
// which add up to 1.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

std::vector<Taps> tapsFor(int from, int to) {
  std::vector<Taps> out(static_cast<std::size_t>(to));
  const double scale = static_cast<double>(from) / to;
  for (int i = 0; i < to; ++i) {
    Taps& t = out[static_cast<std::size_t>(i)];
    if (scale >= 1) {
      const double begin = i * scale, end = (i + 1) * scale;
      t.first = static_cast<int>(std::floor(begin));
      const int last = std::min(from - 1, static_cast<int>(std::ceil(end)) - 1);
      for (int j = t.first; j <= last; ++j) {
        const double covered = std::min<double>(end, j + 1) - std::max<double>(begin, j);
        t.weights.push_back(static_cast<float>(covered / scale));
      }
    } else {
      const double centre = (i + 0.5) * scale - 0.5;
      const int below = static_cast<int>(std::floor(centre));
      const float f = static_cast<float>(centre - below);
      const int a = std::clamp(below, 0, from - 1), b = std::clamp(below + 1, 0, from - 1);
      if (a == b) {
        t.first = a;
        t.weights = {1.0f};
      } else {
        t.first = a;
        t.weights = {1.0f - f, f};
      }
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<const Bitmap> resample(const Bitmap& source, int width, int height) {
  const std::vector<std::uint8_t>& pixels = source.rgba();
  if (width < 1 || height < 1 || width > kMaxRenderSide || height > kMaxRenderSide || source.width < 1 ||
      source.height < 1 || pixels.size() != static_cast<std::size_t>(source.width) * source.height * 4)
    return nullptr;
  try {
    const std::vector<Taps> across = tapsFor(source.width, width), down = tapsFor(source.height, height);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
    std::vector<float> row(static_cast<std::size_t>(width) * 4), sum(row.size());
    for (int y = 0; y < height; ++y) {
      std::fill(sum.begin(), sum.end(), 0.0f);
      const Taps& vertical = down[static_cast<std::size_t>(y)];
      for (std::size_t k = 0; k < vertical.weights.size(); ++k) {
        const std::uint8_t* src =
            pixels.data() + static_cast<std::size_t>(vertical.first + static_cast<int>(k)) * source.width * 4;
        // The source row filtered across, premultiplied.
        for (int x = 0; x < width; ++x) {
          const Taps& horizontal = across[static_cast<std::size_t>(x)];
          float r = 0, g = 0, b = 0, a = 0;
          const std::uint8_t* p = src + static_cast<std::size_t>(horizontal.first) * 4;
          for (float w : horizontal.weights) {
            const float wa = w * p[3];
            r += wa * p[0];
            g += wa * p[1];
            b += wa * p[2];
            a += wa;
            p += 4;
          }
          float* o = &row[static_cast<std::size_t>(x) * 4];
          o[0] = r, o[1] = g, o[2] = b, o[3] = a;
        }
        const float w = vertical.weights[k];
        for (std::size_t i = 0; i < row.size(); ++i) sum[i] += w * row[i];
      }
      std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x) {
        const float* s = &sum[static_cast<std::size_t>(x) * 4];
        const float a = s[3];
        auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
        if (a <= 0) {
          dst[0] = dst[1] = dst[2] = dst[3] = 0;
        } else {
          dst[0] = byte(s[0] / a);
          dst[1] = byte(s[1] / a);
          dst[2] = byte(s[2] / a);
          dst[3] = byte(a);
        }
        dst += 4;
      }
    }
    return std::make_shared<const Bitmap>(width, height, std::move(out));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace vostrel::images
