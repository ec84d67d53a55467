// Small assembled traces for the Traces view and waterfall tests.
import type { Trace, TraceLog, TraceSpan } from '../src/views/traces/traceTypes';

export interface SpanSpec {
  name: string;
  kind?: 'request' | 'dependency';
  offset?: number;
  duration?: number;
  service?: string;
  error?: boolean;
  critical?: boolean;
  orphan?: boolean;
  resultCode?: string;
  depType?: string;
  properties?: string;
  logs?: Partial<TraceLog>[];
  children?: SpanSpec[];
}

const START = Date.UTC(2025, 4, 1, 9, 58, 0);

function item(over: Partial<TraceSpan>): TraceSpan {
  return {
    kind: 'dependency', timeMs: START, id: '', parentId: null, name: '', durationMs: 0, success: true, resultCode: null,
    target: null, depType: null, data: null, service: null, instance: null, itemCount: 1, message: null, severity: null,
    exceptionType: null, properties: null, source: null, depth: 0, parent: null, descendants: 0, offsetMs: 0, selfMs: 0,
    critical: false, orphan: false, error: false, logs: [], ...over,
  };
}

/** Spans in tree order with depth, parent, descendants and log positions filled in. */
export function makeTrace(roots: SpanSpec[], extra: Partial<Trace> = {}, looseLogs: Partial<TraceLog>[] = []): Trace {
  const spans: TraceSpan[] = [];
  const logs: TraceLog[] = [];
  const walk = (spec: SpanSpec, depth: number, parent: number | null): number => {
    const at = spans.length;
    const offset = spec.offset ?? 0;
    const span = item({
      kind: spec.kind ?? (depth === 0 ? 'request' : 'dependency'), id: `s${at}`, name: spec.name,
      parentId: parent === null ? null : `s${parent}`, durationMs: spec.duration ?? 10, offsetMs: offset,
      timeMs: START + offset, service: spec.service ?? 'api', error: !!spec.error, success: !spec.error,
      critical: !!spec.critical, orphan: !!spec.orphan, resultCode: spec.resultCode ?? null, depType: spec.depType ?? null,
      properties: spec.properties ?? null, depth, parent,
    });
    spans.push(span);
    for (const l of spec.logs ?? []) {
      span.logs.push(logs.length);
      logs.push({ ...item({}), kind: 'log', name: '', message: 'a line', severity: 1, offsetMs: offset, span: at, ...l } as TraceLog);
    }
    let count = 0;
    for (const c of spec.children ?? []) count += 1 + spans[walk(c, depth + 1, at)].descendants;
    span.descendants = count;
    return at;
  };
  for (const r of roots) walk(r, 0, null);
  for (const l of looseLogs) logs.push({ ...item({}), kind: 'log', name: '', message: 'loose', severity: 1, offsetMs: 0, span: null, ...l } as TraceLog);
  const end = Math.max(1, ...spans.map((s) => s.offsetMs + (s.durationMs ?? 0)));
  return {
    traceId: 'trace-1', startMs: START, durationMs: end, spans, logs,
    services: [{ service: 'api', spans: spans.length, errors: spans.filter((s) => s.error).length, selfMs: end }],
    orphans: spans.filter((s) => s.orphan).length, sampled: false, sources: [{ id: 'ai-1', name: 'ai-prod', rows: spans.length, error: null }],
    ...extra,
  };
}

/** A wide, deep trace: `n` spans under one request, in chains of ten. */
export function bigTrace(n: number): Trace {
  const chains: SpanSpec[] = [];
  let made = 1;
  while (made < n) {
    let node: SpanSpec | undefined;
    const chain: SpanSpec[] = [];
    for (let k = 0; k < 10 && made < n; k++, made++) {
      const s: SpanSpec = { name: `call ${made}`, offset: made % 900, duration: 5, error: made % 997 === 0 };
      if (node) (node.children = [s]);
      else chain.push(s);
      node = s;
    }
    chains.push(...chain);
  }
  return makeTrace([{ name: 'GET /big', duration: 1000, critical: true, children: chains }]);
}
