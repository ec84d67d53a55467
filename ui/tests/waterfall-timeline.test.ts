import { describe, expect, it } from 'vitest';
import {
  formatDuration, namespaceOf, severityClass, severityName, timeTicks, traceLink, traceScale,
} from '../src/views/traces/waterfall/timeline';
import { makeTrace } from './trace-fixtures';

describe('formatDuration', () => {
  it.each([
    [0, '0'],
    [0.25, '0.25 ms'],
    [0.004, '0.00 ms'],
    [42.4, '42 ms'],
    [999.4, '999 ms'],
    [1234, '1.23 s'],
    [9994, '9.99 s'],
    [12345, '12.3 s'],
    [59_949, '59.9 s'],
    [60_000, '1 m 0 s'],
    [125_000, '2 m 5 s'],
    [3_600_000, '60 m 0 s'],
    [null, '0'],
    [Number.NaN, '0'],
  ])('%s ms reads %j', (ms, want) => expect(formatDuration(ms)).toBe(want));

  // A value that rounds up to the next unit reads in that unit, never as 1000 ms, 10.00 s,
  // 60.0 s or 1 m 60 s.
  it.each([
    [0.996, '1 ms'],
    [999.5, '1.00 s'],
    [999.99, '1.00 s'],
    [9995, '10.0 s'],
    [9999, '10.0 s'],
    [59_950, '1 m 0 s'],
    [59_999, '1 m 0 s'],
    [119_500, '2 m 0 s'],
    [119_999, '2 m 0 s'],
  ])('%s ms at a unit boundary reads %j', (ms, want) => expect(formatDuration(ms)).toBe(want));
});

describe('timeTicks', () => {
  const steps = (d: number) => timeTicks(d);
  it.each([
    ['no duration', 0, [0]],
    ['a negative duration', -5, [0]],
    ['730 ms: every 200 ms', 730, [0, 200, 400, 600]],
    ['1000 ms: every 200 ms up to the end', 1000, [0, 200, 400, 600, 800, 1000]],
    ['50 ms: every 10 ms', 50, [0, 10, 20, 30, 40, 50]],
    ['3 s: every 1 s', 3000, [0, 1000, 2000, 3000]],
  ])('%s', (_, d, want) => expect(steps(d as number)).toEqual(want));

  it('draws a trace of 0 ms on a 1 ms scale, every 0.2 ms from 0 to 1 ms', () => {
    const { span } = traceScale(0);
    expect(span).toBe(1);
    const ticks = timeTicks(span);
    expect(ticks).toHaveLength(6);
    expect(ticks.map(formatDuration)).toEqual(['0', '0.20 ms', '0.40 ms', '0.60 ms', '0.80 ms', '1 ms']);
  });

  it('places times on the scale, clamped to the time column', () => {
    const { place } = traceScale(200);
    expect([place(-5), place(0), place(50), place(200), place(900)]).toEqual([0, 0, 25, 100, 100]);
  });
});

describe('severities', () => {
  it.each([
    [{ kind: 'log', severity: null }, 'sev', 'info'],
    [{ kind: 'log', severity: 0 }, 'sev', 'verbose'],
    [{ kind: 'log', severity: 2 }, 'sev warn', 'warning'],
    [{ kind: 'log', severity: 3 }, 'sev err', 'error'],
    [{ kind: 'log', severity: 4 }, 'sev err', 'critical'],
    [{ kind: 'log', severity: 9 }, 'sev err', 'log'],
    [{ kind: 'exception', severity: 1 }, 'sev err', 'info'],
  ])('%j gives the class %j and the name %j', (log, cls, name) => {
    expect(severityClass(log, 'sev')).toBe(cls);
    expect(severityName(log.severity)).toBe(name);
  });
});

describe('traceLink and namespaceOf', () => {
  const trace = makeTrace([
    { name: 'GET /orders', service: 'front door', children: [
      { name: 'SELECT', service: 'orders', properties: JSON.stringify({ 'kubernetes.namespace': 'shop', 'k8s.namespace': 'x' }) },
    ] },
  ]);

  it('links the whole trace with the first request\'s service and no namespace', () => {
    expect(traceLink(trace)).toBe(`pellori://trace?id=trace-1&since=${trace.startMs}&service=front+door`);
  });

  it('links a span with its own time, service and namespace', () => {
    const span = { ...trace.spans[1], timeMs: trace.startMs + 12.6 };
    expect(traceLink(trace, span)).toBe(`pellori://trace?id=trace-1&since=${trace.startMs + 13}&service=orders&namespace=shop`);
  });

  it.each([
    ['the first key present wins', '{"k8s.namespace.name":"a","k8s.namespace":"b"}', 'a'],
    ['a null value is passed over', '{"k8s.namespace.name":null,"k8s.namespace":"b"}', 'b'],
    ['a value that is no text gives none', '{"k8s.namespace.name":7}', undefined],
    ['text that is no JSON gives none', 'namespace=shop', undefined],
    ['no properties', null, undefined],
  ])('%s', (_, props, want) => expect(namespaceOf(props)).toBe(want));
});
