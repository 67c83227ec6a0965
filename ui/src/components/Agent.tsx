import { useEffect, useRef, useState } from "preact/hooks";
import type { Studio } from "../App";
import { AGENT_HOSTS } from "../logic";
import { Card, Icon, Segmented } from "./ui";

/** Copies text; the label reads "Copied" for 1.6 seconds. Clipboard failures are ignored. */
export function CopyButton({ text, label }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <button
      type="button"
      class={`btn btn-sm btn-ghost copy${copied ? " copied" : ""}`}
      aria-label={label ? (copied ? "Copied" : label) : undefined}
      onClick={async () => {
        try {
          await navigator.clipboard.writeText(text);
        } catch {
          /* copying is a convenience; the text stays selectable */
        }
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1600);
      }}
    >
      <Icon name={copied ? "check" : "copy"} />
      {copied ? "Copied" : "Copy"}
    </button>
  );
}

export function AgentSection({ studio }: { studio: Studio }) {
  const [host, setHost] = useState(AGENT_HOSTS[0].id);
  const h = AGENT_HOSTS.find((x) => x.id === host) ?? AGENT_HOSTS[0];
  const ws = studio.doctor?.workspace || ".";
  const snippet = h.snippet(ws);
  return (
    <div class="stack">
      <p class="lede">
        Let a coding agent validate, render and export subtitles for this workspace through frim's Model Context
        Protocol tool server. Pick where your agent runs and paste the snippet.
      </p>
      <Card id="agent" headingLevel={2} title="Connect an Agent">
        <Segmented
          label="Agent host"
          value={host}
          options={AGENT_HOSTS.map((x) => ({ value: x.id, label: x.label }))}
          onChange={setHost}
        />
        <div class="snippet" role="tabpanel" aria-label={`${h.label} snippet`}>
          <div class="snippet-head">
            <span class="mono muted">{h.file}</span>
            <CopyButton text={snippet} label={`Copy ${h.label} snippet`} />
          </div>
          <pre class="code" tabIndex={0}><code>{snippet}</code></pre>
        </div>
        <ul class="facts">
          <li><strong>Server name</strong> qualden-frim</li>
          <li><strong>Command</strong> <code>frim mcp --workspace …</code></li>
          <li><strong>Transport</strong> JSON-RPC over standard input and output</li>
          <li><strong>Workspace</strong> <code>{h.id === "project" ? "." : ws}</code></li>
        </ul>
      </Card>
    </div>
  );
}
