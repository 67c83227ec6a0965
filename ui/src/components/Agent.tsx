import { useState } from "preact/hooks";
import { AGENT_HOSTS } from "../logic";
import { useStudio } from "../state";
import { Card, CopyButton, Segmented } from "./ui";

export function AgentSection() {
  const studio = useStudio();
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
