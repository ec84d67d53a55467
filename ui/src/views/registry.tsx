// The views in sidebar order. A view's component replaces its pending pane when it lands.
import type { ComponentType } from 'preact';
import type { LucideIcon } from 'lucide-preact';
import { Boxes, ChartGantt, CircleDollarSign, ClockArrowLeft, KeyRound, ScrollText, Shuffle } from 'lucide-preact';
import type { CapabilityText } from '../bridge/types';
import { ActivityView } from './activity/ActivityView';
import { CompareView } from './compare/CompareView';
import { ResourcesView } from './resources/ResourcesView';
import { SecretsView } from './secrets/SecretsView';
import { CostView } from './cost/CostView';
import { LogsView } from './logs/LogsView';
import { TracesView } from './traces/TracesView';
import type { ViewId, ViewProps } from './types';

export interface ViewEntry {
  id: ViewId;
  label: string;
  icon: LucideIcon;
  /** Shown only when a listed account's provider offers this. */
  capability?: CapabilityText;
  component: ComponentType<ViewProps>;
}

export const VIEWS: ViewEntry[] = [
  { id: 'resources', label: 'Resources', icon: Boxes, component: ResourcesView },
  { id: 'secrets', label: 'Secrets', icon: KeyRound, component: SecretsView },
  { id: 'compare', label: 'Compare stores', icon: Shuffle, component: CompareView },
  { id: 'logs', label: 'Logs', icon: ScrollText, capability: 'logs', component: LogsView },
  { id: 'traces', label: 'Traces', icon: ChartGantt, capability: 'traces', component: TracesView },
  { id: 'cost', label: 'Cost', icon: CircleDollarSign, capability: 'cost', component: CostView },
  { id: 'activity', label: 'Activity', icon: ClockArrowLeft, component: ActivityView },
];

export function viewEntry(id: string): ViewEntry {
  return VIEWS.find((v) => v.id === id) ?? VIEWS[0];
}
