#include "thumbnail.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  PixelView View() const { return PixelView{pixels.data(), width, height, width}; }
};

uint32_t rgb(int r, int g, int b) {
  return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b);
}

using Painter = std::function<uint32_t(int x, int y, int w, int h)>;

Picture paint(int w, int h, const Painter& f) {
  Picture p{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      // A junk high byte, as X servers may leave it: it must not matter.
      p.pixels[static_cast<size_t>(y) * w + x] = f(x, y, w, h) | 0x5a000000u;
  return p;
}

// The kernel again, written out here so the reference does not lean on the code under test.
double sincTimesSinc(double x) {
  if (std::fabs(x) < 1e-12) return 1.0;
  if (std::fabs(x) >= 3.0) return 0.0;
  const double a = std::numbers::pi * x, b = std::numbers::pi * x / 3.0;
  return (std::sin(a) / a) * (std::sin(b) / b);
}

// The slow, direct 2-D sum: every source pixel whose centre lies within the stretched support
// of an output pixel's centre, weighted L(dx)·L(dy), normalised by the weights that fall inside
// the picture, rounded once at the end.
RgbImage reference(const Picture& src, int dw, int dh) {
  const double sx = static_cast<double>(src.width) / dw, sy = static_cast<double>(src.height) / dh;
  const double fx = std::max(sx, 1.0), fy = std::max(sy, 1.0);
  RgbImage out{dw, dh, std::vector<uint8_t>(static_cast<size_t>(dw) * dh * 3)};
  // Only the window around each centre is visited (the kernel is 0 beyond it), for speed.
  const auto window = [](double c, double f, int n) {
    return std::pair{std::max(0, static_cast<int>(std::floor(c - 3 * f)) - 1),
                     std::min(n, static_cast<int>(std::ceil(c + 3 * f)) + 1)};
  };
  for (int oy = 0; oy < dh; ++oy) {
    const double cy = (oy + 0.5) * sy;
    const auto [y0, y1] = window(cy, fy, src.height);
    std::vector<double> ky;
    for (int j = y0; j < y1; ++j) ky.push_back(sincTimesSinc((j + 0.5 - cy) / fy));
    for (int ox = 0; ox < dw; ++ox) {
      const double cx = (ox + 0.5) * sx;
      const auto [x0, x1] = window(cx, fx, src.width);
      std::vector<double> kx;
      for (int i = x0; i < x1; ++i) kx.push_back(sincTimesSinc((i + 0.5 - cx) / fx));
      double r = 0, g = 0, b = 0, total = 0;
      for (int j = y0; j < y1; ++j) {
        for (int i = x0; i < x1; ++i) {
          const double w = ky[j - y0] * kx[i - x0];
          if (w == 0.0) continue;
          const uint32_t p = src.pixels[static_cast<size_t>(j) * src.width + i];
          r += w * ((p >> 16) & 0xff);
          g += w * ((p >> 8) & 0xff);
          b += w * (p & 0xff);
          total += w;
        }
      }
      uint8_t* o = &out.rgb[(static_cast<size_t>(oy) * dw + ox) * 3];
      const auto level = [&](double v) {
        return static_cast<uint8_t>(std::clamp(std::round(v / total), 0.0, 255.0));
      };
      o[0] = level(r);
      o[1] = level(g);
      o[2] = level(b);
    }
  }
  return out;
}

// The largest difference of one channel between two images of the same size.
int maxDifference(const RgbImage& a, const RgbImage& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  int worst = 0;
  for (size_t k = 0; k < std::min(a.rgb.size(), b.rgb.size()); ++k)
    worst = std::max(worst, std::abs(int(a.rgb[k]) - int(b.rgb[k])));
  return worst;
}

const std::vector<std::pair<const char*, Painter>>& pictures() {
  static const std::vector<std::pair<const char*, Painter>> list = {
      {"horizontal gradient",
       [](int x, int, int w, int) {
         return rgb(x * 255 / std::max(w - 1, 1), 0, 255 - x * 255 / std::max(w - 1, 1));
       }},
      {"vertical gradient",
       [](int, int y, int, int h) { return rgb(0, y * 255 / std::max(h - 1, 1), 128); }},
      {"sharp edge", [](int x, int y, int w,
                        int) { return x * 3 < w + y / 4 ? rgb(255, 255, 255) : rgb(0, 0, 0); }},
      {"checkerboard",
       [](int x, int y, int, int) {
         return ((x / 40) + (y / 30)) % 2 ? rgb(250, 20, 10) : rgb(5, 30, 240);
       }},
      {"one-pixel checkerboard",
       [](int x, int y, int, int) { return (x + y) % 2 ? rgb(255, 255, 255) : 0u; }},
      {"noise",
       [](int x, int y, int, int) {
         const uint32_t h =
             static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u;
         return (h * 2246822519u) >> 8 & 0xffffffu;
       }},
  };
  return list;
}

struct Size {
  int width;
  int height;
};

TEST(LanczosResamplerTest, MatchesTheDirectSumWithinOneLevel) {
  // A screen, one barely larger than the thumbnail, one smaller (enlarged), and the odd shapes.
  // The direct sum is slow, so the large and the odd sizes take the two hardest pictures only.
  struct Case {
    Size size;
    bool everyPicture;
  };
  const std::vector<Case> cases = {{{1280, 720}, false}, {{640, 480}, true}, {{200, 130}, true},
                                   {{100, 60}, true},    {{1, 1}, true},     {{4000, 10}, false},
                                   {{7, 3000}, false}};
  for (const auto& [size, every] : cases) {
    for (const auto& [name, painter] : pictures()) {
      const std::string picture = name;
      if (!every && picture != "checkerboard" && picture != "sharp edge") continue;
      SCOPED_TRACE(::testing::Message() << name << " " << size.width << "x" << size.height);
      const Picture src = paint(size.width, size.height, painter);
      LanczosResampler resampler;
      const RgbImage got = resampler.Resample(src.View(), 185, 125);
      ASSERT_EQ(got.width, 185);
      ASSERT_EQ(got.height, 125);
      EXPECT_LE(maxDifference(got, reference(src, 185, 125)), 1);
    }
  }
}

TEST(LanczosResamplerTest, TheThumbnailSizeIsCopiedAsItIs) {
  for (const auto& [name, painter] : pictures()) {
    SCOPED_TRACE(name);
    const Picture src = paint(185, 125, painter);
    LanczosResampler resampler;
    const RgbImage got = resampler.Resample(src.View(), 185, 125);
    for (int y = 0; y < 125; ++y) {
      for (int x = 0; x < 185; ++x) {
        const uint32_t p = src.pixels[static_cast<size_t>(y) * 185 + x];
        const uint8_t* o = got.At(x, y);
        ASSERT_EQ(o[0], (p >> 16) & 0xff) << x << "," << y;
        ASSERT_EQ(o[1], (p >> 8) & 0xff) << x << "," << y;
        ASSERT_EQ(o[2], p & 0xff) << x << "," << y;
      }
    }
  }
}

TEST(LanczosResamplerTest, AFlatPictureStaysFlatAndOnePixelFillsTheThumbnail) {
  const std::vector<Size> sizes = {{1, 1}, {2, 2}, {4000, 10}, {1920, 1080}, {3, 700}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    const Picture src =
        paint(size.width, size.height, [](int, int, int, int) { return rgb(17, 200, 99); });
    LanczosResampler resampler;
    const RgbImage got = resampler.Resample(src.View(), 185, 125);
    for (size_t k = 0; k < got.rgb.size(); k += 3) {
      ASSERT_EQ(got.rgb[k], 17);
      ASSERT_EQ(got.rgb[k + 1], 200);
      ASSERT_EQ(got.rgb[k + 2], 99);
    }
  }
}

TEST(LanczosResamplerTest, RowsApartFromTheirWidthAreRead) {
  // An X image's rows may be longer than the picture: the tail of each row is not part of it.
  Picture wide = paint(300, 200, [](int x, int y, int, int) {
    return x >= 250 ? rgb(255, 0, 0) : rgb(x % 256, y % 256, 7);
  });
  const Picture narrow =
      paint(250, 200, [](int x, int y, int, int) { return rgb(x % 256, y % 256, 7); });
  LanczosResampler resampler;
  const RgbImage a = resampler.Resample(PixelView{wide.pixels.data(), 250, 200, 300}, 185, 125);
  const RgbImage b = resampler.Resample(narrow.View(), 185, 125);
  EXPECT_EQ(a.rgb, b.rgb);
}

TEST(LanczosResamplerTest, TheTablesFollowAChangeOfSize) {
  LanczosResampler resampler;
  const Picture big = paint(400, 300, pictures()[3].second);
  const Picture small = paint(300, 160, pictures()[3].second);
  EXPECT_LE(maxDifference(resampler.Resample(big.View(), 185, 125), reference(big, 185, 125)), 1);
  EXPECT_LE(maxDifference(resampler.Resample(small.View(), 185, 125), reference(small, 185, 125)),
            1);
  EXPECT_LE(maxDifference(resampler.Resample(big.View(), 185, 125), reference(big, 185, 125)), 1);
}

TEST(LanczosAxisTest, WeightsSumToOneWithinTheStretchedSupport) {
  const std::vector<Size> axes = {{1920, 185}, {1080, 125}, {1, 125},
                                  {10, 125},   {4000, 185}, {185, 185}};
  for (const auto& [src, dst] : axes) {
    SCOPED_TRACE(::testing::Message() << src << " -> " << dst);
    const LanczosAxis axis = MakeLanczosAxis(src, dst);
    ASSERT_EQ(axis.first.size(), static_cast<size_t>(dst));
    const double stretch = std::max(1.0, static_cast<double>(src) / dst);
    for (int i = 0; i < dst; ++i) {
      EXPECT_GE(axis.first[i], 0);
      EXPECT_LE(axis.first[i] + axis.count[i], src);
      EXPECT_LE(axis.count[i], static_cast<int>(std::ceil(6 * stretch)) + 1);
      double sum = 0;
      for (int k = 0; k < axis.count[i]; ++k) sum += axis.weights[axis.offset[i] + k];
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
  }
}

TEST(LanczosKernelTest, KnownValues) {
  const std::vector<std::pair<double, double>> table = {
      {0.0, 1.0},
      {1.0, 0.0},
      {2.0, 0.0},
      {3.0, 0.0},
      {-4.5, 0.0},
      {0.5, 0.6079271018540267},
      {-1.5, -0.1350949115231170},
  };
  for (const auto& [x, want] : table) EXPECT_NEAR(Lanczos3(x), want, 1e-9) << x;
}

TEST(PngTest, EncodesRgbThatDecodesToTheSamePixels) {
  const Picture src = paint(185, 125, pictures()[5].second);
  LanczosResampler resampler;
  const RgbImage image = resampler.Resample(src.View(), 185, 125);
  auto png = EncodePNG(image);
  ASSERT_TRUE(png.ok()) << png.error().Text();
  // Signature, then IHDR: width, height, 8 bits, colour type 2 (RGB).
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto be32 = [&](size_t at) {
    return uint32_t(uint8_t((*png)[at])) << 24 | uint32_t(uint8_t((*png)[at + 1])) << 16 |
           uint32_t(uint8_t((*png)[at + 2])) << 8 | uint8_t((*png)[at + 3]);
  };
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 185u);
  EXPECT_EQ(be32(20), 125u);
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], 2);
  auto back = DecodePNG(*png);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_EQ(back->width, 185);
  ASSERT_EQ(back->height, 125);
  for (int y = 0; y < 125; ++y) {
    for (int x = 0; x < 185; ++x) {
      const uint32_t p = back->pixels[static_cast<size_t>(y) * 185 + x];
      const uint8_t* o = image.At(x, y);
      ASSERT_EQ(p, 0xff000000u | rgb(o[0], o[1], o[2])) << x << "," << y;
    }
  }
}

TEST(PngTest, RefusesWhatIsNotAPictureOrTooLarge) {
  EXPECT_FALSE(DecodePNG("").ok());
  EXPECT_FALSE(DecodePNG("not a png at all").ok());
  EXPECT_FALSE(EncodePNG(RgbImage{}).ok());
  EXPECT_FALSE(EncodePNG(RgbImage{2, 2, std::vector<uint8_t>(5)}).ok());
  auto png = EncodePNG(RgbImage{40, 30, std::vector<uint8_t>(40 * 30 * 3, 9)});
  ASSERT_TRUE(png.ok());
  EXPECT_TRUE(DecodePNG(*png, 1200).ok());
  EXPECT_FALSE(DecodePNG(*png, 1199).ok());
  // Cut short.
  EXPECT_FALSE(DecodePNG(png->substr(0, png->size() / 2)).ok());
}

TEST(Base64Test, StandardAlphabetWithPaddingAndNoLineBreaks) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(Base64(in), want);
  const std::string long_text = Base64(std::string(3000, '\x7f'));
  EXPECT_EQ(long_text.size(), 4000u);
  EXPECT_EQ(long_text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace ombrix
