// The side panel of one resource: properties, links, actions with their last runs, tags, raw JSON.
import { ExternalLink, X } from 'lucide-preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { openUrl } from '../../bridge/services';
import { errorText } from '../../bridge/errors';
import type { ActionSpec, AuditEntry, Resource } from '../../bridge/types';
import { ErrorLine } from '../../components/ErrorLine';
import { shortAge } from '../../format';
import { ActionDialog } from './ActionDialog';
import { actionIcon } from './actionIcons';
import { AKS_TYPE, clusterLink, consoleLinkLabel, consoleUrl, owningAccount } from './links';

export const RECENT_RUNS = 5;

export function runText(run: AuditEntry): string {
  return run.title + (run.detail ? `, ${run.detail}` : '') + (run.ok ? '' : ', failed');
}

export function ResourceDetail({ resource, accountName, onClose }: {
  resource: Resource;
  accountName: string;
  onClose: () => void;
}) {
  const [actions, setActions] = useState<ActionSpec[]>([]);
  const [runs, setRuns] = useState<AuditEntry[]>([]);
  const [error, setError] = useState('');
  const [dialog, setDialog] = useState<ActionSpec | null>(null);

  // A run may finish after another resource was opened: its reload then belongs to no one.
  const shownId = useRef(resource.id);
  shownId.current = resource.id;
  const loadRuns = useCallback(() => {
    const id = resource.id;
    api.auditLog(id, RECENT_RUNS).then(
      (r) => { if (shownId.current === id) setRuns(Array.isArray(r) ? r : []); },
      () => { if (shownId.current === id) setRuns([]); },
    );
  }, [resource.id]);

  useEffect(() => {
    let current = true;
    setError('');
    setActions([]);
    setRuns([]);
    setDialog(null);
    api.resourceActions(resource.id).then((a) => current && setActions(Array.isArray(a) ? a : []), () => {});
    api.auditLog(resource.id, RECENT_RUNS).then((r) => current && setRuns(Array.isArray(r) ? r : []), () => {});
    return () => {
      current = false;
    };
  }, [resource.id]);

  const openPellori = () => {
    openUrl(clusterLink(resource)).catch((e) => setError(`Could not open Pellori. Is it installed? (${errorText(e)})`));
  };

  const azure = resource.provider === 'azure';
  const aws = resource.provider === 'aws';
  const account = owningAccount(resource);
  const tags = Object.entries(resource.tags ?? {});
  return (
    <aside class="detail" aria-label={resource.name}>
      <div class="detail-title">
        <h2 class="detail-head ellipsis" title={resource.name}>{resource.name}</h2>
        <button type="button" class="icon-btn" aria-label="Close" title="Close" onClick={onClose}><X size={16} /></button>
      </div>
      <dl class="props">
        <dt>Type</dt><dd class="mono">{resource.nativeType}</dd>
        {azure && <><dt>Resource group</dt><dd>{resource.group ?? ''}</dd></>}
        <dt>Region</dt><dd>{resource.region || 'global'}</dd>
        <dt>{aws ? 'Profile' : 'Subscription'}</dt><dd>{accountName}</dd>
        {account !== null && <><dt>Account</dt><dd class="mono">{account}</dd></>}
      </dl>
      <div class="open-row">
        <button type="button" class="btn secondary small" onClick={() => openUrl(consoleUrl(resource)).catch(() => {})}>
          <ExternalLink size={14} />
          {consoleLinkLabel(resource)}
        </button>
        {resource.nativeType === AKS_TYPE && (
          <button
            type="button"
            class="btn secondary small"
            title="Connect in Pellori; imports the cluster with az aks get-credentials if it is not there yet"
            onClick={openPellori}
          >
            <ExternalLink size={14} />
            Open in Pellori
          </button>
        )}
      </div>
      <ErrorLine text={error} />
      {actions.length > 0 && (
        <section class="detail-section">
          <h3 class="section-label">Actions</h3>
          <div class="action-list">
            {actions.map((a) => {
              const Icon = actionIcon(a.id);
              const open = (e: MouseEvent) => {
                // Focused even where a click does not focus a button, so that closing the dialog returns here.
                (e.currentTarget as HTMLButtonElement).focus();
                setDialog(a);
              };
              return (
                <button key={a.id} type="button" class="btn secondary small" onClick={open}>
                  <Icon size={14} />
                  {a.title}
                </button>
              );
            })}
          </div>
          {runs.length > 0 && (
            <ul class="runs" aria-label="Last runs">
              {runs.map((r) => (
                <li key={r.id} title={r.error ?? r.detail ?? ''}>
                  <span class={`status-dot${r.ok ? '' : ' failed'}`} aria-hidden="true" />
                  <span class="ellipsis small">{runText(r)}</span>
                  <span class="meta">{shortAge(r.at)}</span>
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
      <section class="detail-section">
        <h3 class="section-label">Tags <span class="num">{tags.length}</span></h3>
        {tags.length === 0 ? (
          <p class="note">No tags</p>
        ) : (
          <ul class="tags">
            {tags.map(([k, v]) => (
              <li key={k}><span class="muted">{k}</span> {v}</li>
            ))}
          </ul>
        )}
      </section>
      <section class="detail-section">
        <h3 class="section-label">Raw</h3>
        <pre class="code">{JSON.stringify(resource.raw, null, 2) ?? 'null'}</pre>
      </section>
      {dialog && (
        <ActionDialog
          resource={resource}
          spec={dialog}
          accountName={accountName}
          onClose={() => setDialog(null)}
          onDone={loadRuns}
        />
      )}
    </aside>
  );
}
