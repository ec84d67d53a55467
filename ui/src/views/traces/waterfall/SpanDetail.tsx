// The side panel of the selected span: its properties, its call data, its logs and its links.
import { Copy, ExternalLink, X } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { openUrl, writeClipboardText } from '../../../bridge/services';
import type { Trace, TraceLog, TraceSpan } from '../traceTypes';
import { formatDuration, severityClass, severityName, traceLink } from './timeline';

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

/** The local time of day of an epoch time in milliseconds, to the millisecond. */
export function timeOfDay(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

function kindText(kind: string | null): string {
  if (kind === 'request') return 'incoming request';
  if (kind === 'dependency') return 'outgoing call';
  return kind ?? '';
}

function resultText(s: TraceSpan): string {
  if (s.success === false) return s.resultCode ? `${s.resultCode} · failed` : 'failed';
  return s.resultCode ?? '';
}

function reindented(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

function detailLogLabel(log: TraceLog): string {
  if (log.kind === 'exception') return log.exceptionType || 'exception';
  return severityName(log.severity);
}

const ignore = () => {};

export function SpanDetail({ trace, span, onClose, onParent }: {
  trace: Trace;
  span: TraceSpan;
  onClose: () => void;
  onParent: (position: number) => void;
}) {
  const parent = span.parent !== null && span.parent !== undefined ? trace.spans[span.parent] : undefined;
  const start = span.timeMs !== null && span.timeMs !== undefined
    ? `+${formatDuration(span.offsetMs)} · ${timeOfDay(span.timeMs)}`
    : `+${formatDuration(span.offsetMs)}`;
  const props: [string, ComponentChildren][] = [
    ['Kind', kindText(span.kind)],
    ['Service', span.service || <span class="muted">no role name</span>],
    ['Instance', span.instance],
    ['Source', span.source],
    ['Start', start],
    ['Duration', formatDuration(span.durationMs)],
    ['Self time', formatDuration(span.selfMs)],
    ['Result', resultText(span)],
    ['Type', span.depType],
    ['Target', span.target],
    ['Span id', span.id ? <span class="mono">{span.id}</span> : ''],
    ['Sampling', (span.itemCount ?? 0) > 1 ? `stands for ${span.itemCount} items` : ''],
    ['Critical path', span.critical ? 'yes: making this faster shortens the request' : ''],
  ];
  const logs = (span.logs ?? []).map((i) => trace.logs[i]).filter((l): l is TraceLog => !!l);
  const title = span.name || span.target || 'Span';

  return (
    <aside class="detail span-detail" aria-label="Span">
      <div class="detail-top">
        <h2 class="detail-head ellipsis" title={span.name}>{title}</h2>
        <button
          type="button"
          class="icon-btn"
          title="Copy span as JSON"
          aria-label="Copy span as JSON"
          onClick={() => writeClipboardText(JSON.stringify(span, null, 2)).catch(ignore)}
        >
          <Copy size={16} />
        </button>
        <button type="button" class="icon-btn" title="Close" aria-label="Close" onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      {span.orphan && (
        <p class="note warn-note">
          Parent <span class="mono">{span.parentId}</span> was not found. It may be sampled away, in an Application
          Insights you cannot read, or not instrumented.
        </p>
      )}
      <dl class="props">
        {props
          .filter(([, v]) => v !== '' && v !== null && v !== undefined)
          .map(([label, value]) => [<dt key={`${label}-t`}>{label}</dt>, <dd key={`${label}-d`}>{value}</dd>])}
      </dl>
      {parent && (
        <button type="button" class="btn secondary small" onClick={() => onParent(span.parent as number)}>
          Go to parent: {parent.name || parent.target}
        </button>
      )}
      {span.data && (
        <div class="detail-block">
          <p class="section-label">{span.kind === 'request' ? 'URL' : 'Command'}</p>
          <pre class="code">{span.data}</pre>
        </div>
      )}
      {span.properties && span.properties !== '{}' && (
        <div class="detail-block">
          <p class="section-label">Properties</p>
          <pre class="code">{reindented(span.properties)}</pre>
        </div>
      )}
      {logs.length > 0 && (
        <div class="detail-block">
          <p class="section-label">Logs ({logs.length})</p>
          <div class="span-logs">
            {logs.map((l, i) => [
              <span key={`${i}-s`} class={severityClass(l, 'sev')}>{detailLogLabel(l)}</span>,
              <span key={`${i}-t`} class="meta">+{formatDuration(l.offsetMs)}</span>,
              <p key={`${i}-m`} class="message">{l.message || l.name}</p>,
            ])}
          </div>
        </div>
      )}
      <button type="button" class="btn secondary small" onClick={() => openUrl(traceLink(trace, span)).catch(ignore)}>
        <ExternalLink size={14} />Open in Pellori
      </button>
    </aside>
  );
}
