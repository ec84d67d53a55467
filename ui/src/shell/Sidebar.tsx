// Brand, view navigation and the accounts by provider.
import type { Problem } from '../bridge/errors';
import type { Account, ProviderKey } from '../bridge/types';
import type { ViewEntry } from '../views/registry';
import type { ViewId } from '../views/types';
import { SidebarResizer } from './SidebarResizer';

const PROVIDER_GROUPS: { kind: ProviderKey; label: string }[] = [
  { kind: 'azure', label: 'Azure subscriptions' },
  { kind: 'aws', label: 'AWS profiles' },
  { kind: 'gcp', label: 'GCP projects' },
];

export interface SidebarProps {
  views: ViewEntry[];
  current: ViewId;
  onView: (id: ViewId) => void;
  accounts: Account[];
  picked: string[];
  problems: Problem[];
  onPick: (id: string, on: boolean) => void;
  onShowProblems: () => void;
}

function AccountRow({ account, picked, onPick }: { account: Account; picked: boolean; onPick: (on: boolean) => void }) {
  const number = account.provider === 'aws' && account.tenantId ? account.tenantId : null;
  return (
    <label class="account-row" title={number ? `Account ${number}` : account.id}>
      <input type="checkbox" checked={picked} onChange={(e) => onPick((e.currentTarget as HTMLInputElement).checked)} />
      <span class="ellipsis">{account.name}</span>
      {number && <span class="meta account-number">{number}</span>}
    </label>
  );
}

function AccountGroup({ kind, label, accounts, picked, problem, onPick, onShowProblems }: {
  kind: ProviderKey;
  label: string;
  accounts: Account[];
  picked: string[];
  problem?: Problem;
  onPick: (id: string, on: boolean) => void;
  onShowProblems: () => void;
}) {
  const pickedHere = accounts.filter((a) => picked.includes(a.id)).length;
  return (
    <div class="account-group" data-provider={kind}>
      <div class="section-label account-group-head">
        <span>{label}</span>
        {problem && (
          <span class={`dot ${problem.kind === 'network' ? 'warn' : 'err'}`} title={problem.title} />
        )}
        {accounts.length > 0 && <span class="account-count num">{pickedHere}/{accounts.length}</span>}
      </div>
      {accounts.length === 0 && problem ? (
        <button type="button" class="btn ghost small full account-problem" onClick={onShowProblems}>
          <span class="ellipsis">{problem.title}</span>
        </button>
      ) : (
        <div class="account-list">
          {accounts.map((a) => (
            <AccountRow key={a.id} account={a} picked={picked.includes(a.id)} onPick={(on) => onPick(a.id, on)} />
          ))}
        </div>
      )}
    </div>
  );
}

export function Sidebar(props: SidebarProps) {
  const groups = PROVIDER_GROUPS.map((g) => ({
    ...g,
    accounts: props.accounts.filter((a) => a.provider === g.kind),
    problem: props.problems.find((p) => p.provider === g.kind),
  })).filter((g) => g.accounts.length > 0 || g.problem);

  return (
    <aside class="sidebar">
      <div class="brand">
        <img src="/logo.svg" width={24} height={24} alt="" />
        <span>Halvion Desk</span>
      </div>
      <nav class="nav">
        {props.views.map((v) => {
          const Icon = v.icon;
          return (
            <button
              key={v.id}
              type="button"
              class={`nav-row${v.id === props.current ? ' on' : ''}`}
              aria-current={v.id === props.current ? 'page' : undefined}
              onClick={() => props.onView(v.id)}
            >
              <Icon size={16} />
              <span>{v.label}</span>
            </button>
          );
        })}
      </nav>
      <div class="accounts">
        {props.accounts.length === 0 && props.problems.length === 0 ? (
          <p class="note">No Azure subscriptions or AWS profiles found</p>
        ) : (
          groups.map((g) => (
            <AccountGroup
              key={g.kind}
              kind={g.kind}
              label={g.label}
              accounts={g.accounts}
              picked={props.picked}
              problem={g.problem}
              onPick={props.onPick}
              onShowProblems={props.onShowProblems}
            />
          ))
        )}
      </div>
      <SidebarResizer />
    </aside>
  );
}
