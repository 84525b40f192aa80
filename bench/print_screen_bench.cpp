// One screenshot request as the running tray serves it, step by step, on the X display of
// $DISPLAY (bench/print_screen starts a 1920 × 1080 Xvfb with a picture on it):
//
//   print_screen_bench [REQUESTS]
//
// Prints the median of each step (capture, resample, encode, Base64) and of the whole request
// over REQUESTS requests (60 by default) in one process, the first request of a fresh process
// (connection, shared segment and filter tables included), and, for comparison, one resample
// of the same picture with pixman's separable-convolution filter (Lanczos-3 both ways).
// Goals: at most 15 ms per request, at most 100 ms for the first.
#include <pixman.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_root.h"
#include "screen_capture.h"
#include "thumbnail.h"

namespace {

using Clock = std::chrono::steady_clock;

// The calling thread's CPU time: on a busy machine the wall time says more about the neighbours.
std::chrono::nanoseconds cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// pixman evaluates the 2-D kernel tap by tap for every output pixel.
double pixmanResample(const ombrix::PixelView& src) {
  std::vector<uint32_t> dst(ombrix::kScreenshotWidth * ombrix::kScreenshotHeight);
  pixman_image_t* s = pixman_image_create_bits(
      PIXMAN_x8r8g8b8, src.width, src.height,
      const_cast<uint32_t*>(src.pixels),  // pixman only reads a source image
      src.stride * 4);
  pixman_image_t* d =
      pixman_image_create_bits(PIXMAN_x8r8g8b8, ombrix::kScreenshotWidth, ombrix::kScreenshotHeight,
                               dst.data(), ombrix::kScreenshotWidth * 4);
  const double sx = static_cast<double>(src.width) / ombrix::kScreenshotWidth;
  const double sy = static_cast<double>(src.height) / ombrix::kScreenshotHeight;
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
  pixman_image_set_transform(s, &t);
  int n = 0;
  pixman_fixed_t* params = pixman_filter_create_separable_convolution(
      &n, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_IMPULSE,
      PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_LANCZOS3, 4, 4);
  pixman_image_set_filter(s, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
  pixman_image_set_repeat(s, PIXMAN_REPEAT_PAD);
  const auto start = Clock::now();
  pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, ombrix::kScreenshotWidth,
                           ombrix::kScreenshotHeight);
  const double took = ms(Clock::now() - start);
  free(params);
  pixman_image_unref(s);
  pixman_image_unref(d);
  return took;
}

}  // namespace

static int runBench(int argc, char** argv) {
  using namespace ombrix;
  const int requests = argc > 1 ? std::max(50, std::stoi(argv[1])) : 60;
  BenchRoot root;

  // The first request of a fresh process.
  const auto first_start = Clock::now();
  auto opened = X11Capture::Open();
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
    return 1;
  }
  auto& capture = *opened.value();
  LanczosResampler resampler;
  {
    auto view = capture.CaptureFirstScreen();
    if (!view.ok()) {
      std::fprintf(stderr, "%s\n", view.error().Text().c_str());
      return 1;
    }
    auto png = EncodePNG(resampler.Resample(*view, kScreenshotWidth, kScreenshotHeight));
    if (!png.ok()) return 1;
    (void)Base64(*png);
  }
  const double first = ms(Clock::now() - first_start);

  std::vector<double> capture_ms, resample_ms, encode_ms, base64_ms, total_ms;
  std::vector<double> cpu_resample, cpu_encode, cpu_total;
  PixelView last{};
  size_t png_size = 0;
  for (int i = 0; i < requests; ++i) {
    const auto t0 = Clock::now();
    const auto c0 = cpuNow();
    auto view = capture.CaptureFirstScreen();
    if (!view.ok()) return 1;
    const auto t1 = Clock::now();
    const auto c1 = cpuNow();
    const RgbImage thumb = resampler.Resample(*view, kScreenshotWidth, kScreenshotHeight);
    const auto t2 = Clock::now();
    const auto c2 = cpuNow();
    auto png = EncodePNG(thumb);
    if (!png.ok()) return 1;
    const auto t3 = Clock::now();
    const auto c3 = cpuNow();
    const std::string text = Base64(*png);
    const auto t4 = Clock::now();
    const auto c4 = cpuNow();
    cpu_resample.push_back(ms(c2 - c1));
    cpu_encode.push_back(ms(c3 - c2));
    cpu_total.push_back(ms(c4 - c0));
    capture_ms.push_back(ms(t1 - t0));
    resample_ms.push_back(ms(t2 - t1));
    encode_ms.push_back(ms(t3 - t2));
    base64_ms.push_back(ms(t4 - t3));
    total_ms.push_back(ms(t4 - t0));
    last = *view;
    png_size = png->size();
  }
  std::printf("screen %dx%d, %s, %d requests, PNG %zu bytes\n", last.width, last.height,
              capture.UsedSharedMemory() ? "XShm" : "XGetImage", requests, png_size);
  std::printf("                  wall        this thread's CPU\n");
  std::printf("median capture   %7.2f ms  (the X server does the copy)\n", median(capture_ms));
  std::printf("median resample  %7.2f ms  %7.2f ms\n", median(resample_ms), median(cpu_resample));
  std::printf("median encode    %7.2f ms  %7.2f ms\n", median(encode_ms), median(cpu_encode));
  std::printf("median base64    %7.3f ms\n", median(base64_ms));
  std::printf("median request   %7.2f ms  %7.2f ms  (goal <= 15 ms)\n", median(total_ms),
              median(cpu_total));
  std::printf("first request    %7.2f ms   (goal <= 100 ms)\n", first);
  std::printf("pixman resample  %7.2f ms   (separable convolution, one run, for comparison)\n",
              pixmanResample(last));
  return 0;
}

int main(int argc, char** argv) {
  return ombrix::GuardedMain("print_screen_bench", runBench, argc, argv);
}
