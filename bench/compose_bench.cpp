// Frame composition speed: the per-frame hot path of every render.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "compositor/compositor.h"
#include "subtitle/fonts.h"

namespace {

// A 1440x900 page with enough structure that the resampler cannot take shortcuts.
image::RGBA page() {
  image::RGBA img(1440, 900);
  for (int y = 0; y < img.h; y++) {
    for (int x = 0; x < img.w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / img.w);
      p[1] = static_cast<uint8_t>(y * 255 / img.h);
      p[2] = static_cast<uint8_t>(((x / 24) + (y / 24)) % 2 ? 230 : 40);
      p[3] = 255;
    }
  }
  return img;
}

void Compose(benchmark::State& state, int w, int h) {
  compositor::Options opt;
  opt.Preset = "midnight-aurora";
  opt.Angle = 135;
  opt.WindowTitle = "Product tour";
  opt.Shadow = true;
  compositor::Stage st = compositor::New(w, h, opt);
  image::RGBA pg = page();
  auto face = subtitle::OpenFace("en", "", h * 0.045);

  compositor::Frame f;
  f.Image = &pg;
  f.Zoom = 1.6;
  f.FocusX = 700;
  f.FocusY = 420;
  f.ShowCursor = true;
  f.CursorStyle = "macos-arrow";
  f.CursorSize = 28;
  f.Highlight = compositor::Highlight{520, 300, 320, 80, "ring", "#38bdf8", 8, 0};
  f.Ripple = compositor::Ripple{700, 420, "#38bdf8", 0};
  f.Caption = "Create a project in one click, then invite your team";
  f.Face = face.get();

  image::RGBA out;
  int64_t i = 0;
  for (auto _ : state) {
    double t = (i % 60) / 60.0;
    f.CursorX = 400 + 600 * t;
    f.CursorY = 250 + 300 * t;
    f.Ripple->T = t;
    f.Highlight->Pulse = t;
    compositor::ComposeInto(st, f, out);
    benchmark::DoNotOptimize(out.pix.data());
    benchmark::ClobberMemory();
    i++;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(face ? "ttf caption" : "bitmap caption");
}

// The allocating form, for comparison with the reusable buffer above.
void ComposeAlloc(benchmark::State& state) {
  compositor::Options opt;
  opt.Shadow = true;
  compositor::Stage st = compositor::New(1920, 1080, opt);
  image::RGBA pg = page();
  compositor::Frame f;
  f.Image = &pg;
  f.Zoom = 1.6;
  f.ShowCursor = true;
  f.CursorX = 700;
  f.CursorY = 400;
  for (auto _ : state) {
    image::RGBA out = compositor::Compose(st, f);
    benchmark::DoNotOptimize(out.pix.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The memory-bound floor: copying one finished 1080p frame.
void FrameCopy(benchmark::State& state, int w, int h) {
  image::RGBA a(w, h), b(w, h);
  std::memset(a.pix.data(), 7, a.pix.size());
  for (auto _ : state) {
    std::memcpy(b.pix.data(), a.pix.data(), a.pix.size());
    benchmark::DoNotOptimize(b.pix.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.pix.size()));
}

}  // namespace

BENCHMARK_CAPTURE(Compose, 720p, 1280, 720)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compose, 1080p, 1920, 1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compose, 4k, 3840, 2160)->Unit(benchmark::kMillisecond);
BENCHMARK(ComposeAlloc)->Name("ComposeAlloc/1080p")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FrameCopy, 1080p, 1920, 1080)->Unit(benchmark::kMillisecond);
