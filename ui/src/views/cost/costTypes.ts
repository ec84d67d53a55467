// The cost report as cost_report writes it.

export interface CostGroup {
  key: string;
  cost: number;
  previous: number;
}

export interface CostPoint {
  date: string;
  cost: number;
}

export interface CostSpike {
  key: string;
  date: string;
  cost: number;
  baseline: number;
}

export interface CostReport {
  currency: string;
  total: number;
  previousTotal: number;
  groups: CostGroup[];
  daily: CostPoint[];
  previousDaily: CostPoint[] | null;
  spikes: CostSpike[];
  warning: string | null;
}
