// The assembled trace as find_trace writes it.

export interface TraceItem {
  kind: string | null;
  timeMs: number | null;
  id: string;
  parentId: string | null;
  name: string;
  durationMs: number | null;
  success: boolean | null;
  resultCode: string | null;
  target: string | null;
  depType: string | null;
  data: string | null;
  service: string | null;
  instance: string | null;
  itemCount: number | null;
  message: string | null;
  severity: number | null;
  exceptionType: string | null;
  properties: string | null;
  source: string | null;
}

export interface TraceSpan extends TraceItem {
  depth: number;
  parent: number | null;
  descendants: number;
  offsetMs: number;
  selfMs: number;
  critical: boolean;
  orphan: boolean;
  error: boolean;
  logs: number[];
}

export interface TraceLog extends TraceItem {
  offsetMs: number;
  span: number | null;
}

export interface ServiceSummary {
  service: string;
  spans: number;
  errors: number;
  selfMs: number;
}

export interface TraceSource {
  id: string;
  name: string;
  rows: number;
  error: string | null;
}

export interface Trace {
  traceId: string;
  startMs: number;
  durationMs: number;
  spans: TraceSpan[];
  logs: TraceLog[];
  services: ServiceSummary[];
  orphans: number;
  sampled: boolean;
  sources: TraceSource[];
}
