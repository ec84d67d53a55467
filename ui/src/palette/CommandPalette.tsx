// Ctrl+K: synced resources and secrets by name, and the page's commands.
import { CornerDownLeft } from 'lucide-preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api } from '../bridge/api';
import type { Resource, Secret, SecretStore } from '../bridge/types';
import { Highlight } from '../components/Highlight';
import { Kbd } from '../components/Kbd';
import { useModal } from '../components/modal';
import { StoreName } from '../components/StoreName';
import { useDebounced } from '../state/useDebounced';
import type { OpenTarget } from '../views/types';
import { paletteRows } from './commands';

export const PALETTE_DEBOUNCE_MS = 80;
export const PALETTE_LIMIT = 8;

export function CommandPalette({ stores, onClose, onOpen }: {
  stores: SecretStore[];
  onClose: () => void;
  onOpen: (target: OpenTarget) => void;
}) {
  const [input, setInput] = useState('');
  const query = useDebounced(input, PALETTE_DEBOUNCE_MS);
  const [resources, setResources] = useState<Resource[]>([]);
  const [secrets, setSecrets] = useState<Secret[]>([]);
  const [chosen, setChosen] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const latest = useRef(0);
  // The query whose two searches have both answered: only then can it be said that nothing matched.
  const [answered, setAnswered] = useState<string | null>(null);

  // The input is focused in the commit itself, so that keys typed right after opening land there.
  useModal(dialog, onClose, () => inputRef.current);

  useEffect(() => {
    const request = ++latest.current;
    if (query.trim() === '') {
      setResources([]);
      setSecrets([]);
      setAnswered(query);
      return;
    }
    let waiting = 2;
    const settle = (apply: () => void) => {
      if (request !== latest.current) return;
      apply();
      if (--waiting === 0) setAnswered(query);
    };
    // The query goes as typed; every synced account and store is searched, picked or not.
    api.searchResources(query, [], [], PALETTE_LIMIT).then(
      (r) => settle(() => setResources(Array.isArray(r) ? r : [])),
      () => settle(() => setResources([])),
    );
    api.searchSecrets(query, [], 'all', 30, PALETTE_LIMIT).then(
      (s) => settle(() => setSecrets(Array.isArray(s) ? s : [])),
      () => settle(() => setSecrets([])),
    );
  }, [query]);

  const rows = paletteRows(query, resources, secrets, stores);
  useEffect(() => setChosen(0), [rows.length]);
  useLayoutEffect(() => {
    listRef.current?.children[chosen]?.scrollIntoView?.({ block: 'nearest' });
  }, [chosen]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setChosen((i) => Math.min(i + 1, Math.max(rows.length - 1, 0)));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setChosen((i) => Math.max(i - 1, 0));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const row = rows[chosen];
      if (row) onOpen(row.target);
    }
  };

  const nothingFound = query !== '' && answered === query && resources.length === 0 && secrets.length === 0;
  return (
    <div class="overlay" onMouseDown={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={dialog} class="palette" role="dialog" aria-modal="true" aria-label="Command palette" tabIndex={-1} onKeyDown={onKeyDown}>
        <input
          ref={inputRef}
          type="text"
          value={input}
          placeholder="Search resources and secrets"
          aria-label="Search resources and secrets"
          spellcheck={false}
          autocomplete="off"
          onInput={(e) => setInput((e.currentTarget as HTMLInputElement).value)}
        />
        <ul ref={listRef} role="listbox">
          {rows.map((row, i) => {
            const Icon = row.icon;
            return (
              <li
                key={row.key}
                role="option"
                aria-selected={i === chosen}
                class={i === chosen ? 'on' : undefined}
                onMouseEnter={() => setChosen(i)}
                onClick={() => onOpen(row.target)}
              >
                <Icon size={16} />
                <span class="ellipsis"><Highlight text={row.title} query={query} /></span>
                {row.metaIsStore ? <StoreName name={row.meta} class="meta" /> : <span class="meta ellipsis">{row.meta}</span>}
              </li>
            );
          })}
        </ul>
        {nothingFound && <p class="palette-empty note">No matches in synced data</p>}
        <footer>
          <span><Kbd>↑</Kbd> <Kbd>↓</Kbd> move</span>
          <span><CornerDownLeft size={12} /> open</span>
          <span><Kbd>Esc</Kbd> close</span>
        </footer>
      </div>
    </div>
  );
}
