import { useEffect, useRef, useState } from "preact/hooks";
import { api, errorText } from "../api";
import { formatDuration, timelineTrack } from "../logic";
import { localeLabel } from "../tables";
import type { Storyboard } from "../types";
import { Card, Select } from "./ui";

/**
 * The composed frame at the playhead, from the footage the last render kept. It follows the
 * storyboard being edited (stage, captions), asked again a moment after the last change.
 */
export function PreviewStill({ sb }: { sb: Storyboard }) {
  const estimate = timelineTrack(sb).total;
  const [duration, setDuration] = useState(0);
  const [at, setAt] = useState(0);
  const locales = sb.subtitles?.enabled && sb.subtitles.locales?.length ? sb.subtitles.locales : [sb.project?.default_locale || "en"];
  const [locale, setLocale] = useState(locales[0]);
  const [url, setUrl] = useState("");
  const [note, setNote] = useState("");
  const urlRef = useRef("");
  const loc = locales.includes(locale) ? locale : locales[0];
  const length = duration || estimate;
  const t = Math.max(0, Math.min(at, length - 1));

  useEffect(() => {
    const abort = new AbortController();
    const timer = setTimeout(async () => {
      try {
        const r = await api.preview({ at_ms: t, locale: loc, storyboard: sb }, abort.signal);
        if (r.duration) setDuration(r.duration);
        const next = URL.createObjectURL(r.png);
        if (urlRef.current) URL.revokeObjectURL(urlRef.current);
        urlRef.current = next;
        setUrl(next);
        setNote("");
      } catch (e) {
        if (abort.signal.aborted) return;
        setNote(errorText(e, "The preview could not be made."));
      }
    }, 250);
    return () => {
      clearTimeout(timer);
      abort.abort();
    };
  }, [sb, t, loc]);

  useEffect(() => () => { if (urlRef.current) URL.revokeObjectURL(urlRef.current); }, []);

  return (
    <Card id="preview" headingLevel={2} title="Preview" actions={<span class="track-est">{formatDuration(t)} / {formatDuration(length)}</span>}>
      <div class="form-grid">
        <div class="field field-wide">
          <label class="field-label" for="playhead">Playhead</label>
          <input
            id="playhead"
            class="input"
            type="range"
            min={0}
            max={Math.max(0, length - 1)}
            step={100}
            value={t}
            onInput={(e) => setAt(Number((e.currentTarget as HTMLInputElement).value))}
          />
        </div>
        {locales.length > 1 && (
          <Select label="Preview locale" value={loc} options={locales.map((l) => ({ value: l, label: localeLabel(l) }))} onChange={setLocale} />
        )}
      </div>
      {note && <p class="muted" role="status">{note}</p>}
      {url && <img class="preview-still" src={url} alt={`The frame at ${formatDuration(t)}`} />}
    </Card>
  );
}
