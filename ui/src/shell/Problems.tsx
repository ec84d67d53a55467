// The problem cards under the top bar.
import { ChevronRight, Copy, RefreshCw, X } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Problem } from '../bridge/errors';
import { writeClipboardText } from '../bridge/services';

export function problemIsWarning(kind: string): boolean {
  return kind === 'network' || kind === 'notice';
}

/** Resolves once the text is on the clipboard; rejects when neither writer took it. */
export async function copyText(text: string): Promise<void> {
  try {
    await writeClipboardText(text);
  } catch (refused) {
    // The shell refused: the web view's own writer is the fallback for problem details.
    const writer = navigator.clipboard;
    if (!writer) throw refused;
    await writer.writeText(text);
  }
}

export function ProblemCard({ problem, busy, onRetry, onDismiss }: {
  problem: Problem;
  busy: boolean;
  onRetry: () => void;
  onDismiss?: () => void;
}) {
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = () => {
    copyText(problem.detail)
      .then(() => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1500);
      })
      .catch(() => {});
  };

  const tone = problemIsWarning(problem.kind) ? 'warn' : 'err';
  return (
    <div class={`problem ${tone}`}>
      <span class="dot" aria-hidden="true" />
      <div class="problem-body">
        <p class="problem-title">{problem.title}</p>
        {problem.hint && <p class="problem-hint">{problem.hint}</p>}
        <button type="button" class={`problem-toggle${open ? ' open' : ''}`} aria-expanded={open} onClick={() => setOpen(!open)}>
          <ChevronRight size={14} />
          Details
        </button>
        {open && <pre class="problem-detail">{problem.detail}</pre>}
      </div>
      <div class="problem-actions">
        {problem.kind !== 'notice' && (
          <button type="button" class="btn secondary small" disabled={busy} onClick={onRetry}>
            <RefreshCw size={14} class={busy ? 'spin' : undefined} />
            Retry
          </button>
        )}
        <button type="button" class="btn ghost small" onClick={copy}>
          <Copy size={14} />
          {copied ? 'Copied' : 'Copy'}
        </button>
        {onDismiss && (
          <button type="button" class="icon-btn" title="Dismiss" aria-label="Dismiss" onClick={onDismiss}>
            <X size={14} />
          </button>
        )}
      </div>
    </div>
  );
}

export function ProblemList({ problems, busy, onRetry, onDismiss }: {
  problems: Problem[];
  busy: boolean;
  onRetry: () => void;
  onDismiss: () => void;
}) {
  if (problems.length === 0) return null;
  return (
    <section class="problems" aria-label="Problems">
      {problems.map((p, i) => (
        <ProblemCard
          key={`${p.provider ?? ''}|${p.kind}|${p.detail}|${i}`}
          problem={p}
          busy={busy}
          onRetry={onRetry}
          onDismiss={i === 0 ? onDismiss : undefined}
        />
      ))}
    </section>
  );
}
