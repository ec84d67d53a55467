// One action on one resource: count and typed confirmation where needed, the run, its outcome.
import { Copy, X } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { copyThenClear } from '../../bridge/clipboard';
import { errorText } from '../../bridge/errors';
import type { ActionOutcome, ActionSpec, Resource } from '../../bridge/types';
import { ErrorLine } from '../../components/ErrorLine';
import { Kbd } from '../../components/Kbd';
import { focusableIn, useModal } from '../../components/modal';
import { canRun, initialCount, runLabel } from './actionRules';

/** A fetched secret stays in the dialog this long. */
export const OUTCOME_SECRET_MS = 60_000;
const COPIED_MS = 1500;

export function ActionDialog({ resource, spec, accountName, onClose, onDone }: {
  resource: Resource;
  spec: ActionSpec;
  accountName: string;
  onClose: () => void;
  onDone: () => void;
}) {
  const [typed, setTyped] = useState('');
  const [count, setCount] = useState(() => initialCount(spec));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [outcome, setOutcome] = useState<ActionOutcome | null>(null);
  const [copied, setCopied] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  const countRef = useRef<HTMLInputElement>(null);
  const confirmRef = useRef<HTMLInputElement>(null);
  const runRef = useRef<HTMLButtonElement>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  const mounted = useRef(true);
  // Set from the press to the answer, so that a second Enter before the next render sends nothing.
  const running = useRef(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const later = (fn: () => void, ms: number) => timers.current.push(setTimeout(fn, ms));

  // The first field to fill in, else the run button.
  const entry = () => countRef.current ?? confirmRef.current ?? runRef.current;
  useModal(dialog, onClose, entry);

  useEffect(() => () => {
    mounted.current = false;
    // The clipboard's own clearing is not among these: it outlives the dialog.
    timers.current.forEach(clearTimeout);
  }, []);

  // A run disables the button that had the focus, and an outcome replaces the form: the focus
  // comes back to what is there to press next rather than falling out of the dialog.
  useEffect(() => {
    const root = dialog.current;
    if (!root || busy || root.contains(document.activeElement)) return;
    ((outcome ? closeRef.current : entry()) ?? focusableIn(root)[0])?.focus();
  }, [busy, outcome]);

  const runnable = canRun(spec, { count, typed, resourceName: resource.name, busy, done: outcome !== null });

  const run = async () => {
    if (!runnable || running.current) return;
    running.current = true;
    setBusy(true);
    setError('');
    try {
      const result = await api.runAction(resource.id, spec.id, spec.count ? count : undefined);
      if (!mounted.current) return;
      setOutcome(result);
      if (typeof result?.secret === 'string') {
        later(() => setOutcome((o) => (o ? { message: o.message, detail: o.detail } : o)), OUTCOME_SECRET_MS);
      }
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      running.current = false;
      if (mounted.current) setBusy(false);
      // A failed run is audited too, and a closed dialog's run still lands in the panel's runs.
      onDone();
    }
  };

  const copy = () => {
    const secret = outcome?.secret;
    if (typeof secret !== 'string') return;
    copyThenClear(secret).then(() => {
      if (!mounted.current) return;
      setCopied(true);
      later(() => setCopied(false), COPIED_MS);
    }, () => {});
  };

  const secret = typeof outcome?.secret === 'string' ? outcome.secret : null;
  const danger = spec.risk === 'disruptive';
  return (
    <div class="overlay" onMouseDown={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div
        ref={dialog}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="action-dialog-title"
        tabIndex={-1}
        onKeyDown={(e) => {
          // Enter runs, as the run button's key cap says, wherever the focus is in the dialog but
          // on another button.
          if (e.key !== 'Enter' || e.isComposing) return;
          const on = e.target as HTMLElement;
          if ((on.closest('button') && on.closest('button') !== runRef.current) || on.tagName === 'TEXTAREA') return;
          e.preventDefault();
          void run();
        }}
      >
        <div class="dialog-head">
          <h2 id="action-dialog-title">{spec.title}</h2>
          <button type="button" class="icon-btn" aria-label="Close" title="Close" onClick={onClose}><X size={16} /></button>
        </div>
        <dl class="props">
          <dt>Resource</dt><dd class="strong">{resource.name}</dd>
          <dt>Resource group</dt><dd>{resource.group ?? ''}</dd>
          <dt>Subscription</dt><dd>{accountName}</dd>
        </dl>
        {spec.description && <p class="note">{spec.description}</p>}
        <form
          class="dialog-form"
          onSubmit={(e) => {
            e.preventDefault();
            void run();
          }}
        >
          {!outcome && spec.count && (
            <label class="dialog-field count-row">
              <span>{spec.count.label}</span>
              <input
                ref={countRef}
                class="text-input"
                type="number"
                min={spec.count.min}
                max={spec.count.max}
                step={1}
                value={Number.isNaN(count) ? '' : String(count)}
                onInput={(e) => setCount((e.currentTarget as HTMLInputElement).valueAsNumber)}
              />
              <span class="note">
                {spec.count.current !== null && spec.count.current !== undefined ? `Now ${spec.count.current}. ` : ''}
                Between {spec.count.min} and {spec.count.max}
              </span>
            </label>
          )}
          {!outcome && danger && (
            <label class="dialog-field">
              <span>Type <code class="mono">{resource.name}</code> to confirm</span>
              <input
                ref={confirmRef}
                class="text-input confirm-input"
                type="text"
                value={typed}
                spellcheck={false}
                autocomplete="off"
                autocapitalize="off"
                onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
              />
            </label>
          )}
          <ErrorLine text={error} />
          {outcome && (
            <div class="outcome" role="status">
              <p>{outcome.message}{outcome.detail && secret === null ? ` ${outcome.detail}.` : ''}</p>
              {outcome.auditError && (
                <p class="error-line" role="alert">Not written to Activity: {outcome.auditError}</p>
              )}
              {secret !== null && (
                <>
                  <pre class="code secret-value">{secret}</pre>
                  <div class="outcome-actions">
                    <button type="button" class="btn secondary small" onClick={copy}>
                      <Copy size={14} />
                      {copied ? 'Copied' : 'Copy'}
                    </button>
                    <span class="note">Hidden after 60 s, cleared from the clipboard after 45 s</span>
                  </div>
                </>
              )}
            </div>
          )}
          <div class="dialog-foot">
            <span class="note">Every run is written to Activity</span>
            {outcome ? (
              <button ref={closeRef} type="button" class="btn secondary" onClick={onClose}>Close</button>
            ) : (
              <>
                <button type="button" class="btn ghost" onClick={onClose}>Cancel</button>
                <button ref={runRef} type="submit" class={`btn ${danger ? 'danger' : 'primary'} run-btn`} disabled={!runnable}>
                  {busy ? 'Working' : runLabel(spec, count)}
                  {!busy && <Kbd>Enter</Kbd>}
                </button>
              </>
            )}
          </div>
        </form>
      </div>
    </div>
  );
}
