// The window's top bar: palette opener, provider chips, Sync, shortcuts and theme.
import { Keyboard, Moon, RefreshCw, Search, Sun } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import type { Problem } from '../bridge/errors';
import { Kbd } from '../components/Kbd';
import { platformKeyLabel } from '../format';
import { chipsFor } from './chips';
import { syncLabel } from './sync';
import type { Theme } from './theme';

export interface TopbarProps {
  problems: Problem[];
  syncing: boolean;
  syncedAt: number | null;
  anyPicked: boolean;
  theme: Theme;
  onOpenPalette: () => void;
  onSync: () => void;
  onOpenShortcuts: () => void;
  onToggleTheme: () => void;
  onShowProblems: () => void;
}

export function Topbar(props: TopbarProps) {
  // Redrawn every 30 s so that the age of the last sync stays current.
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick((t) => t + 1), 30_000);
    return () => clearInterval(timer);
  }, []);

  const dark = props.theme === 'dark';
  return (
    <header class="topbar" data-drag-region="">
      <button type="button" class="topbar-search" onClick={props.onOpenPalette}>
        <Search size={16} />
        <span class="ellipsis">Search resources, secrets and views</span>
        <span class="keys"><Kbd>{platformKeyLabel()}</Kbd><Kbd>K</Kbd></span>
      </button>
      <div class="topbar-right">
        {chipsFor(props.problems).map((c) => (
          <button
            key={c.provider}
            type="button"
            class={`chip ${c.warn ? 'chip-warn' : 'chip-err'}`}
            title={c.problem.title}
            onClick={props.onShowProblems}
          >
            <span class="dot" aria-hidden="true" />
            {c.text}
          </button>
        ))}
        <button
          type="button"
          class="sync-btn"
          title="Sync the picked subscriptions and profiles"
          disabled={props.syncing || !props.anyPicked}
          onClick={props.onSync}
        >
          <RefreshCw size={14} class={props.syncing ? 'spin' : undefined} />
          {syncLabel(props.syncing, props.syncedAt)}
        </button>
        <span class="topbar-sep" aria-hidden="true" />
        <button type="button" class="icon-btn" title="Keyboard shortcuts (?)" aria-label="Keyboard shortcuts" onClick={props.onOpenShortcuts}>
          <Keyboard size={16} />
        </button>
        <button
          type="button"
          class="icon-btn"
          data-theme-toggle=""
          title={dark ? 'Light theme' : 'Dark theme'}
          aria-label={dark ? 'Switch to light theme' : 'Switch to dark theme'}
          onClick={props.onToggleTheme}
        >
          {dark ? <Sun size={16} /> : <Moon size={16} />}
        </button>
      </div>
    </header>
  );
}
