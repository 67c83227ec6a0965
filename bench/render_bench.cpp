// The render pipeline against its floor: FFmpeg alone encoding the very same frames from a raw
// file with the same arguments. Frames come from filming the bundled example storyboard on a
// page screenshot, so motion, zoom, highlights and captions are those of a real render.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/fs.h"
#include "base/process.h"
#include "engine/internal.h"
#include "ffmpeg/ffmpeg.h"
#include "image/image.h"

namespace {

namespace fs = std::filesystem;

std::string SourceDir() {
  const char* s = std::getenv("FRIM_SOURCE_DIR");
  if (s) return s;
  return fs::path(__FILE__).parent_path().parent_path().string();
}

// Plays the page: every element sits somewhere plausible. Captures after an action that changes
// a real page (navigation, pointer, click, typing, scrolling) differ from the one before by a
// stamped corner, as the bundled example's do; the others (waits, highlights, zooms) repeat it.
class StillPage : public engine::Page {
 public:
  explicit StillPage(const std::string& png) : base_(*image::DecodePNG(png)), png_(png) {}
  base::Result<void> Navigate(const base::Context&, const std::string&, const std::string&, base::Duration) override {
    return change();
  }
  base::Result<std::pair<engine::point, engine::point>> Query(const base::Context&, const std::string& sel) override {
    double h = static_cast<double>(std::hash<std::string>{}(sel) % 600);
    return std::pair<engine::point, engine::point>{{200 + h, 150 + h / 2}, {220, 60}};
  }
  base::Result<void> Mouse(const base::Context&, const std::string&, double, double) override { return change(); }
  base::Result<void> Click(const base::Context&, double, double) override { return change(); }
  base::Result<void> Type(const base::Context&, const std::string&, const std::string&, base::Duration, bool) override {
    return change();
  }
  base::Result<void> Scroll(const base::Context&, int) override { return change(); }
  base::Result<std::string> CapturePNG(const base::Context&) override { return png_; }
  int changes() const { return changes_; }

 private:
  base::Result<void> change() {
    ++changes_;
    image::RGBA img = base_;
    for (int y = 0; y < 16 && y < img.h; ++y) {
      for (int x = 0; x < 16 && x < img.w; ++x) img.at(x, y)[0] ^= static_cast<uint8_t>(changes_);
    }
    png_ = TRY(image::EncodePNG(img));
    return {};
  }
  image::RGBA base_;
  std::string png_;
  int changes_ = 0;
};

struct Scene {
  storyboard::Storyboard sb;
  storyboard::Timeline plan;
  std::vector<engine::visual> visuals;
  compositor::Stage stage;
  ffmpeg::Tools tools;
  int frames = 0;
};

Scene& Example() {
  static Scene* s = [] {
    auto* sc = new Scene();
    auto yaml = base::ReadFile(SourceDir() + "/examples/product-tour/frim.yaml");
    auto png = base::ReadFile(SourceDir() + "/bench/fixtures/product-tour.png");
    if (!yaml || !png) {
      std::fprintf(stderr, "bench fixtures missing\n");
      std::exit(1);
    }
    sc->sb = *storyboard::Parse(*yaml);
    // The example's title cards came later; without them the figures stay comparable with
    // earlier runs.
    sc->sb.Stage.Brand = {};
    sc->plan = storyboard::Plan(sc->sb);
    StillPage page(*png);
    sc->visuals = *engine::film(base::Context::Background(), page, sc->sb, sc->plan);
    std::set<const std::string*> shots;
    for (const auto& v : sc->visuals) shots.insert(v.img.png.get());
    std::fprintf(stderr, "example: %zu visuals, %zu distinct screenshots\n", sc->visuals.size(), shots.size());
    compositor::Options opt;
    opt.Preset = sc->sb.Stage.Preset;
    opt.WindowTitle = sc->sb.Stage.WindowTitle;
    opt.WindowChrome = sc->sb.Stage.WindowChrome;
    opt.Shadow = true;
    sc->stage = compositor::New(1920, 1080, opt);
    sc->tools = *ffmpeg::Find("");
    // The whole example: a few hundred frames, a few gigabytes of raw baseline.
    sc->frames = engine::frameCount(30, static_cast<int>(sc->plan.TotalMs));
    return sc;
  }();
  return *s;
}

engine::PipeInputs Inputs(Scene& sc, const engine::Request& req) {
  engine::PipeInputs in;
  in.tools = &sc.tools;
  in.stage = &sc.stage;
  in.progress = &req.Progress;
  in.visuals = &sc.visuals;
  in.board = &sc.sb;
  in.plan = &sc.plan;
  in.width = 1920;
  in.height = 1080;
  in.fps = 30;
  in.frames = sc.frames;
  in.locale = "en";
  // As in a render with FFmpeg's ass filter (master and direct mode alike): FFmpeg burns the
  // captions, the compositor draws none.
  in.drawCaptions = false;
  return in;
}

// The floor's command: the frames written to a raw file in dir, FFmpeg reading that file with
// the arguments the render's pipe uses.
// The pipe hands FFmpeg I420 frames, and so does the floor.
std::vector<std::string> AloneArgs(engine::PipeInputs in, const std::string& dir) {
  std::string raw = dir + "/frames.yuv";
  in.i420 = true;
  {
    std::ofstream f(raw, std::ios::binary);
    (void)engine::streamFrames(base::Context::Background(), in,
                               [&](const image::RGBA&, std::span<const uint8_t> yuv) -> base::Result<void> {
                                 f.write(reinterpret_cast<const char*>(yuv.data()),
                                         static_cast<std::streamsize>(yuv.size()));
                                 return {};
                               });
  }
  ffmpeg::EncodeExtras x;
  x.I420 = true;
  auto args = ffmpeg::RawVideoArgs(in.width, in.height, in.fps, "veryfast", 18, dir + "/alone.mp4", "", "", x);
  for (auto& a : args) {
    if (a == "-" || a == "pipe:0") a = raw;
  }
  return args;
}

// Composition alone, frames discarded.
void BM_ComposeExample1080p(benchmark::State& state) {
  auto& sc = Example();
  engine::Request req;
  auto in = Inputs(sc, req);
  for (auto _ : state) {
    auto r = engine::streamFrames(base::Context::Background(), in,
                                  [](const image::RGBA&, std::span<const uint8_t>) -> base::Result<void> { return {}; });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * sc.frames);
}
BENCHMARK(BM_ComposeExample1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// What a render does: compose on the worker, encode with FFmpeg.
void BM_PipeExample1080p(benchmark::State& state) {
  auto& sc = Example();
  auto tmp = *base::TempDir::Make("frim-bench-");
  engine::Request req;
  auto in = Inputs(sc, req);
  in.outputPath = tmp.path() + "/out.mp4";
  for (auto _ : state) {
    auto r = engine::pipe(base::Context::Background(), in);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * sc.frames);
}
BENCHMARK(BM_PipeExample1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The floor: FFmpeg encoding the same frames, read from a raw file, with the same arguments.
void BM_FFmpegAloneExample1080p(benchmark::State& state) {
  auto& sc = Example();
  auto tmp = *base::TempDir::Make("frim-bench-");
  engine::Request req;
  auto args = AloneArgs(Inputs(sc, req), tmp.path());
  for (auto _ : state) {
    auto r = ffmpeg::run(base::Context::Background(), sc.tools.Path, args);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * sc.frames);
}
BENCHMARK(BM_FFmpegAloneExample1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The two above, taken in turns so that a machine whose speed drifts (a shared virtual machine
// does) weighs on all alike; medians of nine rounds and the ratio of the render's pipe to FFmpeg
// alone.
void BM_PipeVersusFFmpegAlone1080p(benchmark::State& state) {
  constexpr int kRounds = 9;
  auto& sc = Example();
  auto tmp = *base::TempDir::Make("frim-bench-");
  engine::Request req;
  auto in = Inputs(sc, req);
  auto args = AloneArgs(in, tmp.path());
  in.outputPath = tmp.path() + "/out.mp4";
  auto seconds = [](auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  // The transport's floor: frames composed beforehand, held in memory and handed to the same
  // encoder the render uses.
  std::vector<std::vector<uint8_t>> composed;
  {
    engine::PipeInputs yuv = in;
    yuv.i420 = true;
    (void)engine::streamFrames(base::Context::Background(), yuv,
                               [&](const image::RGBA&, std::span<const uint8_t> f) -> base::Result<void> {
                                 composed.emplace_back(f.begin(), f.end());
                                 return {};
                               });
  }
  std::vector<double> pipeS, aloneS, memS;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      memS.push_back(seconds([&] {
        auto e = ffmpeg::StartRaw(base::Context::Background(), sc.tools.Path,
                                  {.Width = 1920, .Height = 1080, .Fps = 30, .Preset = "veryfast", .Crf = 18,
                                   .OutputPath = in.outputPath, .Extras = {.I420 = true}});
        if (!e) return state.SkipWithError(e.error().message().c_str());
        for (const auto& f : composed) {
          if (auto r = (*e)->WriteI420Shared(f); !r) return state.SkipWithError(r.error().message().c_str());
        }
        if (auto r = (*e)->Close(); !r) state.SkipWithError(r.error().message().c_str());
      }));
      aloneS.push_back(seconds([&] {
        if (auto r = ffmpeg::run(base::Context::Background(), sc.tools.Path, args); !r)
          state.SkipWithError(r.error().message().c_str());
      }));
      pipeS.push_back(seconds([&] {
        if (auto r = engine::pipe(base::Context::Background(), in); !r)
          state.SkipWithError(r.error().message().c_str());
      }));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["alone_s"] = median(aloneS);
  state.counters["pipe_s"] = median(pipeS);
  state.counters["ratio"] = median(pipeS) / median(aloneS);
  state.counters["from_memory_s"] = median(memS);
}
BENCHMARK(BM_PipeVersusFFmpegAlone1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
