// The daily cost of both periods as two lines, with the days of sudden increases marked.
import { useState } from 'preact/hooks';
import type { CostPoint } from './costTypes';
import { HEIGHT, hoveredIndex, linePath, PLOT_BOTTOM, PLOT_RIGHT, pointX, pointY, scaleTop, WIDTH } from './chart';
import { roundMoney, type Money } from './numbers';

export function DailyCostChart({ current, previous, spikeDays, money, comparison }: {
  current: CostPoint[];
  previous: CostPoint[];
  spikeDays: string[];
  money: Money;
  comparison: string;
}) {
  const [hover, setHover] = useState<number | null>(null);
  if (current.length === 0) return null;

  const n = Math.max(current.length, previous.length);
  const top = scaleTop([current, previous]);
  const grid = [
    { value: 0, cls: 'grid base' },
    { value: top / 2, cls: 'grid' },
    { value: top, cls: 'grid' },
  ];
  const spikes = new Set(spikeDays);
  const dots: { i: number; cls: string }[] = [];
  current.forEach((p, i) => {
    if (i === hover) dots.push({ i, cls: 'dot hover' });
    else if (spikes.has(p.date)) dots.push({ i, cls: 'dot spike' });
  });

  const onMove = (e: MouseEvent) => {
    const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
    setHover(box.width > 0 ? hoveredIndex((e.clientX - box.left) / box.width, n, current.length) : null);
  };

  const hovered = hover !== null ? current[hover] : undefined;
  const before = hover !== null ? previous[hover] : undefined;
  const legend = comparison.charAt(0).toUpperCase() + comparison.slice(1);

  return (
    <section class="chart-block" aria-label="Daily cost">
      <div class="chart-head">
        <p class="section-label first">Daily cost</p>
        {hovered && (
          <span class="meta">
            {hovered.date} · {money(hovered.cost)}{before ? ` · before ${money(before.cost)}` : ''}
          </span>
        )}
      </div>
      <div class="chart" onMouseMove={onMove} onMouseLeave={() => setHover(null)}>
        <svg
          viewBox={`0 0 ${WIDTH} ${HEIGHT}`}
          preserveAspectRatio="none"
          role="img"
          aria-label="Daily cost, this period and the previous one"
        >
          {grid.map((g) => {
            const y = pointY(g.value, top);
            return <line key={g.cls + g.value} class={g.cls} x1="0" x2={PLOT_RIGHT} y1={y} y2={y} vector-effect="non-scaling-stroke" />;
          })}
          {previous.length > 1 && <path class="prev" d={linePath(previous, n, top)} vector-effect="non-scaling-stroke" />}
          <path class="cur" d={linePath(current, n, top)} vector-effect="non-scaling-stroke" />
          {hover !== null && (
            <line class="cross" x1={pointX(hover, n)} x2={pointX(hover, n)} y1="0" y2={PLOT_BOTTOM} vector-effect="non-scaling-stroke" />
          )}
        </svg>
        {grid.map((g) => (
          <span key={`label-${g.value}`} class="tick-label" style={{ top: `${(pointY(g.value, top) / HEIGHT) * 100}%` }}>
            {roundMoney(money(g.value))}
          </span>
        ))}
        {dots.map((d) => (
          <span
            key={`dot-${d.i}`}
            class={d.cls}
            style={{
              left: `${(pointX(d.i, n) / WIDTH) * 100}%`,
              top: `${(pointY(current[d.i].cost, top) / HEIGHT) * 100}%`,
            }}
          />
        ))}
      </div>
      <div class="bars-axis">
        <span>{current[0].date}</span>
        <span class="chart-legend">
          <span><span class="cur" />This period</span>
          <span><span class="prev" />{legend}</span>
        </span>
        <span>{current[current.length - 1].date}</span>
      </div>
    </section>
  );
}
