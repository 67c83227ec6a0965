// Finishing a locale's outputs: GIF, probes, the result's list.
#include "engine/finish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "storyboard/template.h"
#include "workspace/workspace.h"

namespace engine {

namespace {

// Finishes a locale's outputs: makes the GIF if wanted, probes each wanted file and appends what
// it finds to a Result. Both ways to a GIF, from stored frames or from the MP4, take size and rate
// from gifSettings, so they agree. Finisher runs one such task at a time on its own thread,
// collecting into done_ and status_. Its wait joins that thread before moving the outputs into
// result_, and start waits first, so outputs land in the order the tasks were started.
std::string baseName(const std::string& p) {
  auto i = p.find_last_of('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

}  // namespace

GIFSettings gifSettings(const storyboard::Storyboard& sb) {
  GIFSettings g;
  // Capped while still 64 bits wide, since a larger value would not survive the cast to int.
  g.width = sb.Output.GIFWidth <= 0 ? 960 : static_cast<int>(std::min<int64_t>(sb.Output.GIFWidth, INT32_MAX));
  int64_t gfps = sb.Output.GIFFPS <= 0 ? 15 : sb.Output.GIFFPS;
  // 60 becomes 24 and 5 becomes 8, while 0 or less has already become 15.
  g.fps = static_cast<int>(std::clamp<int64_t>(gfps, 8, 24));
  return g;
}

std::optional<ffmpeg::GIFPass> gifPass(const storyboard::Storyboard& sb, bool wantGIF, const std::string& tmpDir,
                                       size_t j) {
  if (!wantGIF) return std::nullopt;
  GIFSettings g = gifSettings(sb);
  if (!ffmpeg::GIFFilter(g.fps, g.width, true)) return std::nullopt;
  ffmpeg::GIFPass p;
  p.fps = g.fps;
  p.width = g.width;
  p.paletteDiff = true;
  // The locale's index keeps the files apart: one locale's frames may still be read while the next
  // encode writes its own.
  p.framesPath = tmpDir + "/gif-" + std::to_string(j) + ".nut";
  p.palettePath = tmpDir + "/palette-" + std::to_string(j) + ".png";
  return p;
}

base::Result<std::string> outputPath(const std::string& root, const storyboard::Storyboard& sb,
                                     const std::string& locale, const std::string& ext) {
  std::string name = TRY(storyboard::OutputName(sb.Output.FilenameTemplate, sb.Project.Slug, locale, ext));
  return workspace::ConfineNew(root, sb.Output.Dir + "/" + name);
}

base::Result<Output> probeOutput(const base::Context& ctx, const ffmpeg::Tools& tools, const workspace::Root& ws,
                                 const std::string& path, const std::string& locale, const std::string& format) {
  // Size and probe come from one descriptor opened beneath the root: the file just made.
  base::UniqueFd fd = TRY(ws.OpenFile(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  base::Context pctx = base::Context::WithTimeout(ctx, ffmpeg::ProbeDeadline());
  // The path names the open descriptor, so fd has to stay open until the probe returns.
  auto info = TRY(ffmpeg::ProbeFile(pctx, tools.FFprobe, base::FdPath(fd.get())));
  if (!(info.Duration > 0 && info.Width > 0 && info.Height > 0 && !info.Codec.empty())) {
    return base::Fail(baseName(path) + " is not a valid video");
  }
  Output o;
  o.Locale = locale;
  o.Format = format;
  o.Path = path;
  o.Bytes = static_cast<int64_t>(st.st_size);
  o.Width = info.Width;
  o.Height = info.Height;
  o.FPS = info.FPS;
  o.Codec = info.Codec;
  o.DurationSec = info.Duration;
  return o;
}

base::Result<void> appendOutputs(const base::Context& ctx, const ffmpeg::Tools& tools, const workspace::Root& ws,
                                 Result& result, const storyboard::Storyboard& sb, const std::string& locale,
                                 const std::string& mp4Path, const std::string& outDir, bool wantMP4, bool wantGIF,
                                 const GIFSource& source) {
  // Listed before any GIF work, so a GIF that fails later leaves the MP4 in the result.
  if (wantMP4) result.Outputs.push_back(TRY(probeOutput(ctx, tools, ws, mp4Path, locale, "mp4")));
  if (wantGIF) {
    GIFSettings g = gifSettings(sb);
    std::string name = TRY(storyboard::OutputName(sb.Output.FilenameTemplate, sb.Project.Slug, locale, "gif"));
    std::string gifPath = outDir + "/" + name;
    {
      base::NewFile gif = TRY(ws.Create(gifPath));
      if (source.pass) {
        // The result is held back so that the frames file is removed on failure too; only then is
        // the error returned.
        auto r = ffmpeg::GIFFromFrames(ctx, tools.Path, *source.pass, base::FdPath(gif.fd()));
        ::unlink(source.pass->framesPath.c_str());  // temporary space goes back as soon as it can
        TRY(r);
      } else {
        base::UniqueFd video = TRY(ws.OpenFile(mp4Path));
        TRY(ffmpeg::GIF(ctx, tools.Path, base::FdPath(video.get()), base::FdPath(gif.fd()), g.fps, g.width, true));
      }
      // Reached only once the GIF was made without error. The probe below opens the file by its
      // path, so it has to come after this.
      TRY(gif.Commit());
    }
    result.Outputs.push_back(TRY(probeOutput(ctx, tools, ws, gifPath, locale, "gif")));
    // Removed last because the GIF may have been read from it. An earlier error returns before
    // this and leaves the MP4 in place.
    if (!wantMP4) TRY(ws.Remove(mp4Path));
  }
  return {};
}

base::Result<void> Finisher::wait() {
  // No lock guards done_ and status_, so the join must come before either is touched.
  if (thread_.joinable()) thread_.join();
  // Done even when the task failed: outputs it listed before the error are kept.
  for (auto& o : done_.Outputs) result_.Outputs.push_back(std::move(o));
  done_.Outputs.clear();
  // Resets the status, so an error is returned once and a second wait reports success.
  return std::exchange(status_, base::Result<void>());
}

base::Result<void> Finisher::start(std::function<base::Result<void>(Result&)> task) {
  // If the previous task failed, its error is returned here and the new task never runs.
  TRY(wait());
  try {
    thread_ = std::jthread([this, task] { run(task); });
  } catch (const std::system_error&) {
    // No thread to be had (a memory limit, say): do the work here, only later.
    run(task);
    // No thread is running now, so this only moves the outputs over and returns the task's error
    // at once instead of at the next call.
    return wait();
  }
  return {};
}

void Finisher::run(const std::function<base::Result<void>(Result&)>& task) {
  // Nothing may leave the thread: an escaping exception would end the whole program.
  try {
    // The task fills done_ rather than result_, which stays untouched by this thread until wait
    // has joined it.
    status_ = task(done_);
  } catch (const std::exception& e) {
    status_ = base::Fail(base::Errorf("finishing outputs: {}", e.what()));
  } catch (...) {
    status_ = base::Fail("finishing outputs: unknown failure");
  }
  if (!status_) encodes_.Cancel();
}

}  // namespace engine
