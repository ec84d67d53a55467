// The shell's first three requests, sent as soon as the page's script runs rather than after the
// shell's first paint: the native side answers them while the page renders. The shell takes them
// once; a shell mounted without them (tests, a second mount) sends its own.
import { api } from '../bridge/api';
import type { AccountsResult, ProviderInfo, SecretStore } from '../bridge/types';

export interface StartupRequests {
  providers: Promise<ProviderInfo[]>;
  accounts: Promise<AccountsResult>;
  stores: Promise<SecretStore[]>;
}

let sent: StartupRequests | null = null;

function quiet<T>(p: Promise<T>): Promise<T> {
  // Whoever takes the promise handles its failure; until then it must not count as unhandled.
  p.catch(() => {});
  return p;
}

export function sendStartupRequests(): void {
  sent = { providers: quiet(api.providers()), accounts: quiet(api.listAccounts()), stores: quiet(api.listStores()) };
}

export function takeStartupRequests(): StartupRequests {
  const taken = sent ?? { providers: api.providers(), accounts: api.listAccounts(), stores: api.listStores() };
  sent = null;
  return taken;
}
