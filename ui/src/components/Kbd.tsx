// A key cap.
import type { ComponentChildren } from 'preact';

export function Kbd({ children }: { children: ComponentChildren }) {
  return <kbd class="kbd">{children}</kbd>;
}
