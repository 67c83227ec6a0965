import type { DoctorReport, ExportFile, Health, Job, PresetsReply, ProjectReply, Report, Storyboard, TakeSummary } from "./types";

export const API = "/api/local/v1";

/** A reply that was not a success, with what the server said about it. */
export class ApiError extends Error {
  status: number;
  validation?: Report;
  constructor(status: number, message: string, validation?: Report) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.validation = validation;
  }
}

/** What a failed call shows: the server's message, or the caller's fallback when there is none. */
export function errorText(e: unknown, fallback: string): string {
  return e instanceof ApiError && e.message ? e.message : fallback;
}

/**
 * Turns one reply into a value or an ApiError. A 204 yields nothing; a body
 * that is not JSON becomes {error: text} so plain-text failures still read well.
 */
export async function readReply<T>(res: Response): Promise<T | undefined> {
  if (res.status === 204) {
    if (!res.ok) throw new ApiError(res.status, `Request failed (${res.status})`);
    return undefined;
  }
  const text = await res.text();
  let body: unknown = undefined;
  if (text !== "") {
    try {
      body = JSON.parse(text);
    } catch {
      body = { error: text };
    }
  }
  if (!res.ok) {
    const obj = body && typeof body === "object" ? (body as Record<string, unknown>) : {};
    const message =
      typeof obj.error === "string" && obj.error !== "" ? obj.error : `Request failed (${res.status})`;
    const validation =
      obj.validation && typeof obj.validation === "object" ? (obj.validation as Report) : undefined;
    throw new ApiError(res.status, message, validation);
  }
  return body as T;
}

export async function request<T>(method: string, path: string, body?: unknown): Promise<T | undefined> {
  const res = await fetch(path, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return readReply<T>(res);
}

export const enc = encodeURIComponent;

export const api = {
  health: () => request<Health>("GET", "/healthz"),
  doctor: () => request<DoctorReport>("GET", `${API}/doctor`),
  presets: () => request<PresetsReply>("GET", `${API}/presets`),
  jobs: () => request<{ jobs: Job[] | null }>("GET", `${API}/jobs`),
  project: () => request<ProjectReply>("GET", `${API}/project`),
  saveStoryboard: (storyboard: Storyboard) =>
    request<{ path: string; validation: Report }>("PUT", `${API}/project`, { storyboard }),
  saveYaml: (yaml: string) => request<{ path: string; validation: Report }>("PUT", `${API}/project`, { yaml }),
  validate: (yaml?: string) =>
    request<Report>("POST", `${API}/project/validate`, yaml === undefined ? {} : { yaml }),
  exportSubtitles: (body: { source_path: string; locales: string[]; format: string; output_dir: string }) =>
    request<{ files: ExportFile[] | null }>("POST", `${API}/subtitles/export`, body),
  render: (body: { locales: string[]; formats: string[]; resolution: string; fps: number; reuse_take?: boolean }) =>
    request<{ job_id: string; status: string }>("POST", `${API}/renders`, body),
  polish: (body: Record<string, unknown>) =>
    request<{ job_id: string; status: string }>("POST", `${API}/polish`, body),
  deleteJob: (id: string) => request<void>("DELETE", `${API}/jobs/${enc(id)}`),
  take: () => request<{ take: TakeSummary | null }>("GET", `${API}/take`),
  /** One composed frame of the storyboard as a PNG, from its kept footage, and the video's length. */
  preview: async (body: { at_ms: number; locale: string; storyboard: Storyboard }, signal?: AbortSignal) => {
    const res = await fetch(`${API}/preview`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal,
    });
    if (!res.ok) await readReply(res);
    const duration = Number(res.headers.get("X-Frim-Duration-Ms") || 0);
    return { png: await res.blob(), duration };
  },
};

export const streamURL = (id: string) => `${API}/jobs/${enc(id)}/stream`;
/** A picture of the workspace (a logo, a backdrop) for the preview. */
export const assetURL = (path: string) => `${API}/assets/${enc(path)}`;
export const outputURL = (jobId: string, file: string) => `${API}/outputs/${enc(jobId)}/${enc(file)}`;
