// "?": the page's keys. The views and the shell that own them implement them.
import { X } from 'lucide-preact';
import { useEffect, useRef } from 'preact/hooks';
import { Kbd } from '../components/Kbd';
import { useModal } from '../components/modal';
import { platformKeyLabel } from '../format';

export function shortcutGroups(mod: string): { group: string; rows: { keys: string[]; text: string }[] }[] {
  return [
    {
      group: 'Everywhere',
      rows: [
        { keys: [mod, 'K'], text: 'Search resources, secrets and views' },
        { keys: ['?'], text: 'This list' },
        { keys: ['/'], text: 'Filter the current view' },
        { keys: ['Enter'], text: 'Open the selected row' },
        { keys: ['Esc'], text: 'Close a dialog or clear the selection' },
      ],
    },
    { group: 'Logs', rows: [{ keys: [mod, 'Enter'], text: 'Run the query' }] },
    {
      group: 'Traces',
      rows: [
        { keys: ['J'], text: 'Next span' },
        { keys: ['K'], text: 'Previous span' },
        { keys: ['←', '→'], text: 'Collapse or expand' },
        { keys: ['E'], text: 'Next error (Shift for previous)' },
        { keys: ['C'], text: 'Critical path only' },
        { keys: ['G'], text: 'Show logs under spans' },
      ],
    },
  ];
}

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const dialog = useRef<HTMLDivElement>(null);
  useModal(dialog, onClose);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === '?') {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  return (
    <div class="overlay" onMouseDown={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={dialog} class="dialog shortcuts" role="dialog" aria-modal="true" aria-labelledby="shortcuts-title" tabIndex={-1}>
        <div class="dialog-head">
          <h2 id="shortcuts-title">Keyboard shortcuts</h2>
          <button type="button" class="icon-btn" aria-label="Close" title="Close" onClick={onClose}><X size={16} /></button>
        </div>
        {shortcutGroups(platformKeyLabel()).map((g) => (
          <section key={g.group}>
            <h3 class="section-label">{g.group}</h3>
            {g.rows.map((r) => (
              <div key={r.text} class="shortcut-row">
                <span>{r.text}</span>
                <span class="keys">{r.keys.map((k) => <Kbd key={k}>{k}</Kbd>)}</span>
              </div>
            ))}
          </section>
        ))}
      </div>
    </div>
  );
}
