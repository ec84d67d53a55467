// The icon of an action, by its id.
import type { LucideIcon } from 'lucide-preact';
import { ChevronsUpDown, Key, Play, Power, RotateCw, Square } from 'lucide-preact';

const ICONS: Record<string, LucideIcon> = {
  restart: RotateCw,
  start: Play,
  stop: Square,
  deallocate: Power,
  scale: ChevronsUpDown,
  'connection-string': Key,
};

export function actionIcon(id: string): LucideIcon {
  return Object.prototype.hasOwnProperty.call(ICONS, id) ? ICONS[id] : Play;
}
