// The waterfall's time texts and scale, log severities, and the link that hands a trace to Pellori.
import type { Trace, TraceItem, TraceSpan } from '../traceTypes';

// Each unit is chosen after rounding to its own precision, so that a value just under a boundary
// reads as the next unit (999.6 ms is 1.00 s, 59 999 ms is 1 m 0 s), never as 1000 ms or 60.0 s.
export function formatDuration(ms: number | null | undefined): string {
  const t = typeof ms === 'number' && Number.isFinite(ms) ? ms : 0;
  if (t === 0) return '0';
  if (t < 1) {
    const hundredths = Math.round(t * 100) / 100;
    if (hundredths < 1) return `${hundredths.toFixed(2)} ms`;
  }
  const whole = Math.round(t);
  if (whole < 1000) return `${whole} ms`;
  const twoDecimals = Math.round(t / 10) / 100;
  if (twoDecimals < 10) return `${twoDecimals.toFixed(2)} s`;
  const oneDecimal = Math.round(t / 100) / 10;
  if (oneDecimal < 60) return `${oneDecimal.toFixed(1)} s`;
  const seconds = Math.round(t / 1000);
  return `${Math.floor(seconds / 60)} m ${seconds % 60} s`;
}

/** The power of ten not above v (v > 0), safe from the rounding of log10. */
export function powerOfTenBelow(v: number): number {
  let p = 10 ** Math.floor(Math.log10(v));
  if (p > v) p /= 10;
  else if (p * 10 <= v) p *= 10;
  return p;
}

export function timeTicks(d: number): number[] {
  if (!(d > 0) || !Number.isFinite(d)) return [0];
  const s = d / 5;
  const p = powerOfTenBelow(s);
  const step = [1, 2, 5, 10].map((m) => m * p).find((x) => x >= s) ?? 10 * p;
  const ticks: number[] = [];
  for (let k = 0; k * step <= d + 1e-9; k++) ticks.push(k * step);
  return ticks;
}

/** The scale of one trace: milliseconds to a percentage of the time column, clamped to 0..100. */
export function traceScale(durationMs: number): { span: number; place: (t: number) => number } {
  const span = Math.max(Number.isFinite(durationMs) ? durationMs : 0, 1);
  return { span, place: (t) => Math.min(100, Math.max(0, ((Number.isFinite(t) ? t : 0) / span) * 100)) };
}

const SEVERITY_NAMES = ['verbose', 'info', 'warning', 'error', 'critical'];

export function severityName(severity: number | null | undefined): string {
  const s = severity ?? 1;
  return SEVERITY_NAMES[s] ?? 'log';
}

export function severityClass(log: Pick<TraceItem, 'kind' | 'severity'>, base: string): string {
  const s = log.severity ?? 0;
  if (log.kind === 'exception' || s >= 3) return `${base} err`;
  if (s === 2) return `${base} warn`;
  return base;
}

const NAMESPACE_KEYS = ['k8s.namespace.name', 'kubernetes.namespace', 'k8s.namespace'];

export function namespaceOf(properties: string | null | undefined): string | undefined {
  if (!properties) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(properties);
  } catch {
    return undefined;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return undefined;
  const o = parsed as Record<string, unknown>;
  const key = NAMESPACE_KEYS.find((k) => k in o && o[k] !== null);
  return key !== undefined && typeof o[key] === 'string' ? (o[key] as string) : undefined;
}

export function traceLink(trace: Pick<Trace, 'traceId' | 'startMs' | 'spans'>, span?: TraceSpan): string {
  const params = new URLSearchParams();
  params.set('id', trace.traceId);
  params.set('since', String(Math.round(span?.timeMs ?? trace.startMs)));
  const service = span?.service || trace.spans.find((s) => s.kind === 'request')?.service;
  if (service) params.set('service', service);
  const namespace = span ? namespaceOf(span.properties) : undefined;
  if (namespace !== undefined) params.set('namespace', namespace);
  return `pellori://trace?${params.toString()}`;
}
