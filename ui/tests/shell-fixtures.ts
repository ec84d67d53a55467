// Accounts and providers shared by the shell's tests.
import type { Account, ProviderInfo } from '../src/bridge/types';

export const acct = (provider: Account['provider'], id: string, isDefault = false, tenantId: string | null = null): Account =>
  ({ provider, id, name: id, tenantId, isDefault });

export const ACCOUNTS = [acct('azure', 'sub-a', true), acct('aws', 'dev', true), acct('azure', 'sub-b'), acct('aws', 'prod')];
export const PROVIDERS: ProviderInfo[] = [
  { kind: 'azure', name: 'Azure', capabilities: ['inventory', 'secret_store', 'logs', 'cost', 'traces', 'actions'] },
  { kind: 'aws', name: 'AWS', capabilities: ['inventory', 'secret_store'] },
];
