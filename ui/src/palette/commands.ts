// The palette's rows: found resources, found secrets, then the commands whose title holds the query.
import type { LucideIcon } from 'lucide-preact';
import { Boxes, KeyRound, SunMoon } from 'lucide-preact';
import type { Resource, Secret, SecretStore } from '../bridge/types';
import { shortType } from '../format';
import { viewEntry } from '../views/registry';
import type { OpenTarget, ViewId } from '../views/types';

export interface PaletteRow {
  key: string;
  icon: LucideIcon;
  title: string;
  meta: string;
  /** The meta text is a store's name (shown so that stores of one account stay apart). */
  metaIsStore?: boolean;
  target: OpenTarget;
}

const VIEW_COMMANDS: [string, string, ViewId][] = [
  ['v-res', 'Go to Resources', 'resources'],
  ['v-kv', 'Go to Secrets', 'secrets'],
  ['v-cmp', 'Compare stores', 'compare'],
  ['v-logs', 'Go to Logs', 'logs'],
  ['v-traces', 'Go to Traces', 'traces'],
  ['v-cost', 'Go to Cost', 'cost'],
  ['v-act', 'Go to Activity', 'activity'],
];

export const COMMANDS: PaletteRow[] = [
  ...VIEW_COMMANDS.map(([key, title, view]): PaletteRow => ({ key, icon: viewEntry(view).icon, title, meta: '', target: { kind: 'view', view } })),
  { key: 'a-theme', icon: SunMoon, title: 'Toggle light / dark theme', meta: '', target: { kind: 'theme' } },
];

export function paletteRows(query: string, resources: Resource[], secrets: Secret[], stores: SecretStore[]): PaletteRow[] {
  const needle = query.toLowerCase();
  return [
    ...resources.map((r): PaletteRow => ({
      key: `r:${r.id}`,
      icon: Boxes,
      title: r.name,
      meta: `${shortType(r.nativeType)} · ${r.group ?? ''}`,
      target: { kind: 'resource', id: r.id, name: r.name },
    })),
    ...secrets.map((s): PaletteRow => ({
      key: `s:${s.storeId}\n${s.name}`,
      icon: KeyRound,
      title: s.name,
      meta: stores.find((st) => st.id === s.storeId)?.name ?? '',
      metaIsStore: true,
      target: { kind: 'secret', storeId: s.storeId, name: s.name },
    })),
    ...COMMANDS.filter((c) => c.title.toLowerCase().includes(needle)),
  ];
}
