// The encoding pipe: frames composed on a worker thread while FFmpeg takes the previous ones.
//
// Ownership of frame buffers: a small pool of slots, each with a reference count. The worker
// holds the slot of the last frame it composed (so an unchanged frame can be sent again without
// composing), the queue holds the slots waiting to be written, and the writer holds the one it
// is writing and the one before (FFmpeg may still be reading that from the pipe, which refers
// to the slot's memory instead of a copy). A slot is reused only when nobody holds it.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/internal.h"
#include "storyboard/storyboard.h"
#include "workspace/root.h"

namespace engine {

namespace {

constexpr int kSlots = 5;
constexpr size_t kQueueDepth = 2;

class FrameQueue {
 public:
  struct Slot {
    image::RGBA img;
    compositor::Drawn drawn;  // what img holds over the page layer, for the next frame in it
    // img converted, when the encoder takes I420: by the writer, beside the next composition.
    // The worker marks a slot it composes anew; a repeated frame keeps its conversion.
    std::vector<uint8_t> i420;
    bool converted = false;
    int refs = 0;
  };
  Slot slots[kSlots];

  // Worker: a slot nobody holds, or -1 when stopped.
  int acquire() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop_) return -1;
      for (int i = 0; i < kSlots; ++i) {
        if (slots[i].refs == 0) {
          slots[i].refs = 1;
          return i;
        }
      }
      cv_.wait(lock);
    }
  }
  // Worker: queue slot s for writing (taking a reference for the queue). False when stopped.
  bool push(int s) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_ || ready_.size() < kQueueDepth; });
    if (stop_) return false;
    slots[s].refs++;
    ready_.push_back(s);
    cv_.notify_all();
    return true;
  }
  void release(int s) {
    if (s < 0) return;
    std::lock_guard lock(mu_);
    slots[s].refs--;
    cv_.notify_all();
  }
  // Writer: next slot in frame order; -1 when the worker finished or stopped.
  int pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_ || finished_ || !ready_.empty(); });
    if (!ready_.empty()) {
      int s = ready_.front();
      ready_.pop_front();
      cv_.notify_all();
      return s;
    }
    return -1;
  }
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> ready_;
  bool finished_ = false;
  bool stop_ = false;
};

}  // namespace

base::Result<void> streamFrames(const base::Context& ctx, const PipeInputs& in, const FrameSink& sink,
                                const std::function<base::Result<void>()>& done) {
  const auto& sb = *in.board;
  const int vw = static_cast<int>(sb.Browser.Viewport.Width);
  const int vh = static_cast<int>(sb.Browser.Viewport.Height);
  const auto& steps = in.plan->Steps;

  FrameQueue q;
  std::optional<base::Error> composeErr;  // set by the worker before it finishes the queue
  std::atomic<bool> stopped{false};  // tells a worker waiting for filming to give up
  // The worker composes frames in order; the render's thread writes them and reports progress.
  auto compose = [&] {
    // A throughput job: when a slot frees up, wait for the time slice instead of preempting
    // FFmpeg, whose reading thread paces the whole encode. Same share of the machine as ever.
    sched_param batch{};
    (void)sched_setscheduler(0, SCHED_BATCH, &batch);
    (void)pthread_setname_np(pthread_self(), "frim-compose");
    // Screenshots are shared between visuals. Holding the decoded one's bytes keeps their
    // address from being reused by a later screenshot while the footage drops old ones.
    std::shared_ptr<const std::string> decodedFrom;
    uint64_t decodedKey = 0;
    image::RGBA decoded;
    compositor::PageCache pageCache;
    // A fade composes two pages a frame: both decoded once for the whole fade.
    // Held like decodedFrom, so a later screenshot at a reused address is still decoded.
    std::shared_ptr<const std::string> fadeFromPNG, fadeToPNG;
    image::RGBA fadeFrom, fadeTo, fadeFromFrame;
    auto decodeShot = [](const Shot& shot, std::shared_ptr<const std::string>& from,
                         image::RGBA& into) -> base::Result<void> {
      if (from && from == shot.png) return {};
      from.reset();
      if (!shot.png) return base::Fail("decode screenshot: screenshot missing");
      auto d = image::DecodePNGInto(*shot.png, into, false);
      if (!d) {
        into = image::RGBA();
        return base::Fail(base::Wrapf(d.error(), "decode screenshot: "));
      }
      from = shot.png;
      return {};
    };
    FrameSpec prev;
    int prevSlot = -1;
    // A newly composed slot goes out and becomes the frame a repeat sends again. False when
    // the queue has stopped (the slot is given back then).
    auto publish = [&](int s, FrameSpec&& spec) {
      q.slots[s].converted = false;
      if (!q.push(s)) {
        q.release(s);
        return false;
      }
      q.release(prevSlot);
      prevSlot = s;
      prev = std::move(spec);
      return true;
    };
    size_t step = 0;  // the plan's step (and visual) at the current frame, while filming goes on
    size_t waited = 0;  // visuals before this one have been filmed
    std::span<const visual> visuals;
    if (!in.footage) visuals = *in.visuals;
    for (int i = 0; i < in.frames; ++i) {
      int t = static_cast<int>(static_cast<long long>(i) * 1000 / in.fps);
      if (in.footage) {
        // Visual k belongs to step k; the frame needs the one in force at t.
        while (step + 1 < steps.size() && steps[step].EndMs <= t) ++step;
        // A fade already shows the scene after it: that scene's first visual must be filmed.
        // The scene before it stays on screen until the fade ends: its screenshot is kept.
        size_t need = step, keep = step;
        for (const auto& fd : in.plan->Fades) {
          if (fd.StartMs <= t && t < fd.EndMs) {
            size_t j = step;
            while (j + 1 < steps.size() && steps[j].StartMs < fd.EndMs) ++j;
            need = j;
            for (size_t b = 0; b < step && steps[b].EndMs <= fd.StartMs; ++b) keep = b;
            break;
          }
        }
        // One visual at a time: a frame that passes many instant steps at once must not wait
        // for a visual that filming, held to its lead over this loop, may not film yet.
        bool filmed = true;
        for (; waited <= need && filmed; ++waited) {
          filmed = in.footage->waitFor(waited, stopped).size() > waited;
          if (filmed) in.footage->reached(std::min({waited, step, keep}), in.releaseShots);
        }
        if (!filmed) break;  // filming failed, or the loop is stopping
        visuals = in.footage->waitFor(need, stopped);
        in.footage->reached(std::min(step, keep), in.releaseShots);
      }
      FrameSpec spec = frameAt(visuals, *in.plan, sb, in.locale, t, vw, vh, in.drawCaptions, in.face);
      if (!spec.frame.Keys.empty()) spec.frame.KeysFace = spec.from.KeysFace = in.keysFace;
      if (prevSlot >= 0 && spec == prev) {
        if (!q.push(prevSlot)) break;
        continue;
      }
      if (spec.card.kind != CardKind::None) {
        int s = q.acquire();
        if (s < 0) break;
        compositor::ComposeCard(*in.stage,
                                compositor::Card{cardText(sb, spec.card.kind), in.cardFace, spec.card.alpha / 255.0},
                                q.slots[s].img);
        q.slots[s].drawn = compositor::Drawn{};  // holds no page layer now
        if (!publish(s, std::move(spec))) break;
        continue;
      }
      if (spec.fromVisual >= 0) {
        auto d = decodeShot(visuals[static_cast<size_t>(spec.fromVisual)].img, fadeFromPNG, fadeFrom);
        if (d) d = decodeShot(visuals[static_cast<size_t>(spec.visual)].img, fadeToPNG, fadeTo);
        if (!d) {
          // A blank page in the middle of a fade would pass for a video as well.
          composeErr = d.error();
          break;
        }
        int s = q.acquire();
        if (s < 0) break;
        spec.from.Image = fadeFrom.empty() ? nullptr : &fadeFrom;
        spec.frame.Image = fadeTo.empty() ? nullptr : &fadeTo;
        compositor::ComposeInto(*in.stage, spec.from, fadeFromFrame);
        compositor::ComposeInto(*in.stage, spec.frame, q.slots[s].img);
        compositor::Crossfade(fadeFromFrame, q.slots[s].img, spec.mix, q.slots[s].img);
        spec.from.Image = nullptr;
        spec.frame.Image = nullptr;
        q.slots[s].drawn = compositor::Drawn{};  // holds no page layer now
        if (!publish(s, std::move(spec))) break;
        continue;
      }
      const Shot& shot = visuals[static_cast<size_t>(spec.visual)].img;
      if (decodedKey == 0 || shot.png != decodedFrom) {
        decodedFrom = shot.png;
        ++decodedKey;
        // Chrome's screenshot, held in memory since: checksums guard against damage on disk
        // or on a network, which these bytes never saw.
        auto d = shot.png ? image::DecodePNGInto(*shot.png, decoded, false)
                          : base::Result<void>(base::Fail("screenshot missing"));
        if (!d) {
          // A blank page and pointer coordinates in the wrong scale would pass for a video.
          composeErr = base::Wrapf(d.error(), "decode screenshot: ");
          break;
        }
      }
      spec.frame.Image = decoded.empty() ? nullptr : &decoded;
      int s = q.acquire();
      if (s < 0) break;
      compositor::ComposeInto(*in.stage, spec.frame, q.slots[s].img, pageCache, decodedKey, &q.slots[s].drawn);
      spec.frame.Image = nullptr;
      if (!publish(s, std::move(spec))) break;
    }
    q.release(prevSlot);
    q.finish();
  };
  std::jthread worker;
  try {
    worker = std::jthread([&] {
      // Nothing may leave the thread: a failure ends the frames, which the writer reports.
      try {
        compose();
      } catch (...) {
        q.finish();
      }
    });
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("start frame composition: {}", e.code().message()));
  }

  base::Result<void> result;
  int held = -1;  // the previous frame's slot, until the sink has taken the next frame
  for (int i = 0; i < in.frames; ++i) {
    if (auto e = ctx.err()) {
      result = base::Fail(*e);
      break;
    }
    int s = q.pop();
    if (s < 0) {
      result = base::Fail(ctx.err().value_or(composeErr.value_or(base::Error("frame composition stopped"))));
      break;
    }
    auto& slot = q.slots[s];
    if (in.i420 && !slot.converted) {
      image::ToI420(slot.img, slot.i420);
      slot.converted = true;
    }
    auto w = sink(slot.img, slot.i420);
    q.release(held);
    held = s;
    if (!w) {
      // A cancelled context kills FFmpeg, so the write fails first: report the cancellation.
      result = ctx.err() ? base::Result<void>(base::Fail(*ctx.err())) : w;
      break;
    }
    if ((i % 15 == 0 || i == in.frames - 1) && in.progress && *in.progress) {
      Progress p;
      p.Phase = "compositing";
      p.Frame = i + 1;
      p.TotalFrames = in.frames;
      p.Percent = static_cast<double>(i + 1) / in.frames;
      p.Locale = in.locale;
      p.Message = "Frame " + std::to_string(i + 1) + "/" + std::to_string(in.frames);
      (*in.progress)(p);
    }
  }
  if (result && done) result = done();
  q.release(held);
  q.stop();
  stopped = true;
  if (in.footage) in.footage->leave();
  worker.join();
  return result;
}

base::Result<void> pipe(const base::Context& parent, const PipeInputs& in) {
  const auto& sb = *in.board;
  // No budget of our own: FFmpeg is watched for progress, and idles unwatched while the
  // frames it waits for are still being filmed.
  const base::Context& ctx = parent;

  std::string audio;
  base::UniqueFd audioFd;
  if (!in.locale.empty()) {
    auto it = sb.Audio.VoiceoverByLocale.find(in.locale);
    if (it != sb.Audio.VoiceoverByLocale.end() && !it->second.empty()) {
      if (!in.ws) return base::Fail("voice-over " + it->second + ": no workspace to read it from");
      audioFd = TRY(in.ws->OpenUserFile(it->second));
      audio = base::FdPath(audioFd.get());
    }
  }

  // FFmpeg gets the frames in the format it encodes: converted once per composed frame here,
  // not once per frame (repeats included) on FFmpeg's single filtering thread.
  PipeInputs yuv = in;
  yuv.i420 = true;
  yuv.extras.I420 = true;
  auto enc = TRY(ffmpeg::StartRaw(ctx, in.tools->Path,
                                  {.Width = in.width,
                                   .Height = in.height,
                                   .Fps = in.fps,
                                   .Preset = "veryfast",
                                   .Crf = 18,
                                   .OutputPath = in.outputPath,
                                   .SubtitlesPath = in.subtitlesPath,
                                   .AudioPath = audio,
                                   .Extras = yuv.extras,
                                   .GIF = in.gif}));
  bool closed = false;
  bool writeFailed = false;
  auto result = streamFrames(
      ctx, yuv,
      [&](const image::RGBA&, std::span<const uint8_t> i420) {
        auto w = enc->WriteI420Shared(i420);
        if (!w) writeFailed = true;
        return w;
      },
      [&] {
        closed = true;
        return enc->Close();
      });
  if (!result && !closed) {
    // A frame that cannot be written to an FFmpeg that has died (a broken pipe) is a symptom:
    // FFmpeg's own end (a bad output path, a stall) is the error to report, unless the render
    // stopped it. Failures of our own (a screenshot that does not decode) stay ours.
    auto c = enc->Close();
    if (writeFailed && !c && !ctx.err()) result = base::Fail(c.error());
  }
  return result;
}

}  // namespace engine
