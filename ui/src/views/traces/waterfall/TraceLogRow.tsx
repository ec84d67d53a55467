// One log line of the waterfall: its severity, its text, and a mark at its time.
import type { TraceLog } from '../traceTypes';
import { formatDuration, severityClass, severityName } from './timeline';

export function logLabel(log: TraceLog): string {
  if (log.kind === 'exception') return 'exception';
  if (log.kind === 'event') return 'event';
  return severityName(log.severity);
}

export function logText(log: TraceLog): string {
  if (log.kind === 'exception') return `${log.exceptionType ?? ''}: ${log.message ?? ''}`;
  return log.message || log.name || '';
}

export function TraceLogRow({ log, depth, place, dim }: {
  log: TraceLog;
  depth: number;
  place: (t: number) => number;
  dim: boolean;
}) {
  const text = logText(log);
  const at = place(log.offsetMs);
  return (
    <div class={dim ? 'wf-row wf-log dim' : 'wf-row wf-log'}>
      <div class="wf-name" style={{ paddingLeft: `${8 + 16 * depth + 20}px` }}>
        <span class={severityClass(log, 'sev')}>{logLabel(log)}</span>
        <span class="ellipsis" title={text}>{text}</span>
      </div>
      <div class="wf-time">
        <span class={severityClass(log, 'wf-mark')} style={{ left: `${at}%` }} />
        <span class="wf-at" style={{ left: `calc(${at}% + 8px)` }}>+{formatDuration(log.offsetMs)}</span>
      </div>
    </div>
  );
}
