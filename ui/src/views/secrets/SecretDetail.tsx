// One secret: its properties, its value on demand (never kept), its versions.
import { Copy, Eye, EyeOff, X } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { copyThenClear } from '../../bridge/clipboard';
import { errorText } from '../../bridge/errors';
import type { Secret, SecretValue, SecretVersion } from '../../bridge/types';
import { ErrorLine } from '../../components/ErrorLine';
import { StoreName } from '../../components/StoreName';
import { isoDate, relativeDays } from '../../format';

export const REVEAL_MS = 30_000;
const COPIED_MS = 1500;
export const MASK = '\u2022'.repeat(16);

export function SecretDetail({ secret, storeName, onClose }: {
  secret: Secret;
  storeName: string;
  onClose: () => void;
}) {
  const [value, setValue] = useState<SecretValue | null>(null);
  const [versions, setVersions] = useState<SecretVersion[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState('');
  const mounted = useRef(true);
  const hideTimer = useRef<ReturnType<typeof setTimeout>>();
  const copiedTimer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => () => {
    mounted.current = false;
    clearTimeout(hideTimer.current);
    clearTimeout(copiedTimer.current);
  }, []);

  const fetchValue = async (version?: string): Promise<SecretValue | null> => {
    setBusy(true);
    setError('');
    try {
      return await api.secretValue(secret.storeId, secret.name, version);
    } catch (e) {
      if (mounted.current) setError(errorText(e));
      return null;
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const hide = () => {
    clearTimeout(hideTimer.current);
    setValue(null);
  };

  const reveal = async () => {
    const got = await fetchValue();
    if (!got || !mounted.current) return;
    setValue(got);
    clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => setValue(null), REVEAL_MS);
  };

  // Every copy fetches afresh: a value on screen is not reused.
  const copy = async (version?: string) => {
    const got = await fetchValue(version);
    if (!got) return;
    try {
      await copyThenClear(got.value);
    } catch {
      return;
    }
    if (version === undefined && mounted.current) {
      setCopied(true);
      clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
    }
  };

  const loadVersions = () => {
    setError('');
    api.secretVersions(secret.storeId, secret.name).then(
      (v) => mounted.current && setVersions(Array.isArray(v) ? v : []),
      (e) => mounted.current && setError(errorText(e)),
    );
  };

  const tags = Object.entries(secret.tags ?? {});
  return (
    <aside class="detail" aria-label={secret.name}>
      <div class="detail-title">
        <h2 class="detail-head ellipsis" title={secret.name}>{secret.name}</h2>
        <button type="button" class="icon-btn" aria-label="Close" title="Close" onClick={onClose}><X size={16} /></button>
      </div>
      <dl class="props">
        <dt>Store</dt><dd><StoreName name={storeName} layout="wrap" /></dd>
        <dt>Status</dt><dd>{secret.enabled ? 'Enabled' : 'Disabled'}</dd>
        <dt>Content type</dt><dd>{secret.contentType || 'none'}</dd>
        <dt>Expires</dt><dd>{secret.expires ? `${isoDate(secret.expires)}, ${relativeDays(secret.expires)}` : 'Never'}</dd>
        <dt>Updated</dt><dd>{isoDate(secret.updated)}</dd>
        <dt>Created</dt><dd>{isoDate(secret.created)}</dd>
      </dl>
      <div class="secret-box">
        <pre class={`code${value ? ' revealed' : ''}`}>{value ? value.value : MASK}</pre>
        <div class="secret-actions">
          {value ? (
            <button type="button" class="btn secondary small" disabled={busy} onClick={hide}>
              <EyeOff size={14} />
              Hide
            </button>
          ) : (
            <button type="button" class="btn secondary small" disabled={busy} onClick={() => void reveal()}>
              <Eye size={14} />
              Reveal
            </button>
          )}
          <button type="button" class="btn secondary small" disabled={busy} onClick={() => void copy()}>
            <Copy size={14} />
            {copied ? 'Copied' : 'Copy'}
          </button>
        </div>
      </div>
      <p class="note">Values are fetched on demand, hidden after 30 s and cleared from the clipboard after 45 s</p>
      <ErrorLine text={error} />
      {tags.length > 0 && (
        <section class="detail-section">
          <h3 class="section-label">Tags</h3>
          <ul class="tags">
            {tags.map(([k, v]) => (
              <li key={k}><span class="muted">{k}</span> {v}</li>
            ))}
          </ul>
        </section>
      )}
      <section class="detail-section">
        <h3 class="section-label">Versions{versions ? <> <span class="num">{versions.length}</span></> : null}</h3>
        {versions === null ? (
          <button type="button" class="btn secondary small" onClick={loadVersions}>Load versions</button>
        ) : (
          <ul class="versions">
            {versions.map((v, i) => (
              <li key={v.version}>
                <span class="mono" title={v.version}>{v.version.slice(0, 8)}</span>
                <span class="muted num">{isoDate(v.created)}</span>
                <span class="meta">{i === 0 ? 'current' : v.enabled ? '' : 'disabled'}</span>
                <button
                  type="button"
                  class="icon-btn"
                  aria-label="Copy this version"
                  title="Copy this version"
                  disabled={busy}
                  onClick={() => void copy(v.version)}
                >
                  <Copy size={14} />
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </aside>
  );
}
